#pragma once
// The bridge between the interface and the program: bound methods called by
// name with a JSON argument list, answering with a JSON result or an error,
// and named events carrying a JSON payload back. The window and the loopback
// HTTP server serve the same table and the same events.

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/apperr/error.hpp"
#include "core/base/json.hpp"

namespace zarn::engine {
class Engine;
}

namespace zarn::bridge {

namespace fs = std::filesystem;

// A bound method: the whole argument list in, a result (null for none) out.
using Handler = std::function<Result<Json>(const Json& args)>;

class Table {
 public:
  // A second handler of the same name replaces the first.
  void Add(std::string name, Handler handler);
  bool Has(std::string_view name) const;
  std::vector<std::string> Names() const;
  // "unknown method %q" for a name not in the table; the arguments must be
  // a JSON array ("arguments of %s must be a JSON array").
  Result<Json> Call(std::string_view name, const Json& args) const;

  // Adds `fn` as a method taking exactly the arguments A... (see Bind).
  template <class... A, class F>
  void Bind(std::string name, F fn);

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
};

// ---- Typed binding ------------------------------------------------------------

// The JSON argument at `index` as the parameter type a method declares:
// strings, whole numbers, booleans, or the JSON value itself for records the
// method reads on its own. A value of another type is refused, never coerced.
template <class T>
Result<T> ArgAs(std::string_view method, size_t index, const Json& v) {
  auto wrong = [&](std::string_view want) {
    return Fail(fmt::format("{}: argument {} must be {}", method, index + 1, want), ErrorKind::InvalidArgument);
  };
  if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return wrong("a string");
    return v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return wrong("a boolean");
    return v.get<bool>();
  } else {
    static_assert(std::is_integral_v<T>, "bound arguments are strings, booleans, integers or JSON");
    if (!v.is_number_integer()) return wrong("an integer");
    return static_cast<T>(v.get<int64_t>());
  }
}

namespace detail {

template <class... A, size_t... I>
Result<std::tuple<A...>> convertArgs([[maybe_unused]] std::string_view method, const Json& args,
                                     std::index_sequence<I...>) {
  [[maybe_unused]] const Json& list = args;  // unused by methods without arguments
  std::tuple<Result<A>...> each{ArgAs<A>(method, I, list[I])...};
  std::optional<Error> first;
  [[maybe_unused]] auto check = [&](const auto& r) {
    if (!r && !first) first = r.error();
  };
  (check(std::get<I>(each)), ...);
  if (first) return Fail(*first);
  return std::tuple<A...>{std::move(*std::get<I>(each))...};
}

}  // namespace detail

// A handler for a method taking exactly the arguments A...: a list of
// another length fails with "%s expects %d argument(s), got %d", and each
// argument is converted by ArgAs before `fn` runs.
template <class... A, class F>
Handler Bind(std::string method, F fn) {
  return [method = std::move(method), fn = std::move(fn)](const Json& args) -> Result<Json> {
    if (args.size() != sizeof...(A)) {
      return Fail(fmt::format("{} expects {} argument(s), got {}", method, sizeof...(A), args.size()),
                  ErrorKind::InvalidArgument);
    }
    auto converted = detail::convertArgs<A...>(method, args, std::index_sequence_for<A...>{});
    if (!converted) return Fail(converted.error());
    return std::apply(fn, std::move(*converted));
  };
}

template <class... A, class F>
void Table::Bind(std::string name, F fn) {
  Add(name, bridge::Bind<A...>(name, std::move(fn)));
}

// ---- Events ---------------------------------------------------------------------

// Named events to every listener: the window, each open event stream, tests.
// Listeners are called on the emitting thread, one emission at a time, in
// the order the events were emitted.
class Events {
 public:
  using Listener = std::function<void(const std::string& name, const Json& payload)>;
  int Subscribe(Listener listener);
  // After it returns the listener is never called again.
  void Unsubscribe(int id);
  void Emit(std::string_view name, const Json& payload = nullptr);

 private:
  std::mutex mu_;
  std::map<int, std::shared_ptr<Listener>> listeners_;
  int next_ = 1;
};

// ---- Engine readiness -------------------------------------------------------------

inline constexpr std::string_view kEngineNotInitialized = "engine not initialized";

// The engine the methods work on, set once when it has been built, or the
// error of a start that failed; there is no retry short of a new start.
class EngineSlot {
 public:
  void Set(std::shared_ptr<engine::Engine> engine);
  void SetFailed(Error err);
  // The engine; the stored start error after a failed start; otherwise
  // "engine not initialized".
  Result<std::shared_ptr<engine::Engine>> Require() const;
  // The engine, or null while there is none.
  std::shared_ptr<engine::Engine> Get() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<engine::Engine> engine_;
  std::optional<Error> init_err_;
};

// ---- Download workers -------------------------------------------------------------

inline constexpr int kMinWorkers = 2;
inline constexpr int kMaxWorkers = 8;
inline constexpr int kWorkersStep = 2;
inline constexpr int kDefaultWorkers = 4;

// The worker count the program uses for a stored value: 4 when there is
// none; 2 or less gives 2, more than 7 gives 8, odd counts drop to the even
// number below.
int ClampWorkers(std::optional<int> stored);
// The clamped count stored in the root's settings; 4 when they do not read.
int ConfiguredWorkers(const fs::path& root);

}  // namespace zarn::bridge

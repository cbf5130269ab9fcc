/*
 * Runs bound methods by name, passes events to subscribers, shares the engine's start-up state and
 * turns a stored worker count into a usable one. Events and EngineSlot each guard their state with
 * their own mutex, while Table has none, so its handlers must be in place before other threads
 * start calling it.
 */
#include "desktop/bridge/bridge.hpp"

#include "core/config/config.hpp"

namespace zarn::bridge {

void Table::Add(std::string name, Handler handler) { handlers_[std::move(name)] = std::move(handler); }

bool Table::Has(std::string_view name) const { return handlers_.find(name) != handlers_.end(); }

std::vector<std::string> Table::Names() const {
  std::vector<std::string> out;
  for (const auto& [name, h] : handlers_) out.push_back(name);
  return out;
}

Result<Json> Table::Call(std::string_view name, const Json& args) const {
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return Fail(fmt::format("unknown method \"{}\"", name), ErrorKind::NotExist);
  if (!args.is_array()) {
    return Fail(fmt::format("arguments of {} must be a JSON array", name), ErrorKind::InvalidArgument);
  }
  return it->second(args);
}

int Events::Subscribe(Listener listener) {
  std::lock_guard lock(mu_);
  int id = next_++;
  listeners_[id] = std::make_shared<Listener>(std::move(listener));
  return id;
}

void Events::Unsubscribe(int id) {
  std::lock_guard lock(mu_);
  listeners_.erase(id);
}

void Events::Emit(std::string_view name, const Json& payload) {
  // One emission at a time keeps every listener's order the emitters' order;
  // listeners only queue or forward, so holding the lock through them is short.
  std::lock_guard lock(mu_);
  std::string n(name);
  // The mutex is held here and is not recursive, so a listener must not subscribe, unsubscribe or
  // emit on the same object.
  for (const auto& [id, l] : listeners_) (*l)(n, payload);
}

void EngineSlot::Set(std::shared_ptr<engine::Engine> engine) {
  std::lock_guard lock(mu_);
  engine_ = std::move(engine);
}

void EngineSlot::SetFailed(Error err) {
  std::lock_guard lock(mu_);
  init_err_ = std::move(err);
}

Result<std::shared_ptr<engine::Engine>> EngineSlot::Require() const {
  std::lock_guard lock(mu_);
  // A set engine wins over a stored error, and the returned copy shares ownership beyond the lock.
  if (engine_) return engine_;
  if (init_err_) return Fail(*init_err_);
  return Fail(std::string(kEngineNotInitialized));
}

std::shared_ptr<engine::Engine> EngineSlot::Get() const {
  std::lock_guard lock(mu_);
  return engine_;
}

int ClampWorkers(std::optional<int> stored) {
  if (!stored) return kDefaultWorkers;
  int n = *stored;
  if (n <= kMinWorkers) return kMinWorkers;
  if (n > kMaxWorkers - 1) return kMaxWorkers;
  // Only 3 to 7 get here, so 7 becomes 7 - 1 = 6 and 4 stays 4.
  return n - n % 2;
}

int ConfiguredWorkers(const fs::path& root) {
  auto stored = config::ReadConfigDownloadWorkers(root);
  // A failed read and a missing value both become nullopt, which gives the default.
  return ClampWorkers(stored ? *stored : std::nullopt);
}

}  // namespace zarn::bridge

#pragma once
// The page's start-up record. When the interface's page is served, the
// program writes into its boot element the engine's state and the answers
// to the first calls the page makes (the dashboard's counters, the Browse
// view's bucket list), so the first render already shows data instead of
// waiting for round trips after the script has run.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/json.hpp"

namespace zarn::bridge {
class Table;
}

namespace zarn::desktop {

class App;

// The element the page carries for the record; its content is JSON.
inline constexpr std::string_view kBootOpen = R"(<script type="application/json" id="boot">)";
inline constexpr std::string_view kBootClose = "</script>";

// The page around the boot element's content: everything up to and with
// the opening tag, and everything from the closing tag on. Nothing when the
// page has no boot element.
inline std::optional<std::pair<std::string_view, std::string_view>> SplitAtBoot(std::string_view page) {
  auto open = page.find(kBootOpen);
  if (open == std::string_view::npos) return std::nullopt;
  auto content = open + kBootOpen.size();
  auto close = page.find(kBootClose, content);
  if (close == std::string_view::npos) return std::nullopt;
  return std::pair{page.substr(0, content), page.substr(close)};
}

// JSON text that cannot end or open anything inside a script element and
// parses to the same value: "<", ">" and "&" (found only inside strings)
// and the two line separators JavaScript once treated as line breaks are
// written as \u escapes; bytes that are not UTF-8 become U+FFFD.
std::string ScriptSafeJson(const Json& value);

// The page with `record` in its boot element (the page unchanged when it
// has none).
std::string PageWithBoot(std::string_view page, const Json& record);

// How long the page waits for the engine and its index before it is sent
// with the state so far (and follows the rest through events).
inline constexpr std::chrono::milliseconds kBootWait{1000};

// The record: {"engine": "starting" | "ready" | "error", "error": text
// (after a failed start), "indexReady": bool, "answers": [{"method",
// "args", "result"}]}. Waits up to `wait` for the start-up to settle; the
// calls are answered through `table`, exactly as the page would have had
// them. A call that fails is left out: the page makes it and shows the
// error itself.
Json BootRecord(App& app, const bridge::Table& table, std::chrono::milliseconds wait = kBootWait);

}  // namespace zarn::desktop

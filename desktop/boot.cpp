#include "desktop/boot.hpp"

#include "core/engine/engine.hpp"
#include "desktop/app.hpp"
#include "desktop/bridge/bridge.hpp"

namespace zarn::desktop {

namespace {

// The first calls of the page, for either choice of the deprecated-package
// filter (a preference the page keeps to itself).
Json firstCalls() {
  Json calls = Json::array();
  for (bool hide : {true, false}) {
    calls.push_back(Json{{"method", "GetStats"}, {"args", Json::array({Json{{"hideDeprecated", hide}}})}});
    calls.push_back(Json{{"method", "GetCatalogBuckets"}, {"args", Json::array({Json{{"hideDeprecated", hide}}})}});
  }
  return calls;
}

}  // namespace

std::string ScriptSafeJson(const Json& value) {
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string PageWithBoot(std::string_view page, const Json& record) {
  auto parts = SplitAtBoot(page);
  if (!parts) return std::string(page);
  std::string out(parts->first);
  out += ScriptSafeJson(record);
  out += parts->second;
  return out;
}

Json BootRecord(App& app, const bridge::Table& table, std::chrono::milliseconds wait) {
  app.WaitStartup(wait);
  Json record = Json::object();
  auto engine = app.RequireEngine();
  bool index = engine && (*engine)->SearchIndexReady();
  if (engine) {
    record["engine"] = "ready";
  } else if (engine.error().Message() == bridge::kEngineNotInitialized) {
    record["engine"] = "starting";
  } else {
    record["engine"] = "error";
    record["error"] = engine.error().Message();
  }
  record["indexReady"] = index;
  Json answers = Json::array();
  // The counters and the bucket list are the catalog's: before the index is
  // loaded they would be empty, so they wait for the page to ask.
  if (index) {
    for (auto& call : firstCalls()) {
      auto result = table.Call(call["method"].get<std::string>(), call["args"]);
      if (!result) continue;
      call["result"] = std::move(*result);
      answers.push_back(std::move(call));
    }
  }
  record["answers"] = std::move(answers);
  return record;
}

}  // namespace zarn::desktop

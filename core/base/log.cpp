#include "core/base/log.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace zarn::log {
namespace {
std::mutex mu;
Sink sink;
std::atomic<bool> verbose{false};
}  // namespace

void SetSink(Sink s) {
  std::lock_guard lock(mu);
  sink = std::move(s);
}

void SetVerbose(bool on) { verbose = on; }
bool Verbose() { return verbose; }

void Write(Level level, std::string_view line) {
  if (level == Level::Debug && !verbose) return;
  std::lock_guard lock(mu);
  if (sink) {
    sink(level, line);
    return;
  }
  // Lines may carry their own line break; never add a second one.
  std::string text(line);
  if (!text.ends_with('\n')) text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace zarn::log

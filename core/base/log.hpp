#pragma once
// The one diagnostics channel of the library. Lines go to stderr by default;
// programs and tests can silence it or capture it with a sink of their own.

#include <functional>
#include <string_view>

namespace zarn::log {

enum class Level { Debug, Info, Warn, Error };

using Sink = std::function<void(Level, std::string_view)>;

void SetSink(Sink sink);  // null restores stderr
void SetVerbose(bool on);  // Debug lines only when verbose
bool Verbose();
void Write(Level level, std::string_view line);

inline void Debug(std::string_view l) { Write(Level::Debug, l); }
inline void Info(std::string_view l) { Write(Level::Info, l); }
inline void Warn(std::string_view l) { Write(Level::Warn, l); }
inline void Err(std::string_view l) { Write(Level::Error, l); }

}  // namespace zarn::log

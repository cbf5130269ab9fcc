#pragma once
// The desktop program running in the background for a test, its standard
// output and standard error collected as they come; ended with the test.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/platform.hpp"

namespace zarn::desktop {

class RunningProgram {
 public:
  RunningProgram(std::vector<std::string> argv, std::map<std::string, std::string> env) {
    thread_ = std::jthread([this, argv = std::move(argv), env = std::move(env)](std::stop_token stop) {
      platform::ProcessSpec spec;
      spec.argv = argv;
      spec.env_overlay = env;
      spec.separate_stderr = true;
      spec.on_output = [this](std::string_view chunk) { append(out_, chunk); };
      spec.on_error_output = [this](std::string_view chunk) { append(err_, chunk); };
      auto r = platform::RunProcess(spec, Context().WithStop(stop));
      std::lock_guard lock(mu_);
      ended_ = true;
      if (!r) err_ += r.error().Message();
      cv_.notify_all();
    });
  }

  // The first line of standard output; empty when none came.
  std::string FirstLine(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return ended_ || out_.find('\n') != std::string::npos; });
    auto nl = out_.find('\n');
    return nl == std::string::npos ? "" : out_.substr(0, nl);
  }
  // Waits until standard error holds `text`; false when the program ended
  // or the limit passed first.
  bool WaitForError(std::string_view text, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return err_.find(text) != std::string::npos || ended_; }) &&
           err_.find(text) != std::string::npos;
  }
  std::string Errors() {
    std::lock_guard lock(mu_);
    return err_;
  }
  bool Ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  void append(std::string& to, std::string_view chunk) {
    std::lock_guard lock(mu_);
    to += chunk;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool ended_ = false;
  std::jthread thread_;  // last: stopping it kills the program before the rest goes
};

}  // namespace zarn::desktop

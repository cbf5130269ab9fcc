#pragma once
// Coordination between installs and cleanup. Installs hold an InstallLease
// (the shared side) from before they write or look up objects until the
// references to them exist (index rows written or files linked into the
// active version folder); garbage collection and purges hold the
// CleanupLock (the exclusive side) from before they read references until
// their deletions end. So cleanup never deletes an object that an install
// in progress has found or written but not yet recorded.
//
// The lock spans processes: an in-process reader/writer lock per store
// folder plus a file lock on <store>/.lock (a dot-name, so store scans skip
// it). Leases may nest on one thread; a thread holding a lease must not ask
// for the CleanupLock. Waiting prefers leases, so cleanup waits for a gap
// between installs; every wait honours the context.

#include <memory>
#include <string_view>

namespace zarn::store {

inline constexpr std::string_view kLockFile = ".lock";

namespace detail {
struct LockHold;
struct LockHoldDeleter {
  void operator()(LockHold* h) const;
};
using LockHoldPtr = std::unique_ptr<LockHold, LockHoldDeleter>;
}  // namespace detail

class Store;

// The shared side; released on destruction or Release.
class InstallLease {
 public:
  InstallLease() = default;
  bool Held() const { return hold_ != nullptr; }
  void Release() { hold_.reset(); }

 private:
  friend class Store;
  explicit InstallLease(detail::LockHoldPtr h) : hold_(std::move(h)) {}
  detail::LockHoldPtr hold_;
};

// The exclusive side; released on destruction or Release.
class CleanupLock {
 public:
  CleanupLock() = default;
  bool Held() const { return hold_ != nullptr; }
  void Release() { hold_.reset(); }

 private:
  friend class Store;
  explicit CleanupLock(detail::LockHoldPtr h) : hold_(std::move(h)) {}
  detail::LockHoldPtr hold_;
};

}  // namespace zarn::store

#pragma once
// The error value every operation returns: a message, a kind, and an optional
// wrapped cause. Wrapping builds texts such as "read config: open x: no such file"
// while keeping the cause reachable, so callers test kinds through the chain.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace zarn {

enum class ErrorKind {
  Generic,
  // Filesystem and process conditions that callers commonly branch on.
  NotExist,
  Exist,
  Permission,
  InvalidArgument,
  Cancelled,
  DeadlineExceeded,
  // Domain sentinels.
  ManifestNotFound,
  ManifestAmbiguous,
  ManifestSuggest,
  BucketNotInstalled,
  PackageNotInstalled,
  NoAutoupdate,
  UnsafePath,
  // Conditions that decide a hint or a fallback; the text stays what the
  // system or the server said.
  DiskFull,          // no space or quota left on the volume
  HttpNotFound,      // the server answered 404 for a download
  DependencyFailed,  // a dependency of the requested package did not install
};

// Extra typed data an error may carry (suggestion hints, matches, ...).
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Generic);

  // "prefix: <cause text>", keeping the cause in the chain.
  static Error Wrap(std::string_view prefix, Error cause);
  // A fully formatted text that already embeds the cause's text.
  static Error WrapText(std::string text, Error cause, ErrorKind kind = ErrorKind::Generic);
  // An error from errno (or a std::error_code value), kind mapped from the code.
  static Error FromErrno(std::string_view prefix, int err);
  // The same for a std::error_code from the standard library, whose value is
  // the system's own code (a Windows error there, errno here).
  static Error FromErrorCode(std::string_view prefix, const std::error_code& ec);

  const std::string& Message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  ErrorKind Kind() const { return kind_; }
  const Error* Cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the kind.
  bool Is(ErrorKind kind) const;

  Error&& WithDetail(std::shared_ptr<const ErrorDetail> detail) &&;
  // The first detail of type T in the chain, or null.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e; e = e->Cause()) {
      if (auto* d = dynamic_cast<const T*>(e->detail_.get())) return d;
    }
    return nullptr;
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Generic;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const ErrorDetail> detail_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::Generic) {
  return std::unexpected(Error(std::move(message), kind));
}
inline std::unexpected<Error> Fail(Error err) { return std::unexpected(std::move(err)); }
inline std::unexpected<Error> FailWrap(std::string_view prefix, Error cause) {
  return std::unexpected(Error::Wrap(prefix, std::move(cause)));
}

}  // namespace zarn

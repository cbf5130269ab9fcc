/*
 * Builds error values and links them into a chain of causes. The errno and error_code factories
 * choose a kind for a system code, the wrapping ones put a new error in front of an old one, and
 * Is walks that chain from the outside in.
 */
#include "core/apperr/error.hpp"

#include <cerrno>
#include <cstring>

namespace zarn {

Error::Error(std::string message, ErrorKind kind) : message_(std::move(message)), kind_(kind) {}

// The new outer error is Generic: wrapping a NotExist error makes Kind() Generic while
// Is(NotExist) stays true.
Error Error::Wrap(std::string_view prefix, Error cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.Message();
  return WrapText(std::move(text), std::move(cause));
}

Error Error::WrapText(std::string text, Error cause, ErrorKind kind) {
  Error e(std::move(text), kind);
  // Copies of the error share this immutable cause.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::FromErrno(std::string_view prefix, int err) {
  ErrorKind kind = ErrorKind::Generic;
  switch (err) {
    case ENOENT:
    case ENOTDIR: kind = ErrorKind::NotExist; break;
    case EEXIST:
    case ENOTEMPTY: kind = ErrorKind::Exist; break;
    case EACCES:
    case EPERM: kind = ErrorKind::Permission; break;
    case EINVAL: kind = ErrorKind::InvalidArgument; break;
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
    case EFBIG: kind = ErrorKind::DiskFull; break;
    default: break;
  }
  std::string text(prefix);
  if (!text.empty()) text += ": ";
  text += std::strerror(err);
  return Error(std::move(text), kind);
}

Error Error::FromErrorCode(std::string_view prefix, const std::error_code& ec) {
  // The portable condition gives the kind; the text is the code's own.
  std::error_condition cond = ec.default_error_condition();
  // FromErrno is called only for its kind mapping; a code with no generic equivalent stays
  // Generic.
  ErrorKind kind =
      cond.category() == std::generic_category() ? FromErrno("", cond.value()).Kind() : ErrorKind::Generic;
  std::string text(prefix);
  if (!text.empty()) text += ": ";
  text += ec.message();
  return Error(std::move(text), kind);
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e; e = e->Cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

// Returns a reference to this same object, so a temporary must be consumed within the full
// expression.
Error&& Error::WithDetail(std::shared_ptr<const ErrorDetail> detail) && {
  detail_ = std::move(detail);
  return std::move(*this);
}

}  // namespace zarn

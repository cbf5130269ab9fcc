#pragma once
// Private RAII wrapper around a libcurl easy handle. Only net's own .cpp
// files include this header, so <curl/curl.h> stays out of public headers.

#include <optional>
#include <string>

#include "core/apperr/error.hpp"
#include "core/base/context.hpp"
#include "core/net/curl_api.hpp"
#include "core/net/net.hpp"

namespace zarn::net::detail {

class CurlEasy {
 public:
  CurlEasy();
  ~CurlEasy();
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;

  CURL* get() const { return handle_; }
  bool ok() const { return handle_ != nullptr; }
  // The loaded library; only when ok().
  const CurlApi& api() const { return *api_; }

  // The option's value type is checked at compile time (see TypedOption).
  template <class T>
  void Set(std::type_identity_t<TypedOption<T>> option, T value) {
    SetOption<T>(*api_, handle_, option, value);
  }

  // The one place where a transfer gets its user agent, time-outs, redirect
  // policy, allowed protocols, extra headers and the context's cancellation.
  // Errors name the URL without its credentials.
  Status Configure(const std::string& url, const FetchOptions& options, const Context& ctx);

  // Runs the transfer; maps curl failures (and aborts requested by the
  // context) to errors with the "GET <url>" prefix.
  Status Perform();
  // The error for a finished transfer's result code: the context's own error
  // when it is done, else "<verb> <url>: <reason>" with a TransferDetail.
  Error TransferError(CURLcode rc, std::string_view verb) const;
  const std::string& DisplayURL() const { return display_url_; }

  long ResponseCode() const;
  bool IsHttp() const;
  const Context* context() const { return ctx_; }

 private:
  const CurlApi* api_ = nullptr;
  // Why there is no handle: the library could not be loaded, or curl
  // refused to make one.
  std::optional<Error> unavailable_;
  CURL* handle_ = nullptr;
  curl_slist* headers_ = nullptr;
  const Context* ctx_ = nullptr;
  std::string display_url_;
  char errbuf_[CURL_ERROR_SIZE] = {};
};

}  // namespace zarn::net::detail

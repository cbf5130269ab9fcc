#pragma once
// Private RAII wrapper around a libcurl easy handle. Only net's own .cpp
// files include this header, so <curl/curl.h> stays out of public headers.

#include <curl/curl.h>

#include <string>

#include "core/apperr/error.hpp"
#include "core/base/context.hpp"
#include "core/net/net.hpp"

namespace zarn::net::detail {

// Calls curl_global_init once per process.
void EnsureCurlGlobal();

class CurlEasy {
 public:
  CurlEasy();
  ~CurlEasy();
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;

  CURL* get() const { return handle_; }
  bool ok() const { return handle_ != nullptr; }

  template <class T>
  void Set(CURLoption option, T value) {
    curl_easy_setopt(handle_, option, value);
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
  CURL* handle_ = nullptr;
  curl_slist* headers_ = nullptr;
  const Context* ctx_ = nullptr;
  std::string display_url_;
  char errbuf_[CURL_ERROR_SIZE] = {};
};

}  // namespace zarn::net::detail

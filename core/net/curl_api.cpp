// POSIX loader for libcurl. A Windows build brings its own transfer backend
// and has no use for this file.
#include "core/net/curl_api.hpp"

#include <dlfcn.h>

#include <mutex>
#include <optional>

namespace zarn::net::detail {
namespace {

// The soname of the ABI our headers describe; the unversioned name exists
// only where the -dev package is installed.
constexpr const char* kCurlLibrary = "libcurl.so.4";

Error unavailable(std::string_view reason) {
  return Error("network library not available: " + std::string(reason));
}

std::string lastDlError(std::string_view fallback) {
  const char* text = ::dlerror();
  return text ? std::string(text) : std::string(fallback);
}

template <class Fn>
bool resolve(void* lib, const char* name, Fn& slot, std::string& failure) {
  ::dlerror();
  void* sym = ::dlsym(lib, name);
  if (!sym) {
    failure = lastDlError(std::string(name) + ": symbol not found");
    return false;
  }
  slot = reinterpret_cast<Fn>(sym);
  return true;
}

}  // namespace

Result<CurlApi> LoadCurlApi(const char* library) {
  // RTLD_LOCAL keeps curl's own dependencies (a second TLS library among
  // them) out of the global symbol namespace; RTLD_NOW surfaces a broken
  // installation here rather than in the middle of a transfer.
  void* lib = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return Fail(unavailable(lastDlError(std::string(library) + ": cannot load")));
  CurlApi api{};
  std::string failure;
  bool ok = resolve(lib, "curl_global_init", api.global_init, failure) &&
            resolve(lib, "curl_easy_init", api.easy_init, failure) &&
            resolve(lib, "curl_easy_cleanup", api.easy_cleanup, failure) &&
            resolve(lib, "curl_easy_setopt", api.easy_setopt, failure) &&
            resolve(lib, "curl_easy_getinfo", api.easy_getinfo, failure) &&
            resolve(lib, "curl_easy_perform", api.easy_perform, failure) &&
            resolve(lib, "curl_easy_pause", api.easy_pause, failure) &&
            resolve(lib, "curl_easy_strerror", api.easy_strerror, failure) &&
            resolve(lib, "curl_slist_append", api.slist_append, failure) &&
            resolve(lib, "curl_slist_free_all", api.slist_free_all, failure) &&
            resolve(lib, "curl_url", api.url, failure) && resolve(lib, "curl_url_cleanup", api.url_cleanup, failure) &&
            resolve(lib, "curl_url_set", api.url_set, failure) && resolve(lib, "curl_url_get", api.url_get, failure) &&
            resolve(lib, "curl_url_strerror", api.url_strerror, failure) &&
            resolve(lib, "curl_free", api.free, failure) &&
            resolve(lib, "curl_multi_init", api.multi_init, failure) &&
            resolve(lib, "curl_multi_cleanup", api.multi_cleanup, failure) &&
            resolve(lib, "curl_multi_add_handle", api.multi_add_handle, failure) &&
            resolve(lib, "curl_multi_remove_handle", api.multi_remove_handle, failure) &&
            resolve(lib, "curl_multi_perform", api.multi_perform, failure) &&
            resolve(lib, "curl_multi_poll", api.multi_poll, failure) &&
            resolve(lib, "curl_multi_info_read", api.multi_info_read, failure) &&
            resolve(lib, "curl_multi_strerror", api.multi_strerror, failure);
  if (!ok) {
    ::dlclose(lib);
    return Fail(unavailable(failure));
  }
  // Deliberately never closed: handles and callbacks may live until exit.
  return api;
}

Result<const CurlApi*> Curl() {
  static std::once_flag once;
  static std::optional<CurlApi> api;
  static std::optional<Error> failure;
  std::call_once(once, [] {
    auto loaded = LoadCurlApi(kCurlLibrary);
    if (!loaded) {
      failure = loaded.error();
      return;
    }
    if (CURLcode rc = loaded->global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      failure = unavailable(loaded->easy_strerror(rc));
      return;
    }
    api = *loaded;
  });
  if (failure) return Fail(*failure);
  return &*api;
}

}  // namespace zarn::net::detail

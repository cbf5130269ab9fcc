#pragma once
// libcurl reached through a table of function pointers filled on first use,
// so a program that never transfers anything never loads the library and the
// twenty-odd libraries it pulls in (TLS, IDN, Kerberos, LDAP, ...). Only
// net's own .cpp files include this header; <curl/curl.h> gives the types
// and constants, never a call.

#include <curl/curl.h>

#include <string>
#include <type_traits>

#include "core/apperr/error.hpp"

namespace zarn::net::detail {

struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  // Variadic: reach these only through the typed helpers below.
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_free) free;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
};

// The process's table: the library is loaded and globally initialised once,
// by whichever thread asks first. A library that cannot be loaded fails
// every call the same way: "network library not available: <reason>".
Result<const CurlApi*> Curl();

// Loads a table from the named library without initialising it, and keeps
// the library loaded; for Curl() and for tests of the failure paths.
Result<CurlApi> LoadCurlApi(const char* library);

// Which kind of value an option or info item takes, from the type class
// curl encodes in its number. The calls go through a variadic pointer, which
// checks nothing, so the helpers below refuse a mismatch at compile time
// (an int where curl reads a long is a classic fault).
enum class CurlValue { Long, Object, Function, Offset, Blob, String, Double, List, Socket, Unknown };

constexpr CurlValue OptionValue(CURLoption option) {
  int n = static_cast<int>(option);
  if (n < CURLOPTTYPE_OBJECTPOINT) return CurlValue::Long;
  if (n < CURLOPTTYPE_FUNCTIONPOINT) return CurlValue::Object;
  if (n < CURLOPTTYPE_OFF_T) return CurlValue::Function;
  if (n < CURLOPTTYPE_BLOB) return CurlValue::Offset;
  if (n < CURLOPTTYPE_BLOB + 10000) return CurlValue::Blob;
  return CurlValue::Unknown;
}

constexpr CurlValue InfoValue(CURLINFO info) {
  switch (static_cast<int>(info) & CURLINFO_TYPEMASK) {
    case CURLINFO_STRING: return CurlValue::String;
    case CURLINFO_LONG: return CurlValue::Long;
    case CURLINFO_DOUBLE: return CurlValue::Double;
    case CURLINFO_SLIST: return CurlValue::List;
    case CURLINFO_SOCKET: return CurlValue::Socket;
    case CURLINFO_OFF_T: return CurlValue::Offset;
    default: return CurlValue::Unknown;
  }
}

template <class T>
constexpr bool OptionTakes(CurlValue kind) {
  switch (kind) {
    // curl_off_t is long on LP64 platforms, so both spellings pass there.
    case CurlValue::Long: return std::is_same_v<T, long>;
    case CurlValue::Offset: return std::is_same_v<T, curl_off_t>;
    case CurlValue::Object: return std::is_pointer_v<T> && !std::is_function_v<std::remove_pointer_t<T>>;
    case CurlValue::Function: return std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>;
    case CurlValue::Blob: return std::is_same_v<T, curl_blob*>;
    default: return false;
  }
}

template <class T>
constexpr bool InfoWrites(CurlValue kind) {
  switch (kind) {
    case CurlValue::String: return std::is_same_v<T, const char*> || std::is_same_v<T, char*>;
    case CurlValue::Long: return std::is_same_v<T, long>;
    case CurlValue::Double: return std::is_same_v<T, double>;
    case CurlValue::Offset: return std::is_same_v<T, curl_off_t>;
    case CurlValue::List: return std::is_pointer_v<T>;
    case CurlValue::Socket: return std::is_same_v<T, curl_socket_t>;
    default: return false;
  }
}

// An option known at compile time to take a T; built from the CURLOPT_*
// constant at the call, which must be a constant for this to compile.
template <class T>
struct TypedOption {
  CURLoption option;
  consteval TypedOption(CURLoption o) : option(o) {  // NOLINT: converting on purpose
    if (!OptionTakes<T>(OptionValue(o))) throw "curl option given a value of the wrong type";
  }
};

template <class T>
struct TypedInfo {
  CURLINFO info;
  consteval TypedInfo(CURLINFO i) : info(i) {  // NOLINT: converting on purpose
    if (!InfoWrites<T>(InfoValue(i))) throw "curl info read into a value of the wrong type";
  }
};

template <class T>
CURLcode SetOption(const CurlApi& api, CURL* handle, std::type_identity_t<TypedOption<T>> option, T value) {
  return api.easy_setopt(handle, option.option, value);
}

template <class T>
CURLcode GetInfo(const CurlApi& api, CURL* handle, std::type_identity_t<TypedInfo<T>> info, T* out) {
  return api.easy_getinfo(handle, info.info, out);
}

}  // namespace zarn::net::detail

// Transfers on WinHTTP, the system's HTTP client, for the Windows build:
// same interface and error texts as the libcurl backend. WinHTTP has no FTP,
// so ftp:// and ftps:// addresses are refused as unsupported schemes, at
// validation and at transfer. Requests run in WinHTTP's asynchronous mode:
// the calling thread waits for each step's completion and looks at its
// context meanwhile, so cancellation and the overall time limit end a
// transfer at once (closing a request blocked in a synchronous call does
// not end the call everywhere).
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/base/strings.hpp"
#include "core/net/net.hpp"
#include "core/net/urlparts.hpp"

namespace zarn::net {
namespace {

// Size of the completion's buffer and the most one read asks for; the two must stay equal, or a
// read could run past the buffer.
constexpr DWORD kReadChunk = 256 * 1024;
constexpr DWORD kMaxRedirects = 10;
// WinHTTP reads a zero time-out as its own default, not as "none".
constexpr int kNoLimitMs = 24 * 60 * 60 * 1000;

// The first call measures and the second fills. Empty input returns early because the system call
// treats a zero length as an error.
std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// The length is passed explicitly, so the input needs no terminator and none is counted in the
// result.
std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Packs three bytes into 24 bits and writes them as four 6-bit indexes, with '=' for missing
// bytes: "ab" is 0x616200, indexes 24, 22 and 8, so "YWI=".
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// The system's words for a WinHTTP or Win32 error code.
std::string reasonFor(DWORD code) {
  wchar_t* buf = nullptr;
  // The system allocates the text, so it is freed with LocalFree below. Inserts are ignored
  // because messages may hold placeholders such as %1 and no arguments are passed for them.
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
  HMODULE mod = nullptr;
  // WinHTTP's own codes have their texts in its DLL, not in the system table. GetModuleHandleW
  // takes no reference, so there is nothing to release.
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    mod = ::GetModuleHandleW(L"winhttp.dll");
    if (mod) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  }
  DWORD n = ::FormatMessageW(flags, mod, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // Trimming removes the line end that system messages carry, so the text can stand inside a
  // longer one.
  std::string text = n ? std::string(detail::TrimHeaderText(narrow(std::wstring_view(buf, n)))) : std::string();
  if (buf) ::LocalFree(buf);
  if (!text.empty()) return text;
  // Systems without WinHTTP's message table (Wine) still get words for the
  // common failures.
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "could not resolve host";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "could not connect to server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "connection reset or closed";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "invalid server response";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "TLS certificate or handshake failure";
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return "redirect failed";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "unsupported scheme";
    default:
      return "error " + std::to_string(code);
  }
}

bool isHttpScheme(std::string_view s) { return s == "http" || s == "https"; }
bool isFtpScheme(std::string_view s) { return s == "ftp" || s == "ftps"; }

// The local path of a file:// URL: "file:///C:/a%20b" is "C:\a b".
std::optional<std::wstring> localPath(const detail::UrlParts& parts) {
  if (!parts.host.empty() && ToLower(parts.host) != "localhost") return std::nullopt;
  // The query is cut off before decoding, so a "%3F" in a file name stays part of the name.
  std::string p = detail::PercentDecode(parts.path.substr(0, parts.path.find('?')));
  // Only the slash in front of a drive letter goes; "/dir/x" keeps its own and becomes "\dir\x".
  if (p.size() >= 3 && p[0] == '/' && std::isalpha(static_cast<unsigned char>(p[1])) && p[2] == ':') p.erase(0, 1);
  std::replace(p.begin(), p.end(), '/', '\\');
  // A decoded "%00" would end the path early when it is passed on as a C string, opening a
  // different file than the one named.
  if (p.empty() || p.find('\0') != std::string::npos) return std::nullopt;
  return widen(p);
}

// Expects the lower-case scheme SplitURL produces. `shown` goes into the message as it is, so
// callers pass the redacted URL.
Status checkScheme(const std::string& scheme, bool allow_file, const std::string& shown) {
  if (isHttpScheme(scheme) || (allow_file && scheme == "file")) return {};
  if (isFtpScheme(scheme)) {
    return Fail(
        "unsupported URL scheme \"" + scheme + "\" in " + shown + ": FTP downloads are not available on Windows",
        ErrorKind::InvalidArgument);
  }
  return Fail("unsupported URL scheme \"" + scheme + "\" in " + shown, ErrorKind::InvalidArgument);
}

// What the status callback hands to the waiting thread: the result of the
// step in flight. Owned by the request handle once that exists: a read in
// flight writes to `buffer` until WinHTTP lets go of the handle, which may be
// after a cancelled transfer has returned, so the handle's closing notice
// frees it.
struct Completion {
  // Guards done, error and bytes, which WinHTTP's threads write and the waiting thread reads.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  DWORD error = 0;
  DWORD bytes = 0;
  std::vector<char> buffer = std::vector<char>(kReadChunk);

  // Stores the outcome and the flag under one lock, so the waiter cannot see `done` with the
  // previous step's error or byte count.
  void Finish(DWORD err, DWORD n) {
    std::lock_guard lock(mu);
    done = true;
    error = err;
    bytes = n;
    cv.notify_all();
  }
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* c = reinterpret_cast<Completion*>(context);
  if (!c) return;  // the session's and connection's own notices
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    // The ends of the send and receive steps. Neither has a byte count to report.
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      c->Finish(0, 0);
      break;
    // For this notice `length` is the number of bytes read; 0 marks the end of the body.
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      c->Finish(0, length);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      c->Finish(static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError, 0);
      break;
    // The last notice a handle gives, so no later callback can reach the freed completion.
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      delete c;
      break;
    default:
      break;
  }
}

// How late a cancellation or a passed deadline can be noticed while a step is in flight.
constexpr auto kPoll = std::chrono::milliseconds(50);

}  // namespace

struct Response::Impl {
  Context ctx;
  std::string verb;
  std::string display;
  bool http = false;
  // Empty means no overall limit. Open sets it for HTTP transfers alone.
  std::optional<Context::Clock::time_point> deadline;

  HINTERNET session = nullptr;
  HINTERNET connection = nullptr;
  HINTERNET request = nullptr;
  HANDLE file = INVALID_HANDLE_VALUE;
  // Ours until the request handle takes it over (see Completion).
  std::unique_ptr<Completion> pending = std::make_unique<Completion>();
  // Keeps pointing at the completion after `pending` has released it. CloseRequest sets it to
  // null, which Read takes as the sign of an ended transfer.
  Completion* completion = pending.get();

  // Stays at 200 for file transfers, which have no status of their own.
  long status = 200;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  // -1 means the size is not known.
  int64_t length = -1;
  bool decoded = false;  // the body is decompressed, so its length is not the declared one
  // Set when Await itself closed the request; with timed_out it lets Failure tell a passed time
  // limit from an error WinHTTP reported.
  bool aborted = false;
  bool timed_out = false;

  // Handles close from the inside out: request, connection, session. A completion no request took
  // over is still in `pending` and is freed with it.
  ~Impl() {
    CloseRequest();
    if (connection) ::WinHttpCloseHandle(connection);
    if (session) ::WinHttpCloseHandle(session);
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
  }

  // Closes the request without waiting for a step in flight; the handle's
  // closing notice frees the completion.
  void CloseRequest() {
    if (!request) return;
    // Dropped before closing, because the closing notice may free the object on another thread at
    // once. The exchange makes a second call do nothing.
    completion = nullptr;
    ::WinHttpCloseHandle(std::exchange(request, nullptr));
  }

  // Waits for the step just started; ends the request when the context is
  // done or the time limit passes. The step's error code, 0 on success.
  DWORD Await(bool started) {
    // A call that failed to start sends no completion notice, so waiting for one could hang. The
    // error code is read before another system call can replace it.
    if (!started) return ::GetLastError();
    std::unique_lock lock(completion->mu);
    for (;;) {
      // The predicate is tested under the lock, so a completion that came in before the wait began
      // is not missed. A finished step also wins over a deadline that passed meanwhile.
      if (completion->cv.wait_for(lock, kPoll, [&] { return completion->done; })) break;
      bool late = deadline && Context::Clock::now() >= *deadline;
      if (late || ctx.Done()) {
        // Closing may lead to the completion's deletion, mutex included, so the lock must be let
        // go first.
        lock.unlock();
        aborted = true;
        // When both hold, cancellation wins and the failure is not reported as a time-out.
        timed_out = late && !ctx.Done();
        CloseRequest();
        return ERROR_WINHTTP_OPERATION_CANCELLED;
      }
    }
    // Cleared for the next step, which would otherwise seem finished at once. One flag is enough
    // because steps run one at a time, each awaited before the next starts.
    completion->done = false;
    return completion->error;
  }

  Error Failure(DWORD code, std::string_view prefix = {}) {
    // A context that is done explains the failure better than the code its cancellation caused, so
    // its error is returned unchanged.
    if (auto err = ctx.Err()) return std::move(*err);
    auto detail = std::make_shared<TransferDetail>();
    std::string reason_text;
    if (aborted && timed_out) {
      // Await reported a cancelled operation here. Changing the code to a time-out makes the
      // switch below set the flag, which in turn selects DeadlineExceeded.
      code = ERROR_WINHTTP_TIMEOUT;
      reason_text = "operation timed out";
    } else {
      reason_text = reasonFor(code);
    }
    switch (code) {
      case ERROR_WINHTTP_TIMEOUT:
        detail->timeout = true;
        break;
      case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      case ERROR_WINHTTP_CANNOT_CONNECT:
      case ERROR_WINHTTP_SECURE_FAILURE:
      case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
        detail->stage = TransferDetail::Stage::Connect;
        break;
      case ERROR_WINHTTP_LOGIN_FAILURE:
        detail->stage = TransferDetail::Stage::Login;
        break;
      case ERROR_WINHTTP_CONNECTION_ERROR:
      case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        detail->end_of_stream = true;
        break;
      // A connection the peer reset or dropped, as the socket layer says it.
      case 10054:  // WSAECONNRESET (winsock2.h is not included here)
      case 10053:  // WSAECONNABORTED
      case ERROR_NETNAME_DELETED:
      case ERROR_CONNECTION_ABORTED:
      case ERROR_BROKEN_PIPE:
        detail->connection_lost = true;
        break;
      default:
        break;
    }
    ErrorKind kind = detail->timeout ? ErrorKind::DeadlineExceeded : ErrorKind::Generic;
    // These come from opening a missing file, so callers can tell absence from other failures
    // without reading the text.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) kind = ErrorKind::NotExist;
    std::string text = verb + " " + display + ": ";
    if (!prefix.empty()) text += std::string(prefix) + ": ";
    return Error(text + reason_text, kind).WithDetail(std::move(detail));
  }

  Status OpenFile(const detail::UrlParts& parts) {
    auto path = localPath(parts);
    if (!path) return Fail(verb + " " + display + ": not a local file address", ErrorKind::InvalidArgument);
    // The sharing flags let other programs write, rename or delete the file while it is being
    // read.
    file = ::CreateFileW(path->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return Fail(Failure(::GetLastError()));
    LARGE_INTEGER size{};
    // An unknown size is no error: length stays -1 and the body is still read to its end.
    if (::GetFileSizeEx(file, &size)) length = size.QuadPart;
    return {};
  }

  // Each handle goes into its member as soon as it exists, so the destructor closes it on an early
  // return. The status callback is set on the session before the others are opened, because
  // WinHTTP handles inherit it when they are created.
  Status OpenHttp(const detail::UrlParts& parts, Method method, const FetchOptions& options) {
    session = ::WinHttpOpen(widen(options.user_agent).c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                            WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (!session) {
      // Before Windows 8.1 there is no automatic proxy; the configured one then.
      session = ::WinHttpOpen(widen(options.user_agent).c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    }
    if (!session) return Fail(Failure(::GetLastError()));
    ::WinHttpSetStatusCallback(session, &onStatus,
                               WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES, 0);
    // Zero or a negative option means no limit. The connect value covers name resolution as well
    // as connecting; the stall value covers sending and receiving.
    int connect_ms =
        options.connect_timeout.count() > 0 ? static_cast<int>(options.connect_timeout.count()) : kNoLimitMs;
    int stall_ms = options.stall_timeout.count() > 0 ? static_cast<int>(options.stall_timeout.count()) : kNoLimitMs;
    ::WinHttpSetTimeouts(session, connect_ms, connect_ms, stall_ms, stall_ms);
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
    protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
#endif
    // A system that does not know the TLS 1.3 bit refuses the whole set, so the second attempt
    // asks for TLS 1.2 alone.
    if (!::WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;  // systems without TLS 1.3
      ::WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    }

    const bool secure = parts.scheme == "https";
    // Port 0 means the URL named none: 443 for https, 80 for http.
    auto port = static_cast<INTERNET_PORT>(
        parts.port ? parts.port : (secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT));
    // This records the target without contacting it, so an unknown or unreachable host shows up
    // when the request is sent.
    connection = ::WinHttpConnect(session, widen(parts.host).c_str(), port, 0);
    if (!connection) return Fail(Failure(::GetLastError()));
    HINTERNET req =
        ::WinHttpOpenRequest(connection, method == Method::Head ? L"HEAD" : L"GET", widen(parts.path).c_str(), nullptr,
                             WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
    if (!req) return Fail(Failure(::GetLastError()));
    request = req;
    // From here the closing notice deletes the completion, so the unique_ptr must let go or it
    // would be freed twice. The pointer is stored as the handle's context so that onStatus
    // receives it.
    DWORD_PTR self = reinterpret_cast<DWORD_PTR>(pending.release());
    ::WinHttpSetOption(req, WINHTTP_OPTION_CONTEXT_VALUE, &self, sizeof self);

    // With redirects off the caller gets the 3xx response itself, including its Location header.
    if (!options.follow_redirects) {
      DWORD off = WINHTTP_DISABLE_REDIRECTS;
      ::WinHttpSetOption(req, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
    } else {
      DWORD max = kMaxRedirects;
      ::WinHttpSetOption(req, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &max, sizeof max);
    }
    if (options.accept_compressed) {
      DWORD all = WINHTTP_DECOMPRESSION_FLAG_ALL;
      // Older systems cannot decode; they then ask for plain bodies.
      decoded = ::WinHttpSetOption(req, WINHTTP_OPTION_DECOMPRESSION, &all, sizeof all);
    }
    // Applies to this request alone. Open has already refused any URL whose host is not loopback
    // when this option is set.
    if (options.insecure_loopback_tls_for_tests && secure) {
      DWORD relax = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                    SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
      ::WinHttpSetOption(req, WINHTTP_OPTION_SECURITY_FLAGS, &relax, sizeof relax);
    }

    std::string extra;
    // The URL holds these percent-encoded, while the header needs the real characters: "us%40er"
    // is sent as "us@er" in base64. A password without a user is ignored.
    if (!parts.user.empty()) {
      extra += "Authorization: Basic " +
               base64(detail::PercentDecode(parts.user) + ":" + detail::PercentDecode(parts.password)) + "\r\n";
    }
    // The option holds just the span, so "0-99" becomes "Range: bytes=0-99".
    if (!options.range.empty()) extra += "Range: bytes=" + options.range + "\r\n";
    for (const auto& [name, value] : options.headers) extra += name + ": " + value + "\r\n";
    if (!extra.empty()) {
      std::wstring w = widen(extra);
      if (!::WinHttpAddRequestHeaders(req, w.c_str(), static_cast<DWORD>(w.size()),
                                      WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
        return Fail(Failure(::GetLastError()));
      }
    }

    // Sending must have completed before the response may be asked for, which is why each call is
    // awaited. The same context pointer is passed again, so the call keeps the handle's value.
    if (DWORD err =
            Await(::WinHttpSendRequest(req, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, self))) {
      return Fail(Failure(err));
    }
    if (DWORD err = Await(::WinHttpReceiveResponse(req, nullptr))) return Fail(Failure(err));
    return ReadHeaders(req);
  }

  Status ReadHeaders(HINTERNET req) {
    DWORD code = 0;
    DWORD size = sizeof code;
    if (!::WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                               &code, &size, WINHTTP_NO_HEADER_INDEX)) {
      return Fail(Failure(::GetLastError()));
    }
    status = static_cast<long>(code);
    // The query with no buffer is expected to fail; it is made for the size it leaves, in bytes.
    // The extra character keeps the buffer from being empty if no size came back.
    size = 0;
    ::WinHttpQueryHeaders(req, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                          &size, WINHTTP_NO_HEADER_INDEX);
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(raw.size() * sizeof(wchar_t));
    if (!::WinHttpQueryHeaders(req, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                               WINHTTP_NO_HEADER_INDEX)) {
      return Fail(Failure(::GetLastError()));
    }
    // On success `size` excludes the terminator, so this cuts the string to the real text.
    raw.resize(size / sizeof(wchar_t));
    std::string text = narrow(raw);
    bool first = true;
    for (size_t b = 0; b < text.size();) {
      size_t e = text.find('\n', b);
      if (e == std::string::npos) e = text.size();
      std::string_view line = detail::TrimHeaderText(std::string_view(text).substr(b, e - b));
      b = e + 1;
      if (first) {
        // "HTTP/1.1 206 Partial Content"
        first = false;
        auto sp = line.find(' ');
        // Without a second space, as in "HTTP/1.1 200", the reason stays empty and StatusText
        // falls back to its table.
        auto sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
        if (sp2 != std::string_view::npos) reason = std::string(detail::TrimHeaderText(line.substr(sp2 + 1)));
        continue;
      }
      auto colon = line.find(':');
      // Also skips the blank line that closes the block.
      if (colon == std::string_view::npos) continue;
      headers.emplace_back(ToLower(detail::TrimHeaderText(line.substr(0, colon))),
                           std::string(detail::TrimHeaderText(line.substr(colon + 1))));
    }
    std::string len = Find("content-length");
    int64_t n = -1;
    if (!len.empty()) {
      // The whole value must be one non-negative number. Anything else, such as "12, 12", counts
      // as unknown, so ReadAll does not judge the body by it.
      auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
      if (ec != std::errc() || p != len.data() + len.size() || n < 0) n = -1;
    }
    length = n;
    // Until here the flag just says that decompression was turned on. A response without
    // Content-Encoding came plain, so its declared length can be checked after all.
    if (decoded && Find("content-encoding").empty()) decoded = false;
    return {};
  }

  std::string Find(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return {};
  }

  // The next piece of the body; empty at its end.
  Result<std::span<const char>> Read() {
    DWORD got = 0;
    // An earlier step was cancelled or timed out and gave up the buffer; a further read fails the
    // same way.
    if (!completion) return Fail(Failure(ERROR_WINHTTP_OPERATION_CANCELLED));
    char* buf = completion->buffer.data();
    if (http) {
      // In asynchronous mode the count comes with the completion notice, so the pointer for it is
      // null.
      if (DWORD err = Await(::WinHttpReadData(request, buf, kReadChunk, nullptr))) return Fail(Failure(err));
      got = completion->bytes;
    } else if (!::ReadFile(file, buf, kReadChunk, &got, nullptr)) {
      return Fail(Failure(::GetLastError()));
    }
    // Points into the shared buffer, so the piece is valid until the next Read.
    return std::span<const char>(buf, got);
  }
};

Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Response::~Response() = default;
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;

Result<Response> Response::Open(const std::string& url, Method method, const FetchOptions& options,
                                const Context& ctx) {
  if (auto err = ctx.Err()) return Fail(std::move(*err));
  auto impl = std::make_unique<Impl>();
  impl->ctx = ctx;
  impl->verb = method == Method::Head ? "HEAD" : "GET";
  impl->display = RedactURL(url);
  if (auto st = ValidateURL(url, options.allow_file); !st)
    return FailWrap(impl->verb + " " + impl->display, st.error());
  // Dereferenced below without a check, because ValidateURL has just split the same text
  // successfully.
  auto parts = detail::SplitURL(url);
  impl->http = isHttpScheme(parts->scheme);
  if (options.insecure_loopback_tls_for_tests && !detail::IsLoopbackHost(parts->host)) {
    return Fail(impl->verb + " " + impl->display + ": certificate checks may be relaxed for loopback servers only",
                ErrorKind::InvalidArgument);
  }
  if (!impl->http) {
    if (auto st = impl->OpenFile(*parts); !st) return Fail(st.error());
    return Response(std::move(impl));
  }
  // Counted from before the connection is made, and Await tests it during body reads too, so it
  // limits the whole transfer and not a single step.
  if (options.timeout.count() > 0) impl->deadline = Context::Clock::now() + options.timeout;
  if (auto st = impl->OpenHttp(*parts, method, options); !st) return Fail(st.error());
  return Response(std::move(impl));
}

long Response::StatusCode() const { return impl_->status; }

std::string Response::StatusText() const {
  if (!impl_->reason.empty()) return impl_->reason;
  return std::string(StatusTextFor(impl_->status));
}

int64_t Response::ContentLength() const { return impl_->length; }

std::string Response::Header(std::string_view name) const { return impl_->Find(ToLower(name)); }

// Each piece reaches the sink before the next is read, so a slow sink slows the reading instead of
// filling memory.
Result<int64_t> Response::ReadAll(const Sink& sink) {
  Impl& s = *impl_;
  int64_t delivered = 0;
  for (;;) {
    // For files this is where cancellation is noticed, since their reads do not pass through
    // Await.
    if (auto err = s.ctx.Err()) return Fail(std::move(*err));
    auto got = s.Read();
    if (!got) return Fail(got.error());
    if (got->empty()) break;
    if (auto st = sink(std::as_bytes(*got)); !st) return Fail(st.error());
    delivered += static_cast<int64_t>(got->size());
  }
  // A connection closed before the declared length is a cut transfer, not
  // the end of the body.
  if (s.http && !s.decoded && s.length >= 0 && delivered < s.length && s.verb != "HEAD") {
    auto detail = std::make_shared<TransferDetail>();
    // The same mark Failure gives a connection that broke off, so callers can treat both as a cut
    // transfer. With 1000 bytes declared and 400 delivered, the text names 600 remaining.
    detail->end_of_stream = true;
    return Fail(Error(s.verb + " " + s.display + ": transfer closed with " + std::to_string(s.length - delivered) +
                      " bytes remaining to read")
                    .WithDetail(std::move(detail)));
  }
  return delivered;
}

Result<std::string> FetchText(const std::string& url, const FetchOptions& options, const Context& ctx) {
  auto resp = Response::Open(url, Method::Get, options, ctx);
  if (!resp) return Fail(resp.error());
  long status = resp->StatusCode();
  auto parts = detail::SplitURL(url);
  // A file transfer has no HTTP status to judge. For HTTP, anything outside 200 to 299 becomes an
  // error that carries the status, where HttpStatusOf finds it, and the body is not read.
  if (parts && isHttpScheme(parts->scheme) && (status < 200 || status > 299)) {
    auto detail = std::make_shared<HttpStatusDetail>();
    detail->status = status;
    detail->url = RedactURL(url);
    return Fail(Error("HTTP " + std::to_string(status) + " from " + detail->url, HttpStatusKind(status))
                    .WithDetail(std::move(detail)));
  }
  std::string body;
  bool capped = false;
  auto n = resp->ReadAll([&](std::span<const std::byte> chunk) -> Status {
    size_t take = chunk.size();
    if (options.max_bytes > 0) {
      // Each append is cut to the room left, so the body cannot outgrow the cap and the
      // subtraction cannot wrap: with a cap of 10 and 8 held, a 5-byte chunk adds 2.
      take = std::min(take, static_cast<size_t>(options.max_bytes) - body.size());
    }
    body.append(reinterpret_cast<const char*>(chunk.data()), take);
    // Reaching the cap exactly also stops, which saves waiting for a chunk that would be dropped.
    if (take < chunk.size() || (options.max_bytes > 0 && body.size() == static_cast<size_t>(options.max_bytes))) {
      capped = true;
      return Fail("body cap reached");  // ends the transfer: nothing past the cap is read
    }
    return {};
  });
  // The cap's own failure is how the transfer was stopped, so it counts as success with a
  // shortened body; other failures are passed on.
  if (!n && !capped) return Fail(n.error());
  return body;
}

// Messages use the redacted form, so a password in a refused URL does not show up in them.
Status ValidateURL(std::string_view url, bool allow_file) {
  std::string shown = RedactURL(url);
  auto parts = detail::SplitURL(url);
  if (!parts) return Fail("invalid URL \"" + shown + "\": not an absolute address", ErrorKind::InvalidArgument);
  if (auto st = checkScheme(parts->scheme, allow_file, shown); !st) return st;
  if (parts->scheme != "file" && parts->host.empty()) {
    return Fail("invalid URL \"" + shown + "\": no host", ErrorKind::InvalidArgument);
  }
  return {};
}

}  // namespace zarn::net

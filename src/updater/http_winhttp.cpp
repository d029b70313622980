// The HTTP client on WinHTTP, the system's own HTTP stack, which verifies certificates against the
// system's store. Each exchange opens its own session, so no connection, cookie or credential is
// shared between exchanges. The proxy is the one the user's settings choose, as for Windows' own
// programs, except for loopback hosts. Redirects are followed here rather than by WinHTTP: the
// rules for them (at most ten, only http and https, never down to plain http unless allowed) are
// the same as on every other system, and WinHTTP's own policy answers a refused redirect with the
// redirect response instead of an error.
#include "updater/http.hpp"

#include <fmt/format.h>
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "platform/os_error.hpp"
#include "platform/win32/wide.hpp"
#include "url/url.hpp"

namespace quelm::updater {

using url::parse_url;
using url::Url;
namespace {

using platform::win32::narrow;
using platform::win32::widen;
using Clock = std::chrono::steady_clock;

// Bytes asked for at once while reading the body, as the curl client's receive buffer.
constexpr DWORD kReadSize = 128 * 1024;
constexpr int kMaximumRedirects = 10;

struct WinHttpMessage {
  DWORD code;
  std::string_view text;
};

// Descriptions of the WinHTTP errors that an update exchange meets, in the words of Windows'
// documentation, for a winhttp.dll without a message table (Wine's has none). Windows' own DLL
// gives its texts, in the user's language.
constexpr WinHttpMessage kWinHttpMessages[] = {
    {ERROR_WINHTTP_TIMEOUT, "The operation timed out"},
    {ERROR_WINHTTP_INTERNAL_ERROR,
     "An internal error occurred in the Microsoft Windows HTTP Services"},
    {ERROR_WINHTTP_INVALID_URL, "The URL is invalid"},
    {ERROR_WINHTTP_UNRECOGNIZED_SCHEME, "The URL does not use a recognized protocol"},
    {ERROR_WINHTTP_NAME_NOT_RESOLVED, "The server name or address could not be resolved"},
    {ERROR_WINHTTP_OPERATION_CANCELLED, "The operation was canceled"},
    {ERROR_WINHTTP_CANNOT_CONNECT, "A connection with the server could not be established"},
    {ERROR_WINHTTP_CONNECTION_ERROR, "The connection with the server was terminated abnormally"},
    {ERROR_WINHTTP_SECURE_CERT_DATE_INVALID,
     "The date in the certificate is invalid or has expired"},
    {ERROR_WINHTTP_SECURE_CERT_CN_INVALID,
     "The host name in the certificate is invalid or does not match"},
    {ERROR_WINHTTP_SECURE_INVALID_CA, "The certificate authority is invalid or incorrect"},
    {ERROR_WINHTTP_SECURE_CERT_REV_FAILED,
     "The revocation status of the certificate could not be checked"},
    {ERROR_WINHTTP_SECURE_CERT_REVOKED, "The certificate has been revoked"},
    {ERROR_WINHTTP_SECURE_INVALID_CERT, "The certificate is invalid"},
    {ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE, "The certificate is not valid for the requested usage"},
    {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, "An error occurred in the secure channel support"},
    {ERROR_WINHTTP_SECURE_FAILURE, "A security error occurred"},
    {ERROR_WINHTTP_INVALID_SERVER_RESPONSE,
     "The server returned an invalid or unrecognized response"},
    {ERROR_WINHTTP_HEADER_NOT_FOUND, "The requested header could not be located"},
    {ERROR_WINHTTP_REDIRECT_FAILED, "The redirection failed"},
};

// A WinHTTP error in the form of every other system error. WinHTTP's codes (12000 and up) are
// described by winhttp.dll's own message table, not the system's.
std::string winhttp_error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
      ::GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring_view message;
  if (length != 0 && buffer != nullptr) message = std::wstring_view(buffer, length);
  while (!message.empty() &&
         (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ')) {
    message.remove_suffix(1);
  }
  std::string text;
  if (!message.empty()) {
    text = fmt::format("{} (os error {})", narrow(message), code);
  } else if (const auto known = std::ranges::find(kWinHttpMessages, code, &WinHttpMessage::code);
             known != std::end(kWinHttpMessages)) {
    text = fmt::format("{} (os error {})", known->text, code);
  }
  if (buffer != nullptr) ::LocalFree(buffer);
  return text.empty() ? platform::os_error_text(static_cast<int>(code)) : text;
}

std::string last_winhttp_error_text() { return winhttp_error_text(::GetLastError()); }

class InternetHandle final {
 public:
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET handle) : handle_(handle) {}
  InternetHandle(InternetHandle&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)) {}
  InternetHandle& operator=(InternetHandle&& other) noexcept {
    if (this != &other) {
      if (handle_ != nullptr) ::WinHttpCloseHandle(handle_);
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~InternetHandle() {
    if (handle_ != nullptr) ::WinHttpCloseHandle(handle_);
  }

  HINTERNET get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  HINTERNET handle_ = nullptr;
};

// The parts of an http or https URL that WinHTTP takes separately.
struct Target {
  std::string href;
  std::string url_host;  // as the URL parser serialises it
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // with the query; the fragment is never sent
};

Result<Target> crack(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return failure(url.error());
  if (url->scheme != "http" && url->scheme != "https") {
    return failure(fmt::format("Protocol \"{}\" not supported", url->scheme));
  }
  const std::wstring wide = widen(url->href);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
    return failure(last_winhttp_error_text());
  }
  Target target{.href = url->href,
                .url_host = url->host,
                .secure = parts.nScheme == INTERNET_SCHEME_HTTPS,
                .host = std::wstring(parts.lpszHostName, parts.dwHostNameLength),
                .port = parts.nPort,
                .path = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength)};
  std::wstring_view extra(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  extra = extra.substr(0, extra.find(L'#'));
  target.path += extra;
  if (target.path.empty()) target.path = L"/";
  return target;
}

// The proxy in WinHTTP's form, host and port: WinHTTP would take a scheme for the name of a host.
// WinHTTP speaks to a proxy in plain HTTP only.
Result<std::wstring> proxy_name(std::string_view proxy) {
  if (proxy.find("://") == std::string_view::npos) return widen(proxy);
  auto url = parse_url(proxy);
  if (!url) return failure(url.error());
  if (url->scheme != "http") {
    return failure(fmt::format("Proxy protocol \"{}\" not supported", url->scheme));
  }
  std::string_view authority = url->href;
  authority.remove_prefix(authority.find("://") + 3);
  return widen(authority.substr(0, authority.find('/')));
}

// Strings that WinHTTP allocated for its answer, freed with GlobalFree.
class GlobalText final {
 public:
  explicit GlobalText(wchar_t* text) : text_(text) {}
  GlobalText(const GlobalText&) = delete;
  GlobalText& operator=(const GlobalText&) = delete;
  ~GlobalText() {
    if (text_ != nullptr) ::GlobalFree(text_);
  }
  std::wstring value() const { return text_ != nullptr ? std::wstring(text_) : std::wstring(); }
  bool empty() const { return text_ == nullptr || *text_ == L'\0'; }

 private:
  wchar_t* text_;
};

// A proxy in WinHTTP's form and the hosts that bypass it.
struct ProxyChoice {
  std::wstring proxy;
  std::wstring bypass;
};

// The proxy that the user's settings choose for `target`, as Windows' own programs take it:
// automatic configuration (detected, or a configuration script's address) where the user has it
// and it answers, the configured proxy and its bypass list otherwise. None for a direct
// connection, and always none for a loopback host: a proxy elsewhere cannot reach this machine's
// loopback, and what goes there must not pass through anyone else. The automatic configuration
// is given at most `wait` for each of its own waits (finding and fetching the script), and is
// skipped when nothing is left.
std::optional<ProxyChoice> system_proxy(const Target& target, std::chrono::milliseconds wait) {
  if (is_loopback_host(target.url_host)) return std::nullopt;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG settings{};
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&settings)) return std::nullopt;
  const GlobalText script(settings.lpszAutoConfigUrl);
  const GlobalText configured(settings.lpszProxy);
  const GlobalText configured_bypass(settings.lpszProxyBypass);

  if (wait.count() > 0 && (settings.fAutoDetect || !script.empty())) {
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (!script.empty()) {
      options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
      options.lpszAutoConfigUrl = settings.lpszAutoConfigUrl;
    }
    if (settings.fAutoDetect) {
      options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    // The user's Windows credentials are not offered to whoever serves the script.
    options.fAutoLogonIfChallenged = FALSE;
    const InternetHandle query(::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY,
                                             WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    const int limit = static_cast<int>(std::min<long long>(wait.count(), 0x7fffffff));
    // The script sees no more of a secure address than its server and port, as browsers give it:
    // its path and query may carry what only that server should read.
    const std::string asked =
        target.secure ? fmt::format("https://{}:{}/", target.url_host, target.port) : target.href;
    WINHTTP_PROXY_INFO answer{};
    if (query && ::WinHttpSetTimeouts(query.get(), limit, limit, limit, limit) &&
        ::WinHttpGetProxyForUrl(query.get(), widen(asked).c_str(), &options, &answer)) {
      const GlobalText proxy(answer.lpszProxy);
      const GlobalText bypass(answer.lpszProxyBypass);
      if (answer.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && !proxy.empty()) {
        return ProxyChoice{proxy.value(), bypass.value()};
      }
      return std::nullopt;  // the script said DIRECT
    }
    // No script found or none that ran: the configured proxy, if any, as Windows does.
  }
  if (configured.empty()) return std::nullopt;
  return ProxyChoice{configured.value(), configured_bypass.value()};
}

// The address that a Location header names, read relative to the address that answered.
Result<std::string> resolve_location(const Url& base, std::string_view location) {
  const auto scheme_end = location.find(':');
  const bool has_scheme =
      scheme_end != std::string_view::npos && scheme_end > 0 &&
      std::isalpha(static_cast<unsigned char>(location[0])) &&
      std::all_of(
          location.begin(), location.begin() + static_cast<std::ptrdiff_t>(scheme_end), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
          });
  if (has_scheme) return std::string(location);
  if (location.starts_with("//")) return base.scheme + ":" + std::string(location);
  // The base without its fragment, query and (for a path-relative reference) last path segment.
  std::string_view href = base.href;
  href = href.substr(0, href.find('#'));
  if (location.starts_with('#')) return std::string(href) + std::string(location);
  href = href.substr(0, href.find('?'));
  if (location.starts_with('?')) return std::string(href) + std::string(location);
  const std::size_t authority = href.find("//");
  const std::size_t path = href.find('/', authority == std::string_view::npos ? 0 : authority + 2);
  if (path == std::string_view::npos) return std::string(href) + "/" + std::string(location);
  if (location.starts_with('/')) return std::string(href.substr(0, path)) + std::string(location);
  return std::string(href.substr(0, href.rfind('/') + 1)) + std::string(location);
}

}  // namespace

struct HttpResponse::State {
  // Closed in reverse order: the request before its connection, the connection before the session.
  InternetHandle session;
  InternetHandle connection;
  InternetHandle request;
  std::optional<Clock::time_point> deadline;
  std::chrono::milliseconds stall_limit = kStallLimit;
  // Whether the waits are bounded by the stall limit rather than by what is left until the
  // deadline, which decides what a WinHTTP time-out means.
  bool stall_limit_binds = true;
  int status = 0;
  std::vector<HttpHeader> headers;

  // The longest that one wait may take now: the stall limit, or what is left of the exchange's
  // time when that is less (nothing or less once the deadline has passed).
  std::chrono::milliseconds wait_limit() const {
    if (!deadline) return stall_limit;
    return std::min(stall_limit, std::chrono::duration_cast<std::chrono::milliseconds>(
                                     *deadline - Clock::now()));
  }

  // Bounds every wait of WinHTTP (resolving, connecting, sending, the response head, each read of
  // the body) by the stall limit, or by what is left of the exchange's time when that is less, and
  // fails once nothing is left. The limit applies to each wait, so a slow but live exchange goes
  // on: only one that receives nothing for that long ends.
  Result<void> limit_waits() {
    const std::chrono::milliseconds left = wait_limit();
    if (deadline && left.count() <= 0) return failure(winhttp_error_text(ERROR_WINHTTP_TIMEOUT));
    stall_limit_binds = left == stall_limit;
    const long long wait = left.count();
    const int limit = static_cast<int>(std::clamp<long long>(wait, 1, 0x7fffffff));
    DWORD response = static_cast<DWORD>(limit);
    if (!::WinHttpSetTimeouts(request.get(), limit, limit, limit, limit) ||
        !::WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response,
                            sizeof(response))) {
      return failure(last_winhttp_error_text());
    }
    return {};
  }

  // The failure of a WinHTTP wait: a time-out of the stall limit is a stalled exchange. Windows
  // reports a time-out as ERROR_WINHTTP_TIMEOUT; Wine passes on the socket's WSAETIMEDOUT.
  std::string wait_error_text() const {
    const DWORD code = ::GetLastError();
    const bool timed_out = code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT;
    if (timed_out && stall_limit_binds) return stall_text(stall_limit);
    return winhttp_error_text(code);
  }

  Result<void> read_head() {
    DWORD code = 0;
    DWORD size = sizeof(code);
    if (!::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &code, &size,
                               WINHTTP_NO_HEADER_INDEX)) {
      return failure(last_winhttp_error_text());
    }
    status = static_cast<int>(code);

    size = 0;
    ::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF,
                          WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                          WINHTTP_NO_HEADER_INDEX);
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return failure(last_winhttp_error_text());
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    if (!::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF,
                               WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                               WINHTTP_NO_HEADER_INDEX)) {
      return failure(last_winhttp_error_text());
    }
    raw.resize(size / sizeof(wchar_t));

    // The first line is the status line; the block ends with an empty line.
    const std::string block = narrow(raw);
    std::string_view rest = block;
    rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));
    headers.clear();
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      while (line.ends_with('\r')) line.remove_suffix(1);
      if (auto header = parse_header_line(line)) headers.push_back(std::move(*header));
    }
    return {};
  }

  // One request to `target`, up to its response head. Without a proxy of the request's own, each
  // target gets a session with the proxy that the system's settings choose for it.
  Result<void> exchange(const Target& target, const HttpRequest& http_request,
                        const std::wstring& header_block) {
    request = InternetHandle();
    connection = InternetHandle();
    if (!http_request.proxy) {
      const auto proxy = system_proxy(target, wait_limit());
      session = InternetHandle(
          proxy ? ::WinHttpOpen(
                      nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy->proxy.c_str(),
                      proxy->bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : proxy->bypass.c_str(), 0)
                : ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, 0));
      if (!session) return failure(last_winhttp_error_text());
    }
    connection =
        InternetHandle(::WinHttpConnect(session.get(), target.host.c_str(), target.port, 0));
    if (!connection) return failure(last_winhttp_error_text());
    // The address is already in its normalised, percent-encoded form: WinHTTP must send it as it
    // is.
    DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    if (target.secure) flags |= WINHTTP_FLAG_SECURE;
    request = InternetHandle(::WinHttpOpenRequest(connection.get(), L"GET", target.path.c_str(),
                                                  nullptr, WINHTTP_NO_REFERER,
                                                  WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (!request) return failure(last_winhttp_error_text());

    DWORD disabled = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    if (!::WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disabled,
                            sizeof(disabled))) {
      return failure(last_winhttp_error_text());
    }
    // Never answer a server's challenge with the user's Windows credentials.
    DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    ::WinHttpSetOption(request.get(), WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof(logon));
    const TransportSecurity& security = http_request.security;
    DWORD ignored = 0;
    if (security.accept_invalid_certificates) {
      ignored |= SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                 SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
    }
    if (security.accept_invalid_hostnames) ignored |= SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
    if (target.secure && ignored != 0 &&
        !::WinHttpSetOption(request.get(), WINHTTP_OPTION_SECURITY_FLAGS, &ignored,
                            sizeof(ignored))) {
      return failure(last_winhttp_error_text());
    }
    if (!header_block.empty() &&
        !::WinHttpAddRequestHeaders(request.get(), header_block.c_str(),
                                    static_cast<DWORD>(header_block.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD)) {
      return failure(last_winhttp_error_text());
    }
    if (auto limited = limit_waits(); !limited) return limited;
    if (!::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                              WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
      return failure(wait_error_text());
    }
    if (auto limited = limit_waits(); !limited) return limited;
    if (!::WinHttpReceiveResponse(request.get(), nullptr)) return failure(wait_error_text());
    return read_head();
  }
};

HttpResponse::HttpResponse(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

Result<HttpResponse> HttpResponse::open(const HttpRequest& request) {
  auto state = std::make_unique<State>();
  if (request.timeout) state->deadline = Clock::now() + *request.timeout;
  state->stall_limit = request.stall_limit;

  std::wstring header_block;
  for (const HttpHeader& header : request.headers) {
    if (auto checked = check_request_header(header); !checked) return failure(checked.error());
    header_block += widen(header.name) + L": " + widen(header.value) + L"\r\n";
  }

  // No agent name (the request's own User-Agent header is the one sent). A proxy that the request
  // names serves every target; otherwise each exchange asks the system (see exchange()).
  if (request.proxy) {
    auto proxy = proxy_name(*request.proxy);
    if (!proxy) return failure(proxy.error());
    state->session = InternetHandle(::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                                                  proxy->c_str(), WINHTTP_NO_PROXY_BYPASS, 0));
    if (!state->session) return failure(last_winhttp_error_text());
  }

  auto target = crack(request.url);
  if (!target) return failure(target.error());
  for (int redirects = 0;; ++redirects) {
    if (auto exchanged = state->exchange(*target, request, header_block); !exchanged) {
      return failure(exchanged.error());
    }
    const int status = state->status;
    const auto location = find_header(state->headers, "Location");
    if (status < 300 || status > 399 || status == 304 || !location) break;

    if (redirects == kMaximumRedirects) {
      return failure(fmt::format("Maximum ({}) redirects followed", kMaximumRedirects));
    }
    auto base = parse_url(target->href);
    if (!base) return failure(base.error());
    auto next_url = resolve_location(*base, *location);
    if (!next_url) return failure(next_url.error());
    auto next = crack(*next_url);
    if (!next) return failure(next.error());
    // The manifest is trusted because of TLS alone, so a redirect must not downgrade it to plain
    // http unless insecure transport was allowed outright.
    if (!next->secure && !request.security.allow_plain_http_redirects) {
      return failure(fmt::format("Redirect to a plain http address refused: {}", next->href));
    }
    target = std::move(next);
  }
  return HttpResponse(std::move(state));
}

int HttpResponse::status() const { return state_->status; }

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  return find_header(state_->headers, name);
}

Result<void> HttpResponse::read_body(
    const std::function<void(std::span<const std::uint8_t>)>& consume) {
  State& state = *state_;
  // WinHTTP ends a body that the server cut short as if it were complete: the announced length
  // is the only way to tell, and a package must never be taken for whole when it is not.
  std::optional<std::uint64_t> announced;
  const bool without_body = state.status == 204 || state.status == 304;
  const auto encoding = find_header(state.headers, "Transfer-Encoding");
  if (!without_body && !encoding) {
    if (auto length = find_header(state.headers, "Content-Length")) {
      announced = parse_content_length(*length);
    }
  }

  std::vector<std::uint8_t> buffer(kReadSize);
  std::uint64_t received = 0;
  for (;;) {
    if (auto limited = state.limit_waits(); !limited) return limited;
    DWORD got = 0;
    if (!::WinHttpReadData(state.request.get(), buffer.data(), kReadSize, &got)) {
      return failure(state.wait_error_text());
    }
    if (got == 0) break;
    received += got;
    try {
      consume(std::span<const std::uint8_t>(buffer.data(), got));
    } catch (const std::exception& error) {
      return failure(error.what());
    }
  }
  if (announced && received < *announced) {
    return failure(
        fmt::format("transfer closed with {} bytes remaining to read", *announced - received));
  }
  return {};
}

}  // namespace quelm::updater

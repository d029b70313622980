#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace quelm::updater {

struct HttpHeader {
  std::string name;
  std::string value;
};

// How a request treats TLS. The defaults are the safe ones: the certificate chain and the host name
// are verified against the system's certificate store, and redirects never leave https.
struct TransportSecurity {
  bool accept_invalid_certificates = false;
  bool accept_invalid_hostnames = false;
  bool allow_plain_http_redirects = false;
  // A PEM file of trusted certificate authorities that replaces the system's store. Only tests set
  // it, to trust a loopback server of their own; the shipped program leaves it empty. WinHTTP has
  // no such setting and always uses the system's store: tests under Wine trust their authority
  // through the Wine prefix's store instead.
  std::string ca_file;
};

// An exchange that receives nothing for this long fails, whether it is connecting, waiting for
// the response or in the middle of the body: a server that goes silent must not hold a download
// (and the update it belongs to) forever, while a slow but live one may take as long as it needs.
inline constexpr std::chrono::milliseconds kStallLimit = std::chrono::seconds(60);

// The failure of an exchange that received nothing for `limit`:
// "Download stalled: nothing received for 60 seconds".
std::string stall_text(std::chrono::milliseconds limit);

struct HttpRequest {
  std::string url;                  // http or https
  std::vector<HttpHeader> headers;  // sent in this order
  TransportSecurity security;
  std::optional<std::chrono::milliseconds> timeout;  // for the whole exchange; none by default
  // A proxy for every host. None: the system's proxy configuration (the user's proxy settings on
  // Windows, automatic configuration included; the usual proxy variables elsewhere), which is
  // never used for a loopback host.
  std::optional<std::string> proxy;
  std::chrono::milliseconds stall_limit = kStallLimit;
};

// One GET exchange whose final response head has arrived; the body is read afterwards. Each
// exchange owns its own connection and client state, and nothing is shared between exchanges.
// The calls block the calling thread. Not for use from two threads at once.
class HttpResponse {
 public:
  // Sends the request and waits for the response head (after any redirects). Fails with the HTTP
  // client's description when connecting, TLS or the exchange itself fails before that, and with
  // the stall text when nothing arrived for the request's stall limit.
  static Result<HttpResponse> open(const HttpRequest& request);

  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  int status() const;

  // The first header of the final response with this name (compared without case), its value
  // without surrounding spaces and tabs.
  std::optional<std::string_view> header(std::string_view name) const;

  // Reads the body to its end, handing each part to `consume` as it arrives. Fails with the HTTP
  // client's description when the body cannot be read completely (the server closed early, the
  // connection broke), with the stall text when nothing arrived for the request's stall limit,
  // or with the text of an exception that `consume` threw.
  Result<void> read_body(const std::function<void(std::span<const std::uint8_t>)>& consume);

  struct State;

 private:
  explicit HttpResponse(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Text rules that every HTTP client implementation shares.
// Refuses, with "invalid HTTP header `NAME`", a header that cannot be sent as given: an empty name,
// a colon in the name, or a CR, LF or NUL anywhere, which would end or split the header line.
Result<void> check_request_header(const HttpHeader& header);
// A received header line "Name: value", name and value without the spaces and tabs around them;
// nothing for a line without a colon.
std::optional<HttpHeader> parse_header_line(std::string_view line);
// The value of the first header with this name, compared without ASCII case.
std::optional<std::string_view> find_header(const std::vector<HttpHeader>& headers,
                                            std::string_view name);

// True for a host (as the URL parser serialises it) that names this machine's loopback: localhost
// and names under it, 127.0.0.0/8 and [::1]. The system's proxy is never used for them.
bool is_loopback_host(std::string_view host);

// The standard reason phrase of a status code, or an empty text for a code without one.
std::string_view reason_phrase(int status);

// The length that a Content-Length value announces: visible ASCII characters or tabs only, making a
// decimal number with an optional leading "+" that fits in 64 bits unsigned. Anything else
// announces nothing.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

}  // namespace quelm::updater

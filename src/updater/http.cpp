/*
 * Implements the text rules around an HTTP exchange without opening connections or keeping state
 * between calls. Outgoing headers are checked before they become lines; received lines are split
 * into trimmed pairs, which can then be searched by name. The remaining functions classify a host,
 * describe a status code, read an announced length and word the stall failure. Malformed input is
 * reported through the return value: a failure, an empty optional, false or an empty text.
 */
#include "updater/http.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "text/ascii.hpp"

namespace quelm::updater {
namespace {

struct ReasonPhrase {
  int status;
  std::string_view text;
};

// The registered reason phrases of HTTP status codes.
constexpr ReasonPhrase kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

std::string stall_text(std::chrono::milliseconds limit) {
  // The g format drops trailing zeros: 60000 ms prints as 60 and 1500 ms as 1.5.
  return fmt::format("Download stalled: nothing received for {:g} seconds",
                     std::chrono::duration<double>(limit).count());
}

Result<void> check_request_header(const HttpHeader& header) {
  const auto splits_line = [](std::string_view text) {
    // The explicit length of 3 keeps the NUL in the search set; built from the literal alone, the
    // view would end before it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
  };
  // An empty value passes, and so does a colon in the value, since a receiver splits at the first
  // colon.
  if (header.name.empty() || header.name.find(':') != std::string::npos ||
      splits_line(header.name) || splits_line(header.value)) {
    return failure(fmt::format("invalid HTTP header `{}`", header.name));
  }
  return {};
}

std::optional<HttpHeader> parse_header_line(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return HttpHeader{std::string(text::trim_spaces_and_tabs(line.substr(0, colon))),
                    std::string(text::trim_spaces_and_tabs(line.substr(colon + 1)))};
}

std::optional<std::string_view> find_header(const std::vector<HttpHeader>& headers,
                                            std::string_view name) {
  for (const HttpHeader& header : headers) {
    // With duplicates the earliest entry wins. The returned view points into that entry's string,
    // so it lasts only while the vector and the entry stay unchanged.
    if (text::equal_ignoring_case(header.name, name)) return header.value;
  }
  return std::nullopt;
}

bool is_loopback_host(std::string_view host) {
  // A name may end in the root's dot ("localhost."), which resolves as the name without it.
  if (host.ends_with('.')) host.remove_suffix(1);
  if (text::equal_ignoring_case(host, "localhost") || host == "[::1]") return true;
  // An IPv4-mapped 127.x.y.z, as the parser writes it: its high group is always 7fXX.
  if (host.starts_with("[::ffff:7f") && host.size() > 13 && host[12] == ':') return true;
  // The suffix has 10 characters, and the strict comparison demands at least one more before it:
  // "a.localhost" (11) matches, ".localhost" alone does not.
  if (host.size() > 10 && text::equal_ignoring_case(host.substr(host.size() - 10), ".localhost")) {
    return true;
  }
  // The parser writes every IPv4 spelling as four decimal numbers.
  if (!host.starts_with("127.")) return false;
  return std::ranges::all_of(host, [](char c) { return c == '.' || (c >= '0' && c <= '9'); }) &&
         std::ranges::count(host, '.') == 3;
}

std::string_view reason_phrase(int status) {
  // A linear search by the status member, so the table's order does not matter for correctness.
  const auto found = std::ranges::find(kReasonPhrases, status, &ReasonPhrase::status);
  return found == std::end(kReasonPhrases) ? std::string_view() : found->text;
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  const bool visible = std::ranges::all_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '\t' || (byte >= 0x20 && byte < 0x7f);
  });
  if (!visible) return std::nullopt;
  // At most one plus is removed: "+42" continues as 42, while "++42" still has a plus and fails
  // the digit check.
  if (value.starts_with('+')) value.remove_prefix(1);
  // The empty test is needed because all_of holds for an empty range; it catches both an empty
  // value and a lone "+". Spaces are not trimmed, so " 42" is refused too.
  if (value.empty() || !std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  // With only digits left, overflow is what can still fail: 18446744073709551615 is accepted, one
  // more is out of range and gives nothing rather than a wrapped length.
  if (error != std::errc{} || end != value.data() + value.size()) return std::nullopt;
  return length;
}

}  // namespace quelm::updater

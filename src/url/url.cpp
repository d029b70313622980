/*
 * Parses an absolute URL and rebuilds it in normalised form. parse_url strips the input, splits
 * off the scheme, then the fragment and query, and then handles user information, host, port and
 * path in turn, appending each to the serialised text as it goes. Whether the scheme is special
 * steers much of this: it decides if a backslash acts as a slash, how the host is read and which
 * characters of the query are encoded. Host text goes to parse_host, which picks between IPv6,
 * IPv4, domain and opaque forms, and the first failure ends the parse.
 */
#include "url/url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "text/ascii.hpp"

namespace quelm::url {
namespace {

using text::to_lower;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
using text::is_digit;
using text::is_hex_digit;

// The percent-encode sets, each a superset of the one before it in this list (except that the
// special-query set only adds the apostrophe to the query set).
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Bytes outside printable ASCII are encoded in every set, which covers each byte of a multi-byte
// UTF-8 character. The percent sign is in none of them, so escapes already in the input pass
// through: "a%20b" does not turn into "a%2520b".
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    // A plain char may be signed; without the cast, a byte such as 0xE9 could be negative and
    // index kHex out of bounds.
    const auto byte = static_cast<unsigned char>(c);
    if (in_set(byte, set)) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    } else {
      out += c;
    }
  }
}

std::string encoded(std::string_view text, EncodeSet set) {
  std::string out;
  append_encoded(out, text, set);
  return out;
}

// A percent sign without two hex digits after it is copied as it is. The output is not decoded
// again: "%41" gives "A", while "%2541" gives "%41".
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex_digit(text[i + 1]) &&
        is_hex_digit(text[i + 2])) {
      out += static_cast<char>(text::hex_digit_value(text[i + 1]) * 16 +
                               text::hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// None for file, which is why is_special has to name that scheme itself.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  return scheme == "file" || default_port(scheme).has_value();
}

bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Applied after percent-decoding, so a percent sign seen here comes from a broken escape or from
// one that was itself escaped; either way the host is refused.
bool is_forbidden_domain_code_point(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || byte < 0x20 || c == '%' || byte == 0x7f;
}

// One part of an IPv4 address in decimal, octal ("0" prefix) or hexadecimal ("0x" prefix).
// Values beyond 2^32 are all equally out of range, so the result saturates there.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  // An empty part is no number, yet "0x" alone is one: the prefix is removed, the loop finds no
  // digits and the value stays 0.
  if (text.empty()) return std::nullopt;
  int radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = -1;
    if (radix == 16 && is_hex_digit(c)) digit = text::hex_digit_value(c);
    if (radix != 16 && is_digit(c) && c - '0' < radix) digit = c - '0';
    if (digit < 0) return std::nullopt;
    // The cap of 2^33 lies above the largest limit parse_ipv4 tests, so an oversized part is still
    // refused, and multiplying by the radix cannot overflow 64 bits however many digits follow.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 33);
  }
  return value;
}

// Yields at least one part, so callers may use back() on the result: "" gives one empty part, "a."
// gives "a" and "". The parts are views into the given text.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// A domain whose last label is a number is an IPv4 address, valid or not.
bool ends_in_a_number(std::string_view domain) {
  auto labels = split(domain, '.');
  if (labels.back().empty()) {
    if (labels.size() == 1) return false;
    labels.pop_back();
  }
  const std::string_view last = labels.back();
  if (!last.empty() && std::ranges::all_of(last, is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return failure("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return failure("invalid IPv4 address");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return failure("invalid IPv4 address");
  }
  // The last part fills all the bytes the earlier parts leave: up to 2^24 - 1 with two parts, up
  // to 255 with four. So "127.1" is 127 << 24 plus 1, written as 127.0.0.1. With one part the
  // shift is 32 bits, hence the 64-bit operand.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) {
    return failure("invalid IPv4 address");
  }
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xff, (address >> 16) & 0xff,
                     (address >> 8) & 0xff, address & 0xff);
}

// Fills eight 16-bit pieces from the left. compress holds the index where the pieces after "::"
// begin, or -1 while none was seen, and a second "::" is refused.
Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  const auto invalid = [] { return failure("invalid IPv6 address"); };
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t at = 0;
  const auto current = [&]() -> int {
    return at < input.size() ? static_cast<unsigned char>(input[at]) : -1;
  };
  if (current() == ':') {
    if (at + 1 >= input.size() || input[at + 1] != ':') return invalid();
    at += 2;
    compress = ++piece;
  }
  while (current() != -1) {
    if (piece == 8) return invalid();
    if (current() == ':') {
      if (compress != -1) return invalid();
      ++at;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && current() != -1 && is_hex_digit(static_cast<char>(current()))) {
      value = value * 16 + text::hex_digit_value(static_cast<char>(current()));
      ++at;
      ++length;
    }
    if (current() == '.') {
      if (length == 0) return invalid();
      // The digits just read as hexadecimal were really the first decimal number, so step back and
      // read them again. The dotted form takes two pieces, so at most six may come before it.
      at -= length;
      if (piece > 6) return invalid();
      int numbers_seen = 0;
      while (current() != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (current() == '.' && numbers_seen < 4) {
            ++at;
          } else {
            return invalid();
          }
        }
        if (current() == -1 || !is_digit(static_cast<char>(current()))) return invalid();
        while (current() != -1 && is_digit(static_cast<char>(current()))) {
          const int digit = current() - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = digit;
          } else if (ipv4_piece == 0) {
            return invalid();
          } else {
            ipv4_piece = ipv4_piece * 10 + digit;
          }
          if (ipv4_piece > 255) return invalid();
          ++at;
        }
        // Two decimal numbers share one piece: "1.2" gives 1 * 0x100 + 2 = 0x102.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return invalid();
      break;
    }
    if (current() == ':') {
      ++at;
      // A single colon at the end is refused. In "1::" the second colon is still unread here, and
      // the top of the loop takes it.
      if (current() == -1) return invalid();
    } else if (current() != -1) {
      return invalid();
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // Moves the pieces written after "::" to the end, last one first, which leaves zeros in the
    // gap. For "::1", compress is 1 and piece is 2, so one swap takes the 1 from index 1 to index
    // 7.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return invalid();
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  int compress = -1;
  // Starting at 1 keeps a lone zero piece from being shortened, and the strict comparison below
  // lets the first of two equal runs win.
  int best_length = 1;
  for (int i = 0; i < 8;) {
    int length = 0;
    while (i + length < 8 && address[i + length] == 0) ++length;
    if (length > best_length) {
      best_length = length;
      compress = i;
    }
    i += length == 0 ? 1 : length;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      // A piece before the run has already written its own colon, so one more completes the "::";
      // at index 0 both are needed.
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ':';
  }
  return out;
}

Result<std::string> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return failure("invalid IPv6 address");
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return failure(address.error());
    return "[" + serialize_ipv6(*address) + "]";
  }
  if (!special) {
    for (char c : input) {
      if (is_forbidden_host_code_point(c)) return failure("invalid host character");
    }
    return encoded(input, EncodeSet::C0Control);
  }
  std::string domain = percent_decoded(input);
  for (char& c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return failure("international domain names are not supported");
    }
    if (is_forbidden_domain_code_point(c)) return failure("invalid domain character");
    c = to_lower(c);
  }
  if (domain.empty()) return failure("empty host");
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

bool is_single_dot(std::string_view segment) {
  return segment == "." || segment == "%2e" || segment == "%2E";
}

bool is_double_dot(std::string_view segment) {
  // The shortest form, "..", has two characters and the longest, "%2e%2e", has six, so other
  // lengths are ruled out before a lowered copy is made.
  if (segment.size() < 2 || segment.size() > 6) return false;
  const std::string lowered = to_lower(segment);
  return lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
}

// The path after the host, starting with its separator (or empty), as serialised segments.
std::string parse_path(std::string_view input, bool special) {
  const auto is_separator = [special](char c) { return c == '/' || (special && c == '\\'); };
  std::vector<std::string> segments;
  if (!input.empty()) {
    input.remove_prefix(1);  // the leading separator
    for (;;) {
      std::size_t end = 0;
      while (end < input.size() && !is_separator(input[end])) ++end;
      const std::string_view segment = input.substr(0, end);
      const bool last = end == input.size();
      if (is_double_dot(segment)) {
        // Going above the root is ignored, not refused: "/../a" gives "/a".
        if (!segments.empty()) segments.pop_back();
        // A dot segment at the end leaves an empty segment behind so that the path keeps its
        // closing slash: "/a/b/.." gives "/a/".
        if (last) segments.emplace_back();
      } else if (is_single_dot(segment)) {
        if (last) segments.emplace_back();
      } else {
        segments.push_back(encoded(segment, EncodeSet::Path));
      }
      if (last) break;
      input.remove_prefix(end + 1);
    }
  }
  if (segments.empty() && special) return "/";
  std::string path;
  for (const std::string& segment : segments) path += "/" + segment;
  return path;
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
  // Leading and trailing controls and spaces are dropped, and tabs and line breaks anywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  const auto colon = input.find(':');
  // The emptiness and npos tests come first because the later ones read input[0] and step colon
  // characters into the text.
  if (input.empty() || !is_alpha(input[0]) || colon == std::string::npos ||
      !std::all_of(input.begin(), input.begin() + colon, [](char c) {
        return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
      })) {
    return failure("relative URL without a base");
  }
  Url url;
  url.scheme = to_lower(std::string_view(input).substr(0, colon));
  const bool special = is_special(url.scheme);
  // This view and those cut from it point into input, which must therefore stay unchanged until
  // the function returns.
  std::string_view rest = std::string_view(input).substr(colon + 1);

  // Fragment and query are cut off first; what is left is the authority and the path.
  std::optional<std::string_view> fragment;
  // The fragment goes first because it may contain a question mark: "#b?c" is all fragment. The
  // optionals tell an empty part from an absent one, so a bare "?" at the end survives in href.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  std::optional<std::string_view> query;
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }

  const auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  std::string serialized = url.scheme + ":";
  bool has_authority = false;
  if (special && url.scheme != "file") {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);

    std::string userinfo;
    // The last at sign ends the credentials, and earlier ones are encoded as part of them:
    // "a@b@host" gives "a%40b@host".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view credentials = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      const auto split_at = credentials.find(':');
      userinfo = encoded(credentials.substr(0, split_at), EncodeSet::Userinfo);
      if (split_at != std::string_view::npos) {
        const std::string password = encoded(credentials.substr(split_at + 1), EncodeSet::Userinfo);
        // An empty password loses its colon, so "user:@host" becomes "user@host", and ":@host"
        // becomes just "host".
        if (!password.empty()) userinfo += ":" + password;
      }
      if (!userinfo.empty()) userinfo += "@";
    }

    std::size_t host_end = 0;
    // Colons inside brackets belong to the IPv6 address, so the port is looked for after the
    // closing bracket. If that is missing, the whole authority becomes the host text and
    // parse_host refuses it.
    if (authority.starts_with('[')) {
      host_end = authority.find(']');
      host_end = host_end == std::string_view::npos ? authority.size() : host_end + 1;
    } else {
      host_end = std::min(authority.find(':'), authority.size());
    }
    const std::string_view host_text = authority.substr(0, host_end);
    const std::string_view port_part = authority.substr(host_end);

    std::optional<std::uint32_t> port;
    if (!port_part.empty()) {
      if (port_part[0] != ':') return failure("invalid port number");
      const std::string_view digits = port_part.substr(1);
      if (!std::ranges::all_of(digits, is_digit)) return failure("invalid port number");
      if (!digits.empty()) {
        std::uint32_t value = 0;
        for (char c : digits) {
          value = value * 10 + static_cast<std::uint32_t>(c - '0');
          // Testing after each digit keeps the value at 655359 or less, so it cannot wrap however
          // long the number is.
          if (value > 65535) return failure("invalid port number");
        }
        if (value != default_port(url.scheme)) port = value;
      }
    }

    if (url.scheme == "file") {
      if (!userinfo.empty() || port) return failure("invalid file URL host");
      if (!host_text.empty()) {
        auto host = parse_host(host_text, true);
        if (!host) return failure(host.error());
        url.host = *host == "localhost" ? std::string() : *host;
      }
    } else if (host_text.empty()) {
      if (special || !userinfo.empty() || port) return failure("empty host");
    } else {
      auto host = parse_host(host_text, special);
      if (!host) return failure(host.error());
      url.host = std::move(*host);
    }
    if (port) url.port = static_cast<std::uint16_t>(*port);
    url.includes_credentials = !userinfo.empty();
    url.path = parse_path(rest, special);
    serialized += "//" + userinfo + url.host;
    if (url.port) serialized += fmt::format(":{}", *url.port);
    serialized += url.path;
  } else if (url.scheme == "file") {
    serialized += "//";
    std::string path(rest);
    // parse_path removes the first character as the separator without looking at it, so without
    // the added slash "file:a" would lose its "a".
    if (!path.starts_with('/') && !path.starts_with('\\')) path.insert(0, "/");
    url.path = parse_path(path, true);
    serialized += url.path;
  } else if (!rest.empty() && rest.front() == '/') {
    // Without a host, a path that starts with an empty segment would read back as a host
    // ("foo://p"): the "/." in front keeps it a path, as the URL standard's serialiser does.
    url.path = parse_path(rest, false);
    if (url.path.starts_with("//")) serialized += "/.";
    serialized += url.path;
  } else {
    // What remains is an opaque path, as in "mailto:a@b": it is not split into segments, and dots
    // in it mean nothing.
    append_encoded(url.path, rest, EncodeSet::C0Control);
    serialized += url.path;
  }

  if (query) {
    serialized += '?';
    append_encoded(serialized, *query, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
  }
  if (fragment) {
    serialized += '#';
    append_encoded(serialized, *fragment, EncodeSet::Fragment);
  }
  url.href = std::move(serialized);
  return url;
}

}  // namespace quelm::url

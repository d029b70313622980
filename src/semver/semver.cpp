/*
 * Turns version text into a SemanticVersion and back, and puts two versions in order. Parsing cuts
 * from the right: the part after the first "+" goes first, then the part after the first "-" of
 * what remains, and the rest must be three dotted numbers. Bad text comes back as a failure that
 * names the part at fault. Ordering walks the same parts from the most significant to the least
 * and stops at the first difference.
 */
#include "semver/semver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace quelm::semver {
namespace {

// False for empty text, so a caller may read the first character once this holds.
bool is_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// The digit check comes first because from_chars would accept "1x" by stopping at the x. After it,
// overflow is the one way left to fail: 18446744073709551615 passes, and one more is "too large".
Result<std::uint64_t> parse_number(std::string_view text, std::string_view what) {
  if (!is_digits(text)) return failure(fmt::format("invalid {} number: `{}`", what, text));
  if (text.size() > 1 && text[0] == '0') {
    return failure(fmt::format("invalid leading zero in {} number: `{}`", what, text));
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) {
    return failure(fmt::format("{} number too large: `{}`", what, text));
  }
  return value;
}

Result<std::vector<std::string>> parse_identifiers(std::string_view text, std::string_view what,
                                                   bool numeric_without_leading_zero) {
  std::vector<std::string> identifiers;
  for (;;) {
    const auto dot = text.find('.');
    // When no dot is left, substr(0, npos) takes the whole remainder. An empty piece, as in "a..b"
    // or "a.", fails the identifier check.
    const std::string_view identifier = text.substr(0, dot);
    if (!is_identifier(identifier)) {
      return failure(fmt::format("invalid {} identifier: `{}`", what, identifier));
    }
    // With the flag set "01" is refused, while "0" and "01a" pass. Build metadata is parsed with
    // it off, so "007" is kept as written.
    if (numeric_without_leading_zero && is_digits(identifier) && identifier.size() > 1 &&
        identifier[0] == '0') {
      return failure(fmt::format("invalid leading zero in {} identifier: `{}`", what, identifier));
    }
    identifiers.emplace_back(identifier);
    if (dot == std::string_view::npos) return identifiers;
    text.remove_prefix(dot + 1);
  }
}

// Needs at least one digit. Text of zeros alone keeps its last one: "000" gives "0", and "0070"
// gives "70".
std::string_view without_leading_zeros(std::string_view digits) {
  const auto first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? digits.substr(digits.size() - 1) : digits.substr(first);
}

// Identifiers of digits only compare numerically and rank below alphanumeric ones; a longer list
// ranks above its own prefix.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    const bool a_numeric = is_digits(a[i]);
    const bool b_numeric = is_digits(b[i]);
    std::strong_ordering order = std::strong_ordering::equal;
    if (a_numeric && b_numeric) {
      // Compared as numbers of any size: without leading zeros the longer one is the larger.
      const std::string_view a_value = without_leading_zeros(a[i]);
      const std::string_view b_value = without_leading_zeros(b[i]);
      order = a_value.size() <=> b_value.size();
      // At equal length the order as text is the order as numbers, "12" below "19". The length had
      // to decide first, since as text "9" would rank above "10".
      if (order == 0) order = a_value.compare(b_value) <=> 0;
      // Build metadata may spell one number with different leading zeros ("7" and "007"). Such
      // identifiers are still different, so the longer spelling ranks above: the ordering then
      // agrees with ==, which a strong ordering promises.
      if (order == 0) order = a[i].size() <=> b[i].size();
    } else if (a_numeric != b_numeric) {
      order = a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      order = a[i].compare(b[i]) <=> 0;
    }
    if (order != 0) return order;
  }
  return a.size() <=> b.size();
}

}  // namespace

std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto order = a.major <=> b.major; order != 0) return order;
  if (auto order = a.minor <=> b.minor; order != 0) return order;
  if (auto order = a.patch <=> b.patch; order != 0) return order;
  // A release ranks above its own pre-releases: 1.0.0 is above 1.0.0-rc.1. This can't be left to
  // compare_identifiers, which would rank the empty list below as a prefix.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto order = compare_identifiers(a.pre_release, b.pre_release); order != 0) return order;
  // The reverse of the pre-release rule: 1.0.0 is below 1.0.0+1.
  if (a.build.empty() != b.build.empty()) {
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return compare_identifiers(a.build, b.build);
}

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  std::string_view rest = text;
  // The "+" is cut before any "-" is looked for, because build metadata may hold hyphens: in
  // "1.0.0+a-b" there is no pre-release. A second "+" stays in the build text and fails the
  // identifier check.
  const auto plus = rest.find('+');
  if (plus != std::string_view::npos) {
    auto build = parse_identifiers(rest.substr(plus + 1), "build metadata", false);
    if (!build) return failure(build.error());
    version.build = std::move(*build);
    rest = rest.substr(0, plus);
  }
  const auto dash = rest.find('-');
  if (dash != std::string_view::npos) {
    auto pre_release = parse_identifiers(rest.substr(dash + 1), "pre-release", true);
    if (!pre_release) return failure(pre_release.error());
    version.pre_release = std::move(*pre_release);
    rest = rest.substr(0, dash);
  }
  std::uint64_t* const parts[] = {&version.major, &version.minor, &version.patch};
  constexpr std::string_view kNames[] = {"major", "minor", "patch"};
  for (int i = 0; i < 3; ++i) {
    const auto dot = i < 2 ? rest.find('.') : std::string_view::npos;
    if (i < 2 && dot == std::string_view::npos) {
      return failure(
          fmt::format("invalid semantic version `{}`: expected major.minor.patch", text));
    }
    auto number = parse_number(rest.substr(0, dot), kNames[i]);
    if (!number) return failure(number.error());
    *parts[i] = *number;
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  }
  return version;
}

// Gives back exactly the text that was parsed, since leading zeros are either refused or kept
// inside the identifiers.
std::string to_string(const SemanticVersion& version) {
  std::string text = fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
  if (!version.pre_release.empty()) {
    text += fmt::format("-{}", fmt::join(version.pre_release, "."));
  }
  if (!version.build.empty()) text += fmt::format("+{}", fmt::join(version.build, "."));
  return text;
}

}  // namespace quelm::semver

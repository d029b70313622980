/*
 * Checks minisign signatures over a package of random bytes, both in one call and through a check
 * that takes the data in parts, and compares each refusal with its exact text. The suite makes two
 * keys and three signatures once, and the tests share them through static pointers that they only
 * read. To make malformed input, a test undoes the outer base64 of a signature or key, splits the
 * text into lines, changes one, then joins and encodes again. One separate group needs no keys and
 * covers reading a named field from a trusted comment.
 */
#include "updater/minisign.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cli_peers.hpp"
#include "updater/base64.hpp"

namespace quelm::updater {
namespace {

constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
constexpr std::string_view kVerificationFailed = "The signature verification failed";
constexpr std::string_view kDifferentKey =
    "The signature was created with a different key than the one provided";
constexpr std::string_view kUnsupported =
    "This signature algorithm is not supported by this implementation";

// A small decoder kept apart from the product's own. Each character adds six bits, and a byte is
// taken off the top whenever eight are waiting: for `c2ln`, 28 and 54 give 1846 with 12 bits, and
// 1846 >> 4 is 115, an `s`, with 4 bits left. Old bits shifted out of the 32 are already used. It
// does not check its input, so it is meant for valid base64 only.
std::string decoded(std::string_view base64) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : base64) {
    if (c == '=') break;
    const std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    bits = (bits << 6) | static_cast<std::uint32_t>(alphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

// A newline at the very end adds no empty line, so `a\nb\n` and `a\nb` both give two lines.
// Without a final newline, the length passed to `substr` is huge and is cut to what remains.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

// The last line gets a line end too, so `joined(lines_of(text))` restores a text that ends with a
// newline.
std::string joined(const std::vector<std::string>& lines, std::string_view line_end = "\n") {
  std::string text;
  for (const std::string& line : lines) text += line + std::string(line_end);
  return text;
}

// Keys and signatures made once with the minisign command for every test here.
class MinisignTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The fixed seed gives the same package bytes on
  // each run, and the 65536 bytes matter: a case below expects an error that names 65535, one
  // less.
  static void SetUpTestSuite() {
    folder_ = new testing::TemporaryFolder();
    std::mt19937 random(7);
    package_ = new std::string(64 * 1024, '\0');
    for (char& c : *package_) c = static_cast<char>(random());
    const auto file = folder_->path() / "package.exe";
    testing::write_file(file, *package_);
    const auto key = testing::make_signing_key(folder_->path(), "key");
    const auto other_key = testing::make_signing_key(folder_->path(), "other");
    public_key_ = new std::string(key.public_key_base64());
    signature_ = new std::string(testing::sign_file(key, file));
    // The same key and file as above, signed in the older form, in which the signature covers the
    // data itself instead of its hash.
    legacy_signature_ =
        new std::string(testing::sign_file(key, file, testing::SignatureFormat::Legacy));
    other_signature_ = new std::string(testing::sign_file(other_key, file));
  }

  static void TearDownTestSuite() {
    // The strings are copies of their own, so they do not depend on the folder that is deleted
    // first.
    delete folder_;
    delete package_;
    delete public_key_;
    delete signature_;
    delete legacy_signature_;
    delete other_signature_;
  }

  // Both text arguments are the base64 of a whole minisign file, comments included, not the file's
  // plain text. The span only points at `data`, which has to live until the call returns.
  static Result<void> verify(std::string_view data, std::string_view public_key,
                             std::string_view signature) {
    return verify_minisign_signature(
        std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), public_key,
        signature);
  }

  // Null until the suite's setup has run, so only tests of this fixture may dereference these. A
  // test that wants different data changes a copy.
  static inline testing::TemporaryFolder* folder_ = nullptr;
  static inline std::string* package_ = nullptr;
  static inline std::string* public_key_ = nullptr;
  static inline std::string* signature_ = nullptr;
  static inline std::string* legacy_signature_ = nullptr;
  static inline std::string* other_signature_ = nullptr;
};

TEST_F(MinisignTest, AcceptsPrehashedAndLegacySignatures) {
  auto prehashed = verify(*package_, *public_key_, *signature_);
  EXPECT_TRUE(prehashed) << prehashed.error();
  auto legacy = verify(*package_, *public_key_, *legacy_signature_);
  EXPECT_TRUE(legacy) << legacy.error();
  // Files written with CRLF line ends read the same.
  const std::string crlf_signature = encode_base64(joined(lines_of(decoded(*signature_)), "\r\n"));
  auto crlf = verify(*package_, *public_key_, crlf_signature);
  EXPECT_TRUE(crlf) << crlf.error();
}

TEST_F(MinisignTest, RefusesChangedDataAndOtherKeys) {
  // One flipped bit in the first, middle or last byte must each be noticed, in both signature
  // forms.
  for (std::size_t position : {std::size_t{0}, package_->size() / 2, package_->size() - 1}) {
    SCOPED_TRACE(position);
    std::string changed = *package_;
    changed[position] = static_cast<char>(changed[position] ^ 0x01);
    for (const std::string* signature : {signature_, legacy_signature_}) {
      auto result = verify(changed, *public_key_, *signature);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), kVerificationFailed);
    }
  }
  auto truncated = verify(std::string_view(*package_).substr(1), *public_key_, *signature_);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error(), kVerificationFailed);

  // The signature itself is good, but it names another key. The error must say so rather than
  // report a failed verification.
  auto other = verify(*package_, *public_key_, *other_signature_);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), kDifferentKey);
}

// The check that a download feeds part by part agrees with the check over the whole data,
// wherever the parts are cut, and a legacy signature's data stops at its limit.
TEST_F(MinisignTest, ChecksDataThatArrivesInParts) {
  struct Case {
    std::string_view name;
    const std::string* signature;
    std::size_t part_size;
    bool changed;
    std::uint64_t legacy_limit;
    std::string_view error;  // empty: verified
  };
  const std::size_t size = package_->size();
  // 65536 bytes in parts of 4093 make 16 full parts and one of 48, so the cuts fall at uneven
  // places. The limit applies to legacy signatures alone: half the size does not stop a prehashed
  // one, while size - 1 refuses a legacy one over a single byte.
  const Case cases[] = {
      {"prehashed, one part", signature_, size, false, size, ""},
      {"prehashed, odd parts", signature_, 4093, false, size, ""},
      {"prehashed, byte by byte", signature_, 1, false, size, ""},
      {"prehashed, changed", signature_, 4093, true, size, kVerificationFailed},
      {"prehashed, past the legacy limit", signature_, 4093, false, size / 2, ""},
      {"legacy, odd parts", legacy_signature_, 4093, false, size, ""},
      {"legacy, changed", legacy_signature_, 4093, true, size, kVerificationFailed},
      {"legacy, past its limit", legacy_signature_, 4093, false, size - 1,
       "The package is larger than 65535 bytes, the most that a legacy signature is checked for; "
       "sign it with a prehashed signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = *package_;
    if (c.changed) data[size / 3] = static_cast<char>(data[size / 3] ^ 0x01);
    auto check = SignatureCheck::open(*public_key_, *c.signature, c.legacy_limit);
    ASSERT_TRUE(check) << check.error();
    // Starts as a success, which lets the loop begin; the first refused part ends it, and `finish`
    // is then skipped so that its result cannot replace the error. The table does not say whether
    // `update` or `finish` must report a fault.
    Result<void> result;
    for (std::size_t at = 0; at < size && result; at += c.part_size) {
      const std::string_view part = std::string_view(data).substr(at, c.part_size);
      result =
          check->update(std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()));
    }
    if (result) result = check->finish();
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
    // Expected for the failed cases as well: the comment can be read whatever the outcome, so
    // reading it proves nothing about the data.
    EXPECT_EQ(check->trusted_comment(), testing::kTestTrustedComment);
  }
  // The announced length is refused before anything arrives, for a legacy signature only.
  auto legacy = SignatureCheck::open(*public_key_, *legacy_signature_);
  ASSERT_TRUE(legacy);
  // The limit is inclusive: exactly that many bytes are admitted and one more is refused. A
  // prehashed signature admits 10 GiB.
  EXPECT_TRUE(legacy->admit_length(kLegacySignatureLimit));
  EXPECT_FALSE(legacy->admit_length(kLegacySignatureLimit + 1));
  auto prehashed = SignatureCheck::open(*public_key_, *signature_);
  ASSERT_TRUE(prehashed);
  EXPECT_TRUE(prehashed->admit_length(std::uint64_t{10} << 30));
  // Opening fails as verifying does, for the same faults.
  auto other = SignatureCheck::open(*public_key_, *other_signature_);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), kDifferentKey);
}

TEST(TrustedCommentField, IsReadFromTabSeparatedFields) {
  struct Case {
    std::string_view comment;
    std::string_view name;
    std::optional<std::string_view> value;
  };
  // A field counts only if the name starts it and a colon follows at once, which rules out
  // `myversion:`, `versions:` and a `version:` inside the `file` field. The first of two equal
  // names wins. A field with nothing after the colon gives an empty value, not a missing one.
  const Case cases[] = {
      {"timestamp:1700000000\tfile:quelm-voraridaru-1.0.3-setup.exe\tversion:1.0.3", "version",
       "1.0.3"},
      {"version:1.0.3", "version", "1.0.3"},
      {"version:", "version", ""},
      {"timestamp:1\tversion:1.0.2\tversion:1.0.3", "version", "1.0.2"},
      {"QUELM test package", "version", std::nullopt},
      {"file:version:1.0.3", "version", std::nullopt},
      {"myversion:1.0.3\tversions:2", "version", std::nullopt},
      {"", "version", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    EXPECT_EQ(trusted_comment_field(c.comment, c.name), c.value);
  }
}

TEST_F(MinisignTest, NamesEachFaultOfAMalformedSignatureFile) {
  const std::vector<std::string> lines = lines_of(decoded(*signature_));
  ASSERT_EQ(lines.size(), 4u);
  // The decoded line holds 2 bytes of algorithm, 8 of key identifier and 64 of signature, 74 in
  // all. The offsets used below rest on this layout.
  const std::string signature_line = decoded(lines[1]);
  const std::string global_signature = decoded(lines[3]);
  ASSERT_EQ(signature_line.size(), 74u);
  ASSERT_EQ(global_signature.size(), 64u);

  // Works on a copy, so each case differs from the good file in exactly one line.
  const auto with_line = [&lines](std::size_t index, std::string line) {
    std::vector<std::string> changed = lines;
    changed[index] = std::move(line);
    return encode_base64(joined(changed));
  };
  const auto flipped = [](std::string bytes, std::size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
  };
  struct Case {
    std::string_view name;
    std::string signature;
    std::string_view text;
  };
  // Offset 2 is the first byte of the key identifier and offset 40 lies within the signature,
  // hence the different errors. `Ed` marks the legacy form, so a prehashed signature under that
  // mark is checked against the raw data and fails. `substr(17)` drops the prefix `trusted
  // comment: `. Changing the rest of that line also fails, though the package's signature still
  // holds, because the global signature covers the comment.
  const Case cases[] = {
      {"three lines", encode_base64(joined({lines[0], lines[1], lines[2]})), kInvalidEncoding},
      {"one line", encode_base64(lines[0]), kInvalidEncoding},
      {"empty file", "", kInvalidEncoding},
      {"signature line not base64", with_line(1, "not base64!"), kInvalidEncoding},
      {"signature line too short", with_line(1, encode_base64(signature_line.substr(0, 73))),
       kInvalidEncoding},
      {"signature line too long", with_line(1, encode_base64(signature_line + "x")),
       kInvalidEncoding},
      {"trusted comment without its prefix",
       with_line(2, "untrusted comment: " + lines[2].substr(17)), kInvalidEncoding},
      {"global signature too short", with_line(3, encode_base64(global_signature.substr(1))),
       kInvalidEncoding},
      {"other algorithm", with_line(1, encode_base64("EX" + signature_line.substr(2))),
       kUnsupported},
      {"other key identifier", with_line(1, encode_base64(flipped(signature_line, 2))),
       kDifferentKey},
      {"signature bytes changed", with_line(1, encode_base64(flipped(signature_line, 40))),
       kVerificationFailed},
      {"prehashed marked as legacy", with_line(1, encode_base64("Ed" + signature_line.substr(2))),
       kVerificationFailed},
      {"trusted comment changed", with_line(2, lines[2] + "!"), kVerificationFailed},
      {"global signature changed", with_line(3, encode_base64(flipped(global_signature, 9))),
       kVerificationFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = verify(*package_, *public_key_, c.signature);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.text);
  }
}

TEST_F(MinisignTest, NamesEachFaultOfAMalformedPublicKey) {
  const std::vector<std::string> lines = lines_of(decoded(*public_key_));
  ASSERT_EQ(lines.size(), 2u);
  // 2 bytes of algorithm, 8 of key identifier and 32 of key.
  const std::string key_line = decoded(lines[1]);
  ASSERT_EQ(key_line.size(), 42u);
  struct Case {
    std::string_view name;
    std::string public_key;
    std::string_view text;
  };
  // Dropping the first byte also shifts the algorithm, yet the encoding error is expected, so the
  // length has to be judged first. `RW` consists of valid base64 characters, but lengthens the
  // line from 56 to 58, which is no multiple of four. `ED` is a mark for signatures only; on a key
  // it is unsupported.
  const Case cases[] = {
      {"comment only", encode_base64(lines[0] + "\n"), kInvalidEncoding},
      {"key line too short", encode_base64(joined({lines[0], encode_base64(key_line.substr(1))})),
       kInvalidEncoding},
      {"key line not base64", encode_base64(joined({lines[0], "RW" + lines[1]})), kInvalidEncoding},
      {"other algorithm",
       encode_base64(joined({lines[0], encode_base64("ED" + key_line.substr(2))})), kUnsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = verify(*package_, c.public_key, *signature_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.text);
  }
}

TEST_F(MinisignTest, ReportsValuesThatAreNotBase64OfText) {
  // Here the outer base64 is at fault, not the file inside it, so the error differs from the
  // encoding one above. The decoder is strict: one space in the middle or a newline at the end is
  // enough for a refusal.
  for (const auto& [public_key, signature] :
       {std::pair<std::string, std::string>{"not base64", *signature_},
        {*public_key_, "c2ln bmF0dXJl"},
        {*public_key_, *signature_ + "\n"}}) {
    SCOPED_TRACE(public_key + " / " + signature);
    auto result = verify(*package_, public_key, signature);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("base64"), std::string::npos) << result.error();
  }

  // Valid base64 whose bytes are not UTF-8, since 0xff and 0xfe never occur in it. The error must
  // quote the value as given, and the same wording is expected whether it was passed as the key or
  // as the signature.
  const std::string not_text = encode_base64("untrusted comment: \xff\xfe\n");
  for (const auto& [public_key, signature] :
       {std::pair<std::string, std::string>{not_text, *signature_}, {*public_key_, not_text}}) {
    auto result = verify(*package_, public_key, signature);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("`" + not_text + "`"), std::string::npos) << result.error();
    EXPECT_NE(result.error().find("cannot be decoded as base64"), std::string::npos);
    EXPECT_NE(result.error().find("content of the signature file"), std::string::npos);
  }
}

}  // namespace
}  // namespace quelm::updater

/*
 * Feeds JSON documents to the manifest decoder and compares the version, notes, date and packages
 * it returns, or the exact text of its refusal. A manifest holds its packages either as a map from
 * platform key to entry or as one entry for the whole document, and the decoding tests tell the
 * two apart through the variant in `packages`. The last test builds manifests directly and checks
 * how an ordered list of candidate keys picks an entry. The tests share no state, so they can run
 * in any order.
 */
#include "updater/manifest.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace quelm::updater {
namespace {

// The parse throws on text that is not JSON, so each document passed here must be well formed, and
// a refusal then comes from the manifest decoder itself.
Result<UpdateManifest> decode(std::string_view json) {
  return decode_update_manifest(nlohmann::json::parse(json));
}

TEST(ManifestTest, DecodesBothForms) {
  // Once `platforms` is an object, the top-level `url` and `signature` are not looked at: a
  // signature of 7 would otherwise be refused as the wrong type. Unknown members such as `extra`
  // are passed over as well.
  auto platforms = decode(R"({
      "version": "1.0.3", "notes": "Fixes", "pub_date": "2024-05-01T10:00:00Z",
      "url": "ignored", "signature": 7,
      "platforms": {
        "windows-x86_64": {"url": "https://u.example/a.exe", "signature": "c2ln", "extra": 1},
        "linux-x86_64": {"url": "https://u.example/a.AppImage", "signature": "c2lnMg=="}
      }})");
  ASSERT_TRUE(platforms) << platforms.error();
  EXPECT_EQ(to_string(platforms->version), "1.0.3");
  EXPECT_EQ(platforms->notes, "Fixes");
  EXPECT_EQ(platforms->pub_date, "2024-05-01T10:00:00Z");
  const auto* entries = std::get_if<PlatformEntries>(&platforms->packages);
  ASSERT_NE(entries, nullptr);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ(entries->at("windows-x86_64").url, "https://u.example/a.exe");
  EXPECT_EQ(entries->at("windows-x86_64").signature, "c2ln");

  // A null `platforms` counts as absent, so the single-package form applies, and null `notes` and
  // `pub_date` come out as empty optionals. The version is taken from `name` here, without its
  // leading v.
  auto single = decode(R"({"name": "v1.0.3", "notes": null, "pub_date": null, "platforms": null,
                           "url": "https://u.example/a.exe", "signature": "c2ln"})");
  ASSERT_TRUE(single) << single.error();
  EXPECT_EQ(to_string(single->version), "1.0.3");
  EXPECT_FALSE(single->notes);
  EXPECT_FALSE(single->pub_date);
  const auto* entry = std::get_if<PlatformEntry>(&single->packages);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->url, "https://u.example/a.exe");
  EXPECT_EQ(entry->signature, "c2ln");
}

TEST(ManifestTest, KeepsThePackageAddressAsTheUrlParserWritesIt) {
  // Each pair is the address as written and as it is kept. In the second, scheme and host become
  // lower case, the default port 443 goes, and `/a/./b/../Setup.exe` resolves to `/a/Setup.exe`.
  // Others turn backslashes into slashes, escape spaces and quotes, drop outer blanks and inner
  // tabs, and supply missing slashes after the scheme.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://u.example/a.exe", "https://u.example/a.exe"},
      {"HTTPS://U.Example:443/a/./b/../Setup.exe", "https://u.example/a/Setup.exe"},
      {"https://u.example\\dir\\quelm setup.exe", "https://u.example/dir/quelm%20setup.exe"},
      {" https://u.ex\tample/a.exe?x=\"y\"#f\n", "https://u.example/a.exe?x=%22y%22#f"},
      {"https:u.example/a.exe", "https://u.example/a.exe"},
  };
  for (const auto& [written, normalised] : cases) {
    SCOPED_TRACE(written);
    nlohmann::json document = {{"version", "1.0.3"}, {"url", written}, {"signature", "c2ln"}};
    auto single = decode_update_manifest(document);
    ASSERT_TRUE(single) << single.error();
    EXPECT_EQ(std::get<PlatformEntry>(single->packages).url, normalised);

    // The same address goes through the platform map too, since both forms must normalise alike.
    // The doubled braces around `linux` matter: with one pair fewer, the JSON library would build
    // an array of two values instead of an object with one member.
    document = {{"version", "1.0.3"},
                {"platforms", {{"linux", {{"url", written}, {"signature", "c2ln"}}}}}};
    auto platforms = decode_update_manifest(document);
    ASSERT_TRUE(platforms) << platforms.error();
    EXPECT_EQ(std::get<PlatformEntries>(platforms->packages).at("linux").url, normalised);
  }
}

TEST(ManifestTest, ReadsTheVersion) {
  // All leading v's are dropped, while the pre-release and build parts stay. `name` is read only
  // when `version` is missing or null, so in the last case a name that is no version does no harm.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"version": "1.0.3"})", "1.0.3"},
      {R"({"version": "vvv1.0.3-beta.1+7"})", "1.0.3-beta.1+7"},
      {R"({"name": "2.0.0"})", "2.0.0"},
      {R"({"version": null, "name": "2.0.0"})", "2.0.0"},
      {R"({"version": "1.0.4", "name": "QUELM Voraridaru"})", "1.0.4"},
  };
  for (const auto& [head, version] : cases) {
    SCOPED_TRACE(head);
    nlohmann::json document = nlohmann::json::parse(head);
    // The url and signature are the same valid ones each time, which leaves the version fields as
    // the only difference between cases.
    document["url"] = "https://u.example/a.exe";
    document["signature"] = "c2ln";
    auto manifest = decode_update_manifest(document);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(to_string(manifest->version), version);
  }
}

TEST(ManifestTest, RefusesManifestsWithTheirTexts) {
  // Over a million digits in one version component, far beyond what an integer type holds; it must
  // end in an ordinary error.
  const std::string huge_version = "1.0." + std::string(1 << 20, '9');
  struct Case {
    // Owns its text because the last case is put together from temporary strings, which a view
    // would outlive.
    std::string json;
    std::string_view text;  // the whole text, or a prefix when it ends with "..."
  };
  // A null `url` is reported like a missing one, with a text of its own at the top level; inside
  // `platforms`, the text starts with the platform's key. The date is checked against the
  // calendar, so 30 February is refused even though the platform map is empty. An empty array for
  // `platforms` is a type error, unlike null.
  const Case cases[] = {
      {R"({"version": "1.0.3", "signature": "c2ln"})",
       "the `url` field was not set on the updater response"},
      {R"({"version": "1.0.3", "url": null, "signature": "c2ln"})",
       "the `url` field was not set on the updater response"},
      {R"({"version": "1.0.3", "url": "https://u.example/a.exe"})",
       "the `signature` field was not set on the updater response"},
      {R"({"version": "1.0.3", "pub_date": "yesterday", "url": "https://u/", "signature": "s"})",
       "invalid value for `pub_date`: ..."},
      {R"({"version": "1.0.3", "pub_date": "2024-02-30T00:00:00Z", "platforms": {}})",
       "invalid value for `pub_date`: ..."},
      {R"({"url": "https://u/", "signature": "s"})", "missing field `version`"},
      {R"({"version": "1.0", "url": "https://u/", "signature": "s"})", "..."},
      {R"({"version": "v", "url": "https://u/", "signature": "s"})", "..."},
      {R"({"version": 103, "url": "https://u/", "signature": "s"})", "invalid type: ..."},
      {R"({"version": "1.0.3", "notes": 5, "url": "https://u/", "signature": "s"})",
       "invalid type: ..."},
      {R"({"version": "1.0.3", "url": "a.exe", "signature": "s"})", "invalid value for `url`: ..."},
      {R"({"version": "1.0.3", "url": "https://u/", "signature": ["s"]})", "invalid type: ..."},
      {R"({"version": "1.0.3", "platforms": []})", "invalid type: ..."},
      {R"({"version": "1.0.3", "platforms": {"windows-x86_64": {"url": "https://u/"}}})",
       "platform `windows-x86_64`: missing field `signature`"},
      {R"({"version": "1.0.3", "platforms": {"linux": {"url": "x", "signature": "s"}}})",
       "platform `linux`: invalid value for `url`: ..."},
      {R"({"version": "1.0.3", "platforms": {"linux": "https://u/"}})", "platform `linux`: ..."},
      {R"(["1.0.3"])", "invalid type: ..."},
      {R"("1.0.3")", "invalid type: ..."},
      {R"({"version": ")" + huge_version + R"(", "url": "https://u/", "signature": "s"})", "..."},
  };
  for (const Case& c : cases) {
    // Cut to 200 characters so that a failure in the huge version case does not print a megabyte
    // of nines.
    SCOPED_TRACE(c.json.substr(0, 200));
    auto manifest = decode(c.json);
    ASSERT_FALSE(manifest);
    // Taking off the three dots leaves the prefix: `invalid type: ...` has 17 characters, so the
    // error must start with the first 14 and be longer than that. A bare `...` leaves an empty
    // prefix and so only asks for some text.
    if (c.text.ends_with("...")) {
      EXPECT_TRUE(manifest.error().starts_with(c.text.substr(0, c.text.size() - 3)))
          << manifest.error();
      EXPECT_GT(manifest.error().size(), c.text.size() - 3);
    } else {
      EXPECT_EQ(manifest.error(), c.text);
    }
  }
}

TEST(ManifestTest, CarriesHugeStringsAndDeepDocumentsWithoutTrouble) {
  nlohmann::json document = {{"version", "1.0.3"},
                             {"notes", std::string(8 << 20, 'n')},
                             {"url", "https://u.example/a.exe"},
                             {"signature", std::string(1 << 20, 's')}};
  auto manifest = decode_update_manifest(document);
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->notes->size(), std::size_t{8 << 20});

  // The outermost value is an array, which is enough for a refusal. The 100000 levels are there to
  // show that refusing, and building the error, copes with such depth.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(decode_update_manifest(nlohmann::json::parse(deep)));
}

TEST(ManifestTest, PicksTheFirstCandidateKeyPresent) {
  // The key with the installer kind comes first and the plain key is the fallback; without a kind,
  // only the plain key is left.
  EXPECT_EQ(platform_key_candidates("windows", "x86_64", "nsis"),
            (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
  EXPECT_EQ(platform_key_candidates("windows", "x86_64", std::nullopt),
            (std::vector<std::string>{"windows-x86_64"}));

  const std::vector<std::string> candidates = {"windows-x86_64-nsis", "windows-x86_64"};
  const auto entry = [](std::string url) { return PlatformEntry{std::move(url), "c2ln"}; };
  // Sets only the packages, since the choice of an entry is what is tested here; the version keeps
  // its default.
  const auto manifest = [](std::variant<PlatformEntries, PlatformEntry> packages) {
    UpdateManifest manifest;
    manifest.packages = std::move(packages);
    return manifest;
  };
  struct Case {
    std::string_view name;
    UpdateManifest manifest;
    std::string_view url;  // empty: no entry
  };
  // The order of the candidates decides, so `nsis` wins when both keys are present. A single
  // package is returned whatever the candidates are. Keys must match exactly: the msi key and the
  // one with a capital W are both passed over.
  const Case cases[] = {
      {"plain key only", manifest(PlatformEntries{{"windows-x86_64", entry("plain")}}), "plain"},
      {"both keys",
       manifest(PlatformEntries{{"windows-x86_64", entry("plain")},
                                {"windows-x86_64-nsis", entry("nsis")}}),
       "nsis"},
      {"single package", manifest(entry("single")), "single"},
      {"other installer only",
       manifest(PlatformEntries{{"windows-x86_64-msi", entry("msi")},
                                {"Windows-x86_64", entry("case")}}),
       ""},
      {"no platforms", manifest(PlatformEntries{}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto chosen = choose_platform_entry(c.manifest, candidates);
    if (c.url.empty()) {
      ASSERT_FALSE(chosen);
      EXPECT_NE(chosen.error().find("windows-x86_64-nsis"), std::string::npos) << chosen.error();
      // The backquotes are needed: `windows-x86_64` is also the start of the longer key, so a bare
      // search would succeed even if the error named only that one.
      EXPECT_NE(chosen.error().find("`windows-x86_64`"), std::string::npos) << chosen.error();
      EXPECT_NE(chosen.error().find("`platforms`"), std::string::npos) << chosen.error();
    } else {
      ASSERT_TRUE(chosen) << chosen.error();
      EXPECT_EQ(chosen->url, c.url);
    }
  }
}

}  // namespace
}  // namespace quelm::updater

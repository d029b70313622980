/*
 * Pins the wording of the JSON field errors and the rule that a null member reads as an absent
 * one. The checks on members are a template, run once for each document type, so both types must
 * give the same values and the same error texts.
 */
#include "text/json_fields.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quelm::text {
namespace {

TEST(JsonFieldTexts, AreWordedAlikeForEveryReader) {
  EXPECT_EQ(invalid_type_text("integer `1`", "a boolean"),
            "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(invalid_value_text("integer `256`", "u8"), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(missing_field_text("version"), "missing field `version`");
  EXPECT_EQ(duplicate_field_text("data"), "duplicate field `data`");
  // Given a JSON value instead of a text, the message names only its kind, not its contents.
  EXPECT_EQ(invalid_type_text(nlohmann::json::array(), "a map"),
            "invalid type: array, expected a map");
}

template <typename Json>
void expect_null_counts_as_absent() {
  const auto document =
      Json::parse(R"({"notes": "n", "pub_date": null, "count": 3, "nested": {}})");
  EXPECT_EQ(present_member(document, "missing"), nullptr);
  EXPECT_EQ(present_member(document, "pub_date"), nullptr);
  ASSERT_NE(present_member(document, "count"), nullptr);
  EXPECT_EQ(*present_member(document, "count"), 3);
  // A document that is not an object has no members: the lookup gives null instead of throwing.
  EXPECT_EQ(present_member(Json::parse("[1]"), "count"), nullptr);

  // Three outcomes are kept apart: a string, success with an empty optional, and an error for a
  // value of another type.
  struct Case {
    std::string_view name;
    Result<std::optional<std::string>> value;
  };
  const Case cases[] = {
      {"notes", std::optional<std::string>("n")},
      {"pub_date", std::optional<std::string>()},
      {"missing", std::optional<std::string>()},
      {"count", failure("invalid type: number, expected a string for `count`")},
      {"nested", failure("invalid type: object, expected a string for `nested`")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(optional_string_member(document, c.name), c.value);
  }
}

// Both document types of the program: nlohmann::json (manifests) and ordered_json (settings).
TEST(JsonMembers, NullCountsAsAbsent) {
  {
    // Both runs fail at the same lines of the template, so the trace tells which type was in use.
    SCOPED_TRACE("json");
    expect_null_counts_as_absent<nlohmann::json>();
  }
  {
    SCOPED_TRACE("ordered_json");
    expect_null_counts_as_absent<nlohmann::ordered_json>();
  }
}

}  // namespace
}  // namespace quelm::text

#pragma once

// The texts of a JSON value that does not fit the record it is read into, worded alike by every
// reader of the program: the print request's own decoder and the updater's readers of nlohmann
// documents. The `found` and `expected` parts are the reader's own descriptions.

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quelm::text {

// "invalid type: FOUND, expected EXPECTED"
std::string invalid_type_text(std::string_view found, std::string_view expected);
// "invalid value: FOUND, expected EXPECTED"
std::string invalid_value_text(std::string_view found, std::string_view expected);
// "missing field `NAME`"
std::string missing_field_text(std::string_view name);
// "duplicate field `NAME`"
std::string duplicate_field_text(std::string_view name);

// For nlohmann documents (any basic_json), which this header does not include.
template <typename Json>
concept JsonDocument = requires(const Json& value) {
  value.type_name();
  value.is_null();
};

// The member `name` of an object, or null when it is absent or given as null: an optional key
// written as null counts as absent.
template <JsonDocument Json>
const Json* present_member(const Json& object, std::string_view name) {
  const auto found = object.find(name);
  return found == object.end() || found->is_null() ? nullptr : &*found;
}

// "invalid type: <the value's JSON type>, expected EXPECTED"
template <JsonDocument Json>
std::string invalid_type_text(const Json& value, std::string_view expected) {
  return invalid_type_text(value.type_name(), expected);
}

// A string member: nothing when it is absent or null, "invalid type: ..., expected a string for
// `NAME`" when it is something else.
template <JsonDocument Json>
Result<std::optional<std::string>> optional_string_member(const Json& object,
                                                          std::string_view name) {
  const Json* value = present_member(object, name);
  if (value == nullptr) return std::optional<std::string>();
  if (!value->is_string()) {
    return failure(invalid_type_text(*value, "a string for `" + std::string(name) + "`"));
  }
  return std::optional<std::string>(value->template get<std::string>());
}

}  // namespace quelm::text

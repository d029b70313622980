/*
 * Builds each error sentence by appending the caller's parts to a fixed opening, without quoting
 * or escaping them; the header's template for JSON values ends in the first function here, with
 * the value's type name as `found`.
 */
#include "text/json_fields.hpp"

namespace quelm::text {

std::string invalid_type_text(std::string_view found, std::string_view expected) {
  std::string text = "invalid type: ";
  text.append(found).append(", expected ").append(expected);
  return text;
}

std::string invalid_value_text(std::string_view found, std::string_view expected) {
  std::string text = "invalid value: ";
  text.append(found).append(", expected ").append(expected);
  return text;
}

std::string missing_field_text(std::string_view name) {
  std::string text = "missing field `";
  text.append(name).append("`");
  return text;
}

std::string duplicate_field_text(std::string_view name) {
  std::string text = "duplicate field `";
  text.append(name).append("`");
  return text;
}

}  // namespace quelm::text

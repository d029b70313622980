/*
 * Joins the text and its line feed in one buffer, so that a single write call carries both.
 */
#include "platform/diagnostics.hpp"

#include <unistd.h>

#include <string>

namespace quelm::platform {

void write_diagnostic_line(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace quelm::platform

// The print request decoder on any body: it must return a request or a located failure, and a
// request that passes the checks must be a job the worker can run.
#include <algorithm>
#include <charconv>
#include <string>
#include <variant>

#include "check.hpp"
#include "print_server/request.hpp"

using quelm::fuzz::require;
namespace ps = quelm::print_server;

namespace {

// The failure text ends " at line L column C" with L no greater than the number of lines.
void check_located(std::string_view text, std::string_view error) {
  const auto at = error.rfind(" at line ");
  require(at != std::string_view::npos, "a failure names its line");
  const std::string_view position = error.substr(at + 9);
  std::size_t line = 0;
  std::size_t column = 0;
  const auto [after_line, line_error] =
      std::from_chars(position.data(), position.data() + position.size(), line);
  require(line_error == std::errc{}, "the line is a number");
  const std::string_view rest(after_line, position.data() + position.size() - after_line);
  require(rest.starts_with(" column "), "a failure names its column");
  const auto [end, column_error] =
      std::from_chars(rest.data() + 8, rest.data() + rest.size(), column);
  require(column_error == std::errc{} && end == rest.data() + rest.size(),
          "the column is a number and ends the text");
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  require(line >= 1 && line <= lines, "the line is one of the body's");
  require(column <= text.size(), "the column is within the body");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quelm::fuzz::as_text(data, size);
  auto decoded = ps::decode_print_request(text);
  if (!decoded) {
    check_located(text, decoded.error());
    return 0;
  }
  const bool usb = decoded->usb;
  auto job = ps::build_print_job(std::move(*decoded), "127.0.0.1");
  if (!job) return 0;
  require(!job->data.empty(), "a job has data");
  require(job->copies >= 1, "a job prints at least once");
  require(job->retries <= 5, "a job retries at most five times");
  if (usb) {
    require(job->copies == 1, "a spooler job prints once");
    const auto* target = std::get_if<ps::UsbTarget>(&job->target);
    require(target != nullptr && !target->printer_name.empty(), "a spooler job names a printer");
  } else {
    require(std::holds_alternative<ps::NetworkTarget>(job->target), "a network job");
  }
  return 0;
}

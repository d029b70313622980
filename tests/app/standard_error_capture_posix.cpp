/*
 * Points descriptor 2 at the file with dup2 and keeps a duplicate of the old one, which text() or
 * the destructor puts back.
 */
#include <fcntl.h>
#include <unistd.h>

#include "cli_peers.hpp"
#include "standard_error_capture.hpp"

namespace quelm::testing {

StandardErrorCapture::StandardErrorCapture(const std::filesystem::path& file) : file_(file) {
  saved_ = ::dup(STDERR_FILENO);
  const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(descriptor, STDERR_FILENO);
  ::close(descriptor);
  capturing_ = true;
}

StandardErrorCapture::~StandardErrorCapture() { restore(); }

std::string StandardErrorCapture::text() {
  // Restoring comes first, so later writes miss the file; the destructor's own restore() then
  // finds capturing_ false and does nothing.
  restore();
  return read_file(file_);
}

void StandardErrorCapture::restore() {
  if (!capturing_) return;
  ::dup2(static_cast<int>(saved_), STDERR_FILENO);
  ::close(static_cast<int>(saved_));
  capturing_ = false;
}

}  // namespace quelm::testing

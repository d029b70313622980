#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace quelm::testing {

// Sends what the process writes to its standard error into `file` while it lives, or until
// text() is called.
class StandardErrorCapture {
 public:
  explicit StandardErrorCapture(const std::filesystem::path& file);
  ~StandardErrorCapture();
  StandardErrorCapture(const StandardErrorCapture&) = delete;
  StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

  // Stops capturing and gives everything written so far.
  std::string text();

 private:
  void restore();
  std::filesystem::path file_;
  std::intptr_t saved_ = -1;  // the standard error as it was: a descriptor, or a Windows handle
  bool capturing_ = false;
};

}  // namespace quelm::testing

#pragma once

// A stand-in `powershell.exe`: a shell script placed first on PATH in a temporary folder, with
// TMPDIR pointed at a folder of the test's own. It records what it received and then does what
// the test asks.

#include <filesystem>
#include <string>
#include <vector>

namespace quelm::testing {

class StandInPowerShell {
 public:
  StandInPowerShell();
  ~StandInPowerShell();

  // Installs the stand-in; `behaviour` is shell script text run after the recording.
  void install(const std::string& behaviour);
  // Leaves no powershell.exe on PATH.
  void remove();

  // The arguments of the last call, as received.
  std::vector<std::string> arguments() const;
  // How many times the stand-in ran.
  int calls() const;
  // The bytes of the temporary file as the stand-in saw them, and its permission bits.
  std::string received_file() const;
  std::string received_mode() const;

  const std::filesystem::path& temporary_folder() const { return temporary_; }
  // The files left in the temporary folder.
  std::vector<std::string> leftovers() const;

 private:
  std::filesystem::path root_;
  std::filesystem::path bin_;
  std::filesystem::path temporary_;
  std::string saved_path_;
  std::string saved_tmpdir_;
  bool had_tmpdir_ = false;
};

// Open descriptors of this process.
int open_descriptor_count();
// True when this process has a child that ended and was never reaped.
bool has_unreaped_child();

}  // namespace quelm::testing

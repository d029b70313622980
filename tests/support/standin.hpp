#pragma once

// A stand-in `powershell.exe` placed first on PATH in a temporary folder, with the user's
// temporary folder (TMPDIR; TMP and TEMP on Windows) pointed at a folder of the test's own. It
// records what it received and then does what the test asks. On Linux it is a shell script; on
// Windows a small program of the tests' own, copied into place.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quelm::testing {

// What the stand-in does once it has recorded its call.
struct StandInBehaviour {
  std::string output;        // written to standard output, byte for byte
  std::string error_output;  // written to standard error
  int exit_code = 0;
  // Starts a child that holds the output pipe and sleeps for a minute, then sleeps as long itself:
  // a PowerShell that hangs, with a helper of its own.
  bool hang = false;
};

class StandInPowerShell {
 public:
  StandInPowerShell();
  ~StandInPowerShell();

  void install(const StandInBehaviour& behaviour);
  // Leaves no powershell.exe on PATH.
  void remove();

  // The arguments of the last call, as received.
  std::vector<std::string> arguments() const;
  // How many times the stand-in ran.
  int calls() const;
  // The bytes of the temporary file as the stand-in saw them.
  std::string received_file() const;
  // Its permission bits ("600"); nothing on Windows, where the file takes the permissions of the
  // user's own temporary folder.
  std::optional<std::string> received_mode() const;

  const std::filesystem::path& temporary_folder() const { return temporary_; }
  // The files left in the temporary folder.
  std::vector<std::string> leftovers() const;

 private:
  std::filesystem::path root_;
  std::filesystem::path bin_;
  std::filesystem::path temporary_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_environment_;
};

// Sets a variable of this process's environment, which children inherit.
void set_environment_variable(const std::string& name, const std::string& value);

// Handles (descriptors on Linux) that this process has open.
int open_handle_count();
// True when a child of this process is left over: a child that ended and was never reaped on
// Linux, a child still running on Windows.
bool has_leftover_child();

}  // namespace quelm::testing

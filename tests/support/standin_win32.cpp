/*
 * Puts a fake powershell.exe in front of the real one by changing this process's PATH, TMP and
 * TEMP, so that the code under test finds it and its temporary files land in a private folder. The
 * constructor saves the three variables before changing them, and install() then provides the
 * program and its orders. The destructor restores the variables and deletes the folder. The
 * environment belongs to the whole process, so two overlapping objects would disturb each other.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/win32/wide.hpp"
#include "standin.hpp"

namespace quelm::testing {
namespace {

using platform::win32::widen;

// A null value deletes the variable, so one that was unset before the test is unset again, not
// left empty.
void set_variable(const std::string& name, const std::optional<std::string>& value) {
  ::SetEnvironmentVariableW(widen(name).c_str(), value ? widen(*value).c_str() : nullptr);
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const char c : bytes) {
    // Without the cast, a byte such as 0xC3 could be negative as a char and index before the
    // table; as unsigned it gives 12 and 3, "c3".
    text += kDigits[static_cast<unsigned char>(c) >> 4];
    text += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return text;
}

}  // namespace

StandInPowerShell::StandInPowerShell() {
  std::random_device random;
  root_ = std::filesystem::temp_directory_path() /
          ("quelm-standin-" + std::to_string(random()) + std::to_string(::GetCurrentProcessId()));
  bin_ = root_ / "bin";
  temporary_ = root_ / "tmp";
  std::filesystem::create_directories(bin_);
  std::filesystem::create_directories(temporary_);
  // PATH must stay first: its saved value is read back below by index 0.
  for (const char* name : {"PATH", "TMP", "TEMP"}) {
    saved_environment_.emplace_back(name, platform::environment_variable(name));
  }
  const std::string path = saved_environment_[0].second.value_or("");
  set_variable("PATH", platform::path_to_utf8(bin_) + ";" + path);
  // GetTempPathW (and GetTempPath2W for a user's process) take TMP first, then TEMP.
  set_variable("TMP", platform::path_to_utf8(temporary_));
  set_variable("TEMP", platform::path_to_utf8(temporary_));
}

StandInPowerShell::~StandInPowerShell() {
  for (const auto& [name, value] : saved_environment_) set_variable(name, value);
  // The error code keeps a failed deletion from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

void StandInPowerShell::install(const StandInBehaviour& behaviour) {
  const std::filesystem::path program = bin_ / "powershell.exe";
  if (!std::filesystem::exists(program)) {
    std::filesystem::copy_file(platform::path_from_utf8(QUELM_STANDIN_PROGRAM), program);
  }
  std::ofstream out(root_ / "behaviour", std::ios::binary);
  out << behaviour.exit_code << "\n"
      << (behaviour.hang ? 1 : 0) << "\n"
      << hex(behaviour.output) << "\n"
      << hex(behaviour.error_output) << "\n";
}

void StandInPowerShell::remove() {
  std::filesystem::remove(bin_ / "powershell.exe");
  // The system's own powershell.exe (Wine's does nothing) must not be found in its place.
  set_variable("PATH", platform::path_to_utf8(bin_));
}

std::optional<std::string> StandInPowerShell::received_mode() const { return std::nullopt; }

void set_environment_variable(const std::string& name, const std::string& value) {
  set_variable(name, value);
}

int open_handle_count() {
  DWORD count = 0;
  ::GetProcessHandleCount(::GetCurrentProcess(), &count);
  return static_cast<int>(count);
}

bool has_leftover_child() {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is set beforehand.
  entry.dwSize = sizeof(entry);
  bool found = false;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more && !found;
       more = ::Process32NextW(snapshot, &entry)) {
    found = entry.th32ParentProcessID == ::GetCurrentProcessId();
  }
  ::CloseHandle(snapshot);
  return found;
}

}  // namespace quelm::testing

// The tests' stand-in for powershell.exe on Windows: it records its arguments, its call and the
// temporary data file, then behaves as the file "behaviour" in the folder above its own says
// (written by StandInPowerShell::install).
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/files.hpp"
#include "platform/win32/wide.hpp"

namespace {

namespace fs = std::filesystem;
using quelm::platform::win32::narrow;

std::string unhex(const std::string& text) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

void write_all(DWORD stream, const std::string& bytes) {
  DWORD written = 0;
  if (!bytes.empty()) {
    ::WriteFile(::GetStdHandle(stream), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                nullptr);
  }
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (count >= 2 && std::wstring_view(argv[1]) == L"--sleep") {
    ::Sleep(60000);
    return 0;
  }
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  const fs::path root = fs::path(self).parent_path().parent_path();

  {
    std::ofstream args(root / "args", std::ios::binary);
    for (int i = 1; i < count; ++i) args << narrow(argv[i]) << '\0';
    std::ofstream(root / "calls", std::ios::app) << "call\n";
  }
  wchar_t temporary[MAX_PATH + 2] = {};
  ::GetTempPathW(MAX_PATH + 2, temporary);
  for (const auto& entry : fs::directory_iterator(fs::path(temporary))) {
    const std::string name = quelm::platform::path_to_utf8(entry.path().filename());
    if (name.starts_with("quelm_raw_") && name.ends_with(".bin")) {
      ::CopyFileW(entry.path().c_str(), (root / "received").c_str(), FALSE);
    }
  }

  std::ifstream in(root / "behaviour");
  int exit_code = 0;
  int hang = 0;
  std::string output;
  std::string error_output;
  in >> exit_code >> hang;
  in.ignore();
  std::getline(in, output);
  std::getline(in, error_output);
  write_all(STD_OUTPUT_HANDLE, unhex(output));
  write_all(STD_ERROR_HANDLE, unhex(error_output));
  if (hang != 0) {
    // The helper inherits the output pipe, as a process that PowerShell started would.
    std::wstring command_line = L"\"" + std::wstring(self) + L"\" --sleep";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION information{};
    ::CreateProcessW(self, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                     &startup, &information);
    ::Sleep(60000);
  }
  return exit_code;
}

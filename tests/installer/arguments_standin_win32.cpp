// Stands in for the program in an installer built for tests: writes the arguments it was started
// with (as the C runtime would split them) as a JSON array of UTF-8 strings to the file named by
// QUELM_STANDIN_RECORD, then, when QUELM_STANDIN_LINGER_MS is set, keeps running that long.
#include <windows.h>
// windows.h first: shellapi.h relies on its types.
#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/win32/wide.hpp"

namespace {

std::wstring variable(const wchar_t* name) {
  std::wstring value(32768, L'\0');
  value.resize(::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size())));
  return value;
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  nlohmann::json record = nlohmann::json::array();
  for (int i = 1; i < count; ++i) record.push_back(quelm::platform::win32::narrow(arguments[i]));
  ::LocalFree(arguments);

  if (const std::wstring linger = variable(L"QUELM_STANDIN_LINGER_MS"); !linger.empty()) {
    ::Sleep(static_cast<DWORD>(std::stoul(linger)));
  }
  const std::wstring file = variable(L"QUELM_STANDIN_RECORD");
  if (file.empty()) return 2;
  std::ofstream(std::filesystem::path(file + L".tmp"), std::ios::binary) << record.dump();
  return ::MoveFileExW((file + L".tmp").c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}

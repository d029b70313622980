// The Windows program itself as it is shipped: what Windows shows of the executable, and a start
// as a user would start it on a system without a WebView2 runtime (Wine has none), where start-up
// ends with the fatal error before the print service or the update check has started.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h before windows.h, which wide.hpp includes.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32/spawn.hpp"
#include "platform/win32/wide.hpp"

namespace {

using quelm::platform::win32::UniqueHandle;
using quelm::platform::win32::widen;

// Whether something accepts connections on 127.0.0.1:`port` right now.
bool listening(std::uint16_t port) {
  const SOCKET probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (probe == INVALID_SOCKET) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(port);
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  const bool connected =
      ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::closesocket(probe);
  return connected;
}

TEST(StartupWithoutWebView2Runtime, EndsWithTheFatalErrorBeforeAnythingStarts) {
  WSADATA winsock{};
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &winsock), 0);
  ASSERT_FALSE(listening(3001)) << "something else holds the print service's port";

  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 1 << 16));
  UniqueHandle reader(read_end), writer(write_end);
  const std::wstring program = widen(QUELM_PROGRAM);
  std::wstring command_line;
  quelm::platform::win32::append_argument(command_line, program);
  auto spawned = quelm::platform::win32::spawn(
      {.application = program, .command_line = command_line, .standard_error = writer.get()});
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  ::ResumeThread(spawned->thread.get());
  writer.reset();  // the child holds the only writing end now

  // Until the program ends, the print service's port stays closed. Bounded: a program that never
  // ends fails the test instead of hanging it.
  bool ever_listening = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (::WaitForSingleObject(spawned->process.get(), 25) == WAIT_TIMEOUT) {
    ever_listening = ever_listening || listening(3001);
    if (std::chrono::steady_clock::now() > deadline) {
      ::TerminateProcess(spawned->process.get(), 1);
      FAIL() << "the program did not end within 90 seconds";
    }
  }
  DWORD status = 0;
  ASSERT_TRUE(::GetExitCodeProcess(spawned->process.get(), &status));

  std::string error_output;
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(reader.get(), buffer, sizeof(buffer), &got, nullptr) && got > 0) {
    error_output.append(buffer, got);
  }
  ::WSACleanup();

  EXPECT_EQ(status, 101u);
  EXPECT_FALSE(ever_listening);
  EXPECT_NE(
      error_output.find("Failed to setup app: no WebView2 runtime was found (install the Evergreen "
                        "WebView2 Runtime): "),
      std::string::npos)
      << error_output;
  EXPECT_NE(error_output.find("(0x80070002)"), std::string::npos) << error_output;
  EXPECT_EQ(error_output.find("[print_server]"), std::string::npos) << error_output;
  EXPECT_EQ(error_output.find("[updater]"), std::string::npos) << error_output;
}

// A text of the version information's first (US English, Unicode) string table.
std::wstring version_text(const std::vector<char>& info, const wchar_t* name) {
  const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  void* value = nullptr;
  UINT length = 0;
  if (!::VerQueryValueW(info.data(), key.c_str(), &value, &length) || length == 0) return {};
  return std::wstring(static_cast<const wchar_t*>(value), length - 1);
}

TEST(ShippedExecutable, CarriesItsVersionIconAndTheWebViewLoader) {
  const std::wstring program = widen(QUELM_PROGRAM);
  std::vector<char> info(::GetFileVersionInfoSizeW(program.c_str(), nullptr));
  ASSERT_FALSE(info.empty());
  ASSERT_TRUE(
      ::GetFileVersionInfoW(program.c_str(), 0, static_cast<DWORD>(info.size()), info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(0, 1));  // 1.0
  EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(0, 2));  // .2.0
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
  EXPECT_EQ(version_text(info, L"FileVersion"), L"1.0.2");
  EXPECT_EQ(version_text(info, L"ProductVersion"), L"1.0.2");
  EXPECT_EQ(version_text(info, L"ProductName"), L"QUELM Voraridaru");
  EXPECT_EQ(version_text(info, L"InternalName"), widen(QUELM_IDENTIFIER));

  const HMODULE image = ::LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(image, nullptr);
  EXPECT_NE(::FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14)), nullptr)  // icon
      << "no icon group";
  EXPECT_NE(::FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)), nullptr)
      << "no manifest";
  ::FreeLibrary(image);

  EXPECT_TRUE(
      std::filesystem::exists(std::filesystem::path(program).parent_path() / "WebView2Loader.dll"));
}

}  // namespace

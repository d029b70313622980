#pragma once

// Process creation for src/platform/win32/: the command line and the one place that calls
// CreateProcessW.

#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "platform/win32/wide.hpp"

namespace quelm::platform::win32 {

// One argument quoted so that the C runtime's parser (CommandLineToArgvW) gives it back unchanged:
// wrapped in double quotes when empty or when it holds a space, a tab, a line break or a double
// quote; inside, a double quote and the backslashes before it, or before the closing quote, are
// escaped with backslashes.
void append_argument(std::wstring& command_line, std::wstring_view argument);

// The full path of `program` found in the folders of the PATH variable, in order. The current
// folder and the program's own folder, which CreateProcessW would search first, are not searched:
// a file planted there must not be run in the place of a system program.
Result<std::wstring> find_on_path(std::wstring_view program);

struct SpawnRequest {
  std::wstring application;   // full path
  std::wstring command_line;  // with the program as its first argument
  DWORD flags = 0;
  HANDLE standard_input = nullptr;
  HANDLE standard_output = nullptr;
  HANDLE standard_error = nullptr;
};

struct Spawned {
  UniqueHandle process;
  UniqueHandle thread;
};

// Creates the process with its standard handles set, inheriting those and no other handle of
// this process (the print service's sockets above all). Null standard handles are not passed.
// The handles given need not be inheritable: inheritable duplicates are made for the call.
Result<Spawned> spawn(const SpawnRequest& request);

}  // namespace quelm::platform::win32

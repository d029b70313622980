/*
 * Builds Windows command lines, looks programs up on PATH and creates child processes. A caller
 * assembles the command line one argument at a time with append_argument, starting with the
 * program, and hands it to spawn together with a full application path, which find_on_path can
 * supply. spawn duplicates the requested standard handles as inheritable, names exactly those in
 * an attribute list and then creates the process. No state is kept between calls, and the
 * temporary duplicates close when spawn returns, on failure as well as on success.
 */
#include "platform/win32/spawn.hpp"

#include <memory>
#include <vector>

#include "platform/os_error.hpp"

namespace quelm::platform::win32 {

void append_argument(std::wstring& command_line, std::wstring_view argument) {
  if (!command_line.empty()) command_line.push_back(L' ');
  const bool quoted =
      argument.empty() || argument.find_first_of(L" \t\n\v\"") != std::wstring_view::npos;
  if (!quoted) {
    command_line.append(argument);
    return;
  }
  command_line.push_back(L'"');
  // Length of the current backslash run, held back because its escaping depends on what follows.
  // Before an ordinary character the run is written as it is; before a double quote, one backslash
  // becomes 1 * 2 + 1 = 3, so the parser reads a literal backslash and a literal quote.
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      command_line.append(backslashes * 2 + 1, L'\\');
    } else {
      command_line.append(backslashes, L'\\');
    }
    backslashes = 0;
    command_line.push_back(c);
  }
  // A run at the end meets the closing quote, so it is doubled: the one in "C:\my dir\" becomes
  // two, and the quote after it still closes the argument.
  command_line.append(backslashes * 2, L'\\');
  command_line.push_back(L'"');
}

Result<std::wstring> find_on_path(std::wstring_view program) {
  const DWORD path_length = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (path_length == 0) return failure(os_error_text(ERROR_FILE_NOT_FOUND));
  std::wstring path(path_length, L'\0');
  // The first call counted the terminating null, while this one returns the length without it, so
  // the resize drops the terminator.
  path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), path_length));

  const std::wstring name(program);
  std::size_t start = 0;
  // For "a;b" (size 3) start goes 0, 2, 4 and the loop ends. With a trailing semicolon, start
  // equals the size once, giving an empty entry that is skipped.
  while (start <= path.size()) {
    std::size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring folder = path.substr(start, end - start);
    start = end + 1;
    // A folder may be written in quotes, and an empty entry is no folder (it is not ".").
    if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"') {
      folder = folder.substr(1, folder.size() - 2);
    }
    if (folder.empty()) continue;
    if (folder.back() != L'\\' && folder.back() != L'/') folder.push_back(L'\\');
    const std::wstring candidate = folder + name;
    const DWORD attributes = ::GetFileAttributesW(candidate.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return candidate;
    }
  }
  return failure(os_error_text(ERROR_FILE_NOT_FOUND));
}

namespace {

// An inheritable duplicate of one of our handles, for one CreateProcessW call.
Result<UniqueHandle> inheritable_copy(HANDLE handle) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return failure(last_os_error_text());
  }
  return UniqueHandle(copy);
}

struct AttributeListDeleter {
  void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const {
    ::DeleteProcThreadAttributeList(list);
    ::operator delete(list);
  }
};

}  // namespace

Result<Spawned> spawn(const SpawnRequest& request) {
  // The handle list limits inheritance to exactly these handles, even while other threads of this
  // process create inheritable handles of their own or start processes at the same time.
  UniqueHandle copies[3];
  std::vector<HANDLE> inherited;
  const HANDLE wanted[3] = {request.standard_input, request.standard_output,
                            request.standard_error};
  for (int i = 0; i < 3; ++i) {
    // A skipped stream leaves its copies entry null, which the child then gets as its standard
    // handle.
    if (wanted[i] == nullptr || wanted[i] == INVALID_HANDLE_VALUE) continue;
    auto copy = inheritable_copy(wanted[i]);
    if (!copy) return failure(copy.error());
    copies[i] = std::move(*copy);
    inherited.push_back(copies[i].get());
  }

  // This first call is expected to fail; it only reports the size needed for one attribute.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, AttributeListDeleter>
      attributes(static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(::operator new(size)));
  // On failure the list was never initialised, so it is released from its owner and only its
  // memory is freed.
  if (!::InitializeProcThreadAttributeList(attributes.get(), 1, 0, &size)) {
    ::operator delete(attributes.release());
    return failure(last_os_error_text());
  }
  // The list keeps a pointer to this array rather than a copy, so the vector must stay unchanged
  // until the process is created.
  if (!inherited.empty() &&
      !::UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   inherited.data(), inherited.size() * sizeof(HANDLE), nullptr,
                                   nullptr)) {
    return failure(last_os_error_text());
  }

  STARTUPINFOEXW startup{};
  // The size of the extended structure, as EXTENDED_STARTUPINFO_PRESENT requires.
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = copies[0].get();
  startup.StartupInfo.hStdOutput = copies[1].get();
  startup.StartupInfo.hStdError = copies[2].get();
  startup.lpAttributeList = attributes.get();

  // CreateProcessW may write into the command line, so it gets a copy of its own.
  std::wstring command_line = request.command_line;
  PROCESS_INFORMATION information{};
  if (!::CreateProcessW(request.application.c_str(), command_line.data(), nullptr, nullptr,
                        inherited.empty() ? FALSE : TRUE,
                        request.flags | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                        nullptr, nullptr, &startup.StartupInfo, &information)) {
    return failure(last_os_error_text());
  }
  return Spawned{UniqueHandle(information.hProcess), UniqueHandle(information.hThread)};
}

}  // namespace quelm::platform::win32

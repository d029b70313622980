#include "platform/threads.hpp"

#include <memory>

#include "platform/os_error.hpp"
#include "platform/win32/wide.hpp"

namespace quelm::platform {
namespace {

// Recorded while static objects are initialised, which happens on the process's first thread.
const DWORD main_thread_id = ::GetCurrentThreadId();

// Thread descriptions exist from Windows 10 1607 on; they are looked up rather than linked, so
// that an older system still runs the program (with unnamed threads).
using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

DWORD WINAPI thread_entry(void* argument) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
  if (!start->name.empty()) {
    if (auto set = win32::kernel32_function<SetDescription>("SetThreadDescription")) {
      set(::GetCurrentThread(), win32::widen(start->name).c_str());
    }
  }
  start->body();
  return 0;
}

Result<win32::UniqueHandle> start_thread(std::string name, std::size_t stack_size,
                                         std::function<void()> body) {
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(name), std::move(body)});
  // The size reserves the stack; without the flag it would only set how much is committed.
  const HANDLE thread =
      ::CreateThread(nullptr, stack_size, thread_entry, start.get(),
                     stack_size != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, nullptr);
  if (thread == nullptr) return failure(last_os_error_text());
  start.release();  // owned by the new thread now
  return win32::UniqueHandle(thread);
}

}  // namespace

Result<void> run_on_new_thread(const std::string& name, std::size_t stack_size,
                               std::function<void()> body) {
  auto thread = start_thread(name, stack_size, std::move(body));
  if (!thread) return failure(thread.error());
  ::WaitForSingleObject(thread->get(), INFINITE);
  return {};
}

Result<void> spawn_detached_thread(std::function<void()> body) {
  auto thread = start_thread({}, 0, std::move(body));
  if (!thread) return failure(thread.error());
  return {};  // closing the handle detaches the thread
}

bool is_main_thread() { return ::GetCurrentThreadId() == main_thread_id; }

std::string current_thread_name() {
  if (is_main_thread()) return "main";
  std::string name;
  if (auto get = win32::kernel32_function<GetDescription>("GetThreadDescription")) {
    wchar_t* description = nullptr;
    if (SUCCEEDED(get(::GetCurrentThread(), &description)) && description != nullptr) {
      name = win32::narrow(description);
      ::LocalFree(description);
    }
  }
  return name.empty() ? "<unnamed>" : name;
}

}  // namespace quelm::platform

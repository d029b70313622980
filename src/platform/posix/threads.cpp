/*
 * Runs a function on a new POSIX thread, either joined before the call returns or detached, and
 * reports the calling thread's name. Both ways go through start_thread(), which passes the name
 * and body to thread_entry() in one heap object.
 */
#include "platform/threads.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>

#include "platform/os_error.hpp"

namespace quelm::platform {
namespace {

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* thread_entry(void* argument) {
  // Takes over the object that start_thread() releases once creation succeeds; if creation fails,
  // this never runs and start_thread() frees it.
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
  if (!start->name.empty()) {
    // The system keeps at most 15 bytes of a name; a longer one is cut rather than refused.
    ::pthread_setname_np(::pthread_self(), start->name.substr(0, 15).c_str());
  }
  start->body();
  return nullptr;
}

Result<pthread_t> start_thread(std::string name, std::size_t stack_size,
                               std::function<void()> body) {
  pthread_attr_t attributes;
  if (int code = ::pthread_attr_init(&attributes); code != 0) return failure(os_error_text(code));
  // Zero keeps the system's default size; a size below the system's minimum is refused here,
  // before a thread exists.
  if (stack_size != 0) {
    if (int code = ::pthread_attr_setstacksize(&attributes, stack_size); code != 0) {
      ::pthread_attr_destroy(&attributes);
      return failure(os_error_text(code));
    }
  }
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(name), std::move(body)});
  pthread_t thread;
  const int code = ::pthread_create(&thread, &attributes, thread_entry, start.get());
  ::pthread_attr_destroy(&attributes);
  if (code != 0) return failure(os_error_text(code));
  start.release();  // owned by the new thread now
  return thread;
}

}  // namespace

// The join means `body` may safely refer to the caller's local variables.
Result<void> run_on_new_thread(const std::string& name, std::size_t stack_size,
                               std::function<void()> body) {
  auto thread = start_thread(name, stack_size, std::move(body));
  if (!thread) return failure(thread.error());
  ::pthread_join(*thread, nullptr);
  return {};
}

// The call returns while `body` may still be running, so whatever it refers to must outlive the
// caller's scope.
Result<void> spawn_detached_thread(std::function<void()> body) {
  auto thread = start_thread({}, 0, std::move(body));
  if (!thread) return failure(thread.error());
  ::pthread_detach(*thread);
  return {};
}

// On Linux the first thread's id equals the process id.
bool is_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

std::string current_thread_name() {
  if (is_main_thread()) return "main";
  char name[16] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
    return "<unnamed>";
  }
  return name;
}

}  // namespace quelm::platform

#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "platform/result.hpp"

namespace quelm::platform {

// Runs `body` on a new thread with the given name and stack size and waits for it to end. The
// failure text is the system's, for a thread that could not be created.
Result<void> run_on_new_thread(const std::string& name, std::size_t stack_size,
                               std::function<void()> body);

// Starts `body` on a new thread with the system's default settings (no name, default stack) and
// lets it go: nothing can join it, and it ends with the process at the latest.
Result<void> spawn_detached_thread(std::function<void()> body);

// The calling thread's name as the system knows it; "main" for the process's first thread.
std::string current_thread_name();

// True on the process's first thread.
bool is_main_thread();

}  // namespace quelm::platform

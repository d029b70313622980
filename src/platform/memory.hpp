#pragma once

#include <atomic>
#include <cstddef>
#include <thread>

namespace quelm::platform {

// Hints that a large buffer, allocated but not yet written, is best backed by large pages: filling
// hundreds of MiB page by page costs more in page faults than receiving the bytes does. Only a
// hint; it changes no content and is ignored where the system does not support it.
void advise_large_pages(void* data, std::size_t size);

// Makes the pages of an allocated, not yet written buffer resident on a thread of its own, a
// little ahead of the code that fills it from the front, so that the system's cost of a first
// touch (zeroing, mapping) is paid beside the writer instead of by it. It never changes the
// buffer's content, so the writer needs no synchronisation with it beyond reporting its progress;
// and it stays at most a fixed distance ahead, so an announced size that never arrives does not
// make memory resident. The destructor stops it and waits for its thread.
class PageWarmer final {
 public:
  PageWarmer(void* data, std::size_t size);
  ~PageWarmer();
  PageWarmer(const PageWarmer&) = delete;
  PageWarmer& operator=(const PageWarmer&) = delete;

  // The writer has filled the first `filled` bytes.
  void advance(std::size_t filled);

 private:
  std::atomic<std::size_t> filled_{0};
  std::size_t announced_ = 0;  // the writer's: what the thread was last woken for
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quelm::platform

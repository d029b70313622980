#include "platform/memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace quelm::platform {
namespace {

struct PageRange {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};

// The whole pages inside [data, data + size).
PageRange whole_pages(void* data, std::size_t size) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) / page * page;
  return {begin, std::max(begin, end)};
}

}  // namespace

void advise_large_pages(void* data, std::size_t size) {
  const PageRange range = whole_pages(data, size);
  if (range.end == range.begin) return;
  // Refusal (no transparent huge pages, a range too small) only means the hint is not taken.
  madvise(reinterpret_cast<void*>(range.begin), range.end - range.begin, MADV_HUGEPAGE);
}

PageWarmer::PageWarmer(void* data, std::size_t size) {
  const PageRange range = whole_pages(data, size);
  if (range.end == range.begin) return;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  thread_ = std::thread([this, range, start] {
    // Populating maps zeroed pages where none are present and leaves present ones alone, so it
    // cannot disturb bytes the writer has already stored.
    constexpr std::uintptr_t kStep = 4u << 20;
    constexpr std::uintptr_t kLead = 64u << 20;
    std::uintptr_t at = range.begin;
    while (at < range.end && !stop_.load()) {
      const std::size_t filled = filled_.load();
      const std::uintptr_t limit = std::min(range.end, start + filled + kLead);
      if (at >= limit) {
        filled_.wait(filled);
        continue;
      }
      const std::uintptr_t length = std::min(kStep, limit - at);
      if (madvise(reinterpret_cast<void*>(at), length, MADV_POPULATE_WRITE) != 0) return;
      at += length;
    }
  });
}

void PageWarmer::advance(std::size_t filled) {
  filled_.store(filled);
  // Waking the thread costs a system call; once per MiB is often enough to keep it ahead.
  if (filled - announced_ >= (1u << 20)) {
    announced_ = filled;
    filled_.notify_one();
  }
}

PageWarmer::~PageWarmer() {
  stop_.store(true);
  // Wakes the thread if it waits for the writer.
  filled_.fetch_add(1);
  filled_.notify_one();
  if (thread_.joinable()) thread_.join();
}

}  // namespace quelm::platform

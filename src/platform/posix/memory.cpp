#include "platform/memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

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

}  // namespace quelm::platform

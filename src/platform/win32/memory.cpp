#include "platform/memory.hpp"

namespace quelm::platform {

// Windows offers no hint for large pages on ordinary memory (they need a privilege and must be
// asked for when the memory is reserved), nor a way to make pages resident without writing them:
// both are left to the system here, and the buffer fills page by page.
void advise_large_pages(void*, std::size_t) {}

PageWarmer::PageWarmer(void*, std::size_t) {}

void PageWarmer::advance(std::size_t filled) { filled_.store(filled); }

PageWarmer::~PageWarmer() = default;

}  // namespace quelm::platform

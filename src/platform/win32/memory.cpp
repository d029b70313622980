#include "platform/memory.hpp"

namespace quelm::platform {

// Windows offers no hint for large pages on ordinary memory (they need a privilege and must be
// asked for when the memory is reserved): that is left to the system here, and the buffer fills
// page by page.
void advise_large_pages(void*, std::size_t) {}

}  // namespace quelm::platform

#pragma once

#include <cstddef>

namespace quelm::platform {

// Hints that a large buffer, allocated but not yet written, is best backed by large pages: filling
// hundreds of MiB page by page costs more in page faults than receiving the bytes does. Only a
// hint; it changes no content and is ignored where the system does not support it.
void advise_large_pages(void* data, std::size_t size);

}  // namespace quelm::platform

#pragma once
// Memory hints for large buffers.
#include <cstddef>

namespace shell {

// Asks for huge pages on a large buffer not yet written (reserved, not resized): tens of
// MiB are then faulted in a few dozen times instead of thousands. Only a hint: nothing
// changes where the system declines, and a buffer under a few huge pages is left alone.
void prefer_huge_pages(void* p, std::size_t n);

}  // namespace shell

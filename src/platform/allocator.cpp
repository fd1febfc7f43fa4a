#include "platform/allocator.hpp"

#include <malloc.h>

namespace qm {

void tune_allocator() {
  // Blocks under 32 MiB come from the heap; the heap grows 16 MiB beyond each request, and keeps
  // that much at its top when it shrinks. Pages never touched cost no memory.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TOP_PAD, 16 * 1024 * 1024);
}

void give_back_free_memory() { malloc_trim(0); }

}  // namespace qm

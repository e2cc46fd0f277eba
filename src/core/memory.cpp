/*
 * Tunes glibc's malloc and trims its heap; with another C library both functions do nothing.
 */
#include "core/memory.hpp"

#include <malloc.h>

namespace quillmere {

void configure_allocator() {
#ifdef __GLIBC__
  (void)::mallopt(M_ARENA_MAX, 1);
  (void)::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

void give_back_memory() {
#ifdef __GLIBC__
  (void)::malloc_trim(0);
#endif
}

}  // namespace quillmere

#include "core/memory.hpp"

#include <malloc.h>

namespace quillmere {

void give_back_memory() {
#ifdef __GLIBC__
  (void)::malloc_trim(0);
#endif
}

}  // namespace quillmere

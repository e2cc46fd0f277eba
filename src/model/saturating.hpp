// Share counts summed without overflow: sizes come off the wire unchecked, and a sum that
// overflows must neither trap nor wrap into a size of the opposite sign.
#pragma once

#include <cstdint>
#include <limits>

namespace quillmere {

inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

}  // namespace quillmere

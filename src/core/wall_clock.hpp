// The wall clock in the unit the feed records and recordings keep their times in.
#pragma once

#include <chrono>
#include <cstdint>

namespace quillmere {

// Nanoseconds since 1970 (UTC).
inline std::int64_t wall_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace quillmere

// The shared cells of one symbol run: each mutable value behind its own mutex, flags and the
// display depth as atomics. Every holder keeps the cell alive through a shared_ptr; nothing is
// shared between two runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "book.hpp"
#include "feed_records.hpp"
#include "metrics.hpp"
#include "ring_buffer.hpp"

namespace quillmere {

// A value guarded by its own mutex.
template <class T>
struct Locked {
  template <class... A>
  explicit Locked(A&&... a) : value(std::forward<A>(a)...) {}
  std::mutex mutex;
  T value;
};

template <class T>
using SharedLocked = std::shared_ptr<Locked<T>>;
template <class T>
using SharedAtomic = std::shared_ptr<std::atomic<T>>;

inline constexpr std::size_t kTapeCapacity = 200;
inline constexpr std::size_t kPriceHistoryCapacity = 300;

}  // namespace quillmere

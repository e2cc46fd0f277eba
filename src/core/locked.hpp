// Values shared between tasks and the terminal loop: each mutable value behind its own mutex,
// flags as atomics. Every holder keeps the value alive through a shared_ptr.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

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

}  // namespace quillmere

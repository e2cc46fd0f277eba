// Waiting for a blocking call without being held by it: the call runs on a thread of its own,
// and a waiter that loses a race (the shutdown signal) leaves it behind.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/async.hpp"

namespace quillmere {

namespace detail {

// A one-shot wake-up from a plain thread to a coroutine through an eventfd: the thread holds
// only its own descriptor, nothing of the runtime, so it may outlive the runtime.
struct Doorbell {
  int wait_fd = -1;  // for await_doorbell
  int ring_fd = -1;  // for ring_doorbell
};
Doorbell make_doorbell();
// Closes both ends of a doorbell that was never handed out.
void discard_doorbell(const Doorbell& bell);
// Rings and closes `fd`; callable from any thread.
void ring_doorbell(int fd);
// Owns `fd` from the start; waits until it is rung. Cancellation ends the wait at once.
Task<void> await_doorbell(int fd);

}  // namespace detail

// Runs `work`, a blocking call that nothing can interrupt (the system's name lookup), on a
// thread of its own and waits for its result or exception. Cancelling the wait (a lost race)
// returns at once and abandons the call: it finishes unobserved, holding nothing of the
// runtime, so neither a shutdown nor the end of the runtime waits for it.
template <class T>
Task<T> run_abandonable(std::function<T()> work) {
  struct Outcome {
    std::mutex mutex;
    std::optional<T> value;
    std::exception_ptr error;
  };
  auto outcome = std::make_shared<Outcome>();
  const auto bell = detail::make_doorbell();
  try {
    std::thread([outcome, fd = bell.ring_fd, work = std::move(work)] {
      try {
        auto value = work();
        std::lock_guard lock(outcome->mutex);
        outcome->value.emplace(std::move(value));
      } catch (...) {
        std::lock_guard lock(outcome->mutex);
        outcome->error = std::current_exception();
      }
      detail::ring_doorbell(fd);
    }).detach();
  } catch (...) {
    detail::discard_doorbell(bell);
    throw;
  }
  co_await detail::await_doorbell(bell.wait_fd);
  std::lock_guard lock(outcome->mutex);
  if (outcome->error) std::rethrow_exception(outcome->error);
  co_return std::move(*outcome->value);
}

}  // namespace quillmere

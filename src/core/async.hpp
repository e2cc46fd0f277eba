// Asynchronous building blocks shared by every task of a symbol run: bounded channels with
// move-only Sender/Receiver ends, a single-value Watch with change notification (the shutdown
// signal), racing an operation against that signal, sleeps, detached tasks and the worker pool.
//
// Everything here is safe to use from any thread of a multi-threaded io_context. Waiting
// operations support per-operation cancellation, so they can lose a race (`a || b`) cleanly.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace quillmere {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <class T = void>
using Task = asio::awaitable<T>;

namespace detail {

using WakeHandler = asio::any_completion_handler<void(boost::system::error_code)>;

// Parked handlers taken off a WaitQueue while the owning state's mutex is held, completed
// (posted to their executors) only once that mutex is released. Posting can destroy a handler
// on the spot (its strand is already shut down at the end of a runtime), and the coroutine
// frame it owns may hold a channel end whose destructor takes the very same mutex.
//
// Declare it before the lock guard: the guard unlocks first, then this posts what it holds.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() { post(); }

  void add(Executor ex, WakeHandler handler, boost::system::error_code ec) {
    if (!first_) {
      first_.emplace(Entry{std::move(ex), std::move(handler), ec});
    } else {
      rest_.push_back(Entry{std::move(ex), std::move(handler), ec});
    }
  }

  // Completes everything held; the caller must not hold the state's mutex.
  void post() {
    if (first_) {
      auto e = std::move(*first_);
      first_.reset();
      complete(e.executor, std::move(e.handler), e.ec);
    }
    auto rest = std::move(rest_);
    rest_.clear();
    for (auto& e : rest) complete(e.executor, std::move(e.handler), e.ec);
  }

  // Posted to the waiter's executor, never run inline.
  template <class Handler>
  static void complete(const Executor& ex, Handler handler, boost::system::error_code ec) {
    asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
  }

 private:
  struct Entry {
    Executor executor;
    WakeHandler handler;
    boost::system::error_code ec;
  };
  std::optional<Entry> first_;  // the usual single wake-up needs no allocation
  std::vector<Entry> rest_;
};

// Coroutines parked on a condition of some shared state. Every member is used with the
// owning state's mutex held; waking hands the handlers to a Wakeups, which completes them
// after the mutex is released.
class WaitQueue {
 public:
  std::uint64_t next_id() { return next_id_++; }
  bool empty() const { return waiters_.empty(); }
  void park(std::uint64_t id, Executor ex, WakeHandler handler) {
    waiters_.push_back({id, std::move(ex), std::move(handler)});
  }
  void wake_one(Wakeups& out) {
    if (waiters_.empty()) return;
    auto& w = waiters_.front();
    out.add(std::move(w.executor), std::move(w.handler), {});
    waiters_.pop_front();
  }
  void wake_all(Wakeups& out) {
    for (auto& w : waiters_) out.add(std::move(w.executor), std::move(w.handler), {});
    waiters_.clear();
  }
  void cancel(std::uint64_t id, Wakeups& out) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->id == id) {
        out.add(std::move(it->executor), std::move(it->handler), asio::error::operation_aborted);
        waiters_.erase(it);
        return;
      }
    }
  }

 private:
  struct Entry {
    std::uint64_t id;
    Executor executor;
    WakeHandler handler;
  };
  std::deque<Entry> waiters_;
  std::uint64_t next_id_ = 1;
};

[[noreturn]] inline void throw_cancelled() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

// What a cancelled wait does: throw operation_aborted, or return false. The losing side of a
// race is cancelled on every race, and unwinding it would cost more than the wait itself, so
// waits that take nothing return; a caller that gets false returns at once (a cancelled
// coroutine throws at its next co_await anyway).
enum class OnCancel { Throw, Return };

// Suspends until `ready(state)` holds, checked under `state->mutex`, and `queue` is woken;
// true then. Wake-ups may be spurious: callers re-check their condition in a loop.
template <class State, class Ready>
Task<bool> wait_until(std::shared_ptr<State> state, WaitQueue State::*queue, Ready ready,
                      OnCancel on_cancel = OnCancel::Throw) {
  const Executor ex = co_await asio::this_coro::executor;
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [&](auto handler) {
        std::unique_lock lock(state->mutex);
        if (ready(*state)) {
          lock.unlock();
          Wakeups::complete(ex, std::move(handler), {});
          return;
        }
        auto& q = (*state).*queue;
        const auto id = q.next_id();
        // Type-erasing the handler installs its own cancellation state in the caller's slot,
        // so our canceller goes into the erased handler's slot, not the original one.
        WakeHandler erased(std::move(handler));
        auto slot = asio::get_associated_cancellation_slot(erased);
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<State>(state), queue, id](asio::cancellation_type) {
            if (auto s = weak.lock()) {
              Wakeups woken;
              std::lock_guard guard(s->mutex);
              ((*s).*queue).cancel(id, woken);
            }
          });
        }
        q.park(id, ex, std::move(erased));
      },
      token);
  if (ec && on_cancel == OnCancel::Throw) throw_cancelled();
  co_return !ec;
}

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : slots(cap == 0 ? 1 : cap) {}

  std::mutex mutex;
  std::vector<T> slots;  // ring buffer, allocated once with the channel's capacity
  std::size_t head = 0;
  std::size_t count = 0;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaitQueue recv_waiters;
  WaitQueue send_waiters;
  WaitQueue gone_waiters;  // senders waiting only for the receiver to go

  bool full() const { return count == slots.size(); }
  void push(T value) {
    slots[(head + count) % slots.size()] = std::move(value);
    ++count;
  }
  T pop() {
    T value = std::move(slots[head]);
    slots[head] = T{};
    head = (head + 1) % slots.size();
    --count;
    return value;
  }
};

}  // namespace detail

template <class T>
class Receiver;

// The producing end of a bounded channel. Dropping the last Sender closes the channel: the
// Receiver still gets every buffered value, then learns that nothing more will come.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { release(); }

  // A second producing end of the same channel.
  Sender clone() const {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
    return Sender(state_);
  }

  // Waits while the channel is full. Returns false (and drops the value) when the receiver
  // is gone, true once the value is in the channel.
  [[nodiscard]] Task<bool> send(T value) {
    auto state = state_;
    for (;;) {
      {
        detail::Wakeups woken;
        std::lock_guard lock(state->mutex);
        if (!state->receiver_alive) co_return false;
        if (!state->full()) {
          state->push(std::move(value));
          state->recv_waiters.wake_one(woken);
          co_return true;
        }
      }
      co_await detail::wait_until(state, &detail::ChannelState<T>::send_waiters,
                                  [](const auto& s) { return !s.receiver_alive || !s.full(); });
    }
  }

  // Sends every value of `values` in order, as many per wake-up of the receiver as there is
  // room for, waiting while the channel is full. Returns false when the receiver is gone (the
  // values not yet sent are dropped), true once all are in the channel. `values` is left
  // empty either way.
  [[nodiscard]] Task<bool> send_all(std::vector<T>& values) {
    auto state = state_;
    std::size_t next = 0;
    bool alive = true;
    while (next < values.size()) {
      {
        detail::Wakeups woken;
        std::lock_guard lock(state->mutex);
        if (!state->receiver_alive) {
          alive = false;
          break;
        }
        const std::size_t before = next;
        while (next < values.size() && !state->full()) state->push(std::move(values[next++]));
        if (next != before) state->recv_waiters.wake_one(woken);
        if (next == values.size()) break;
      }
      co_await detail::wait_until(state, &detail::ChannelState<T>::send_waiters,
                                  [](const auto& s) { return !s.receiver_alive || !s.full(); });
    }
    values.clear();
    co_return alive;
  }

  // Never waits: false when the channel is full or the receiver is gone (the value then
  // stays with the caller).
  bool try_send(T& value) {
    detail::Wakeups woken;
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive || state_->full()) return false;
    state_->push(std::move(value));
    state_->recv_waiters.wake_one(woken);
    return true;
  }

  bool receiver_alive() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

  // Waits until the receiver is gone: a producer that is idle (a back-off, say) ends with its
  // consumer instead of finding out at its next send. Returns quietly when cancelled, so it
  // can lose a race against a timer.
  Task<void> receiver_gone() {
    co_await detail::wait_until(
        state_, &detail::ChannelState<T>::gone_waiters,
        [](const auto& s) { return !s.receiver_alive; }, detail::OnCancel::Return);
  }

  explicit operator bool() const { return state_ != nullptr; }

  // Closes this end now, as dropping it would.
  void reset() { release(); }

 private:
  void release() {
    if (!state_) return;
    {
      detail::Wakeups woken;
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->recv_waiters.wake_all(woken);
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The consuming end of a bounded channel. Dropping it discards buffered values and wakes any
// sender waiting for room, which then reports the receiver gone.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next value, or nothing once every sender is gone and the buffer is drained.
  Task<std::optional<T>> recv() {
    auto state = state_;
    for (;;) {
      {
        detail::Wakeups woken;
        std::lock_guard lock(state->mutex);
        if (state->count > 0) {
          T value = state->pop();
          state->send_waiters.wake_one(woken);
          co_return std::optional<T>(std::move(value));
        }
        if (state->senders == 0) co_return std::nullopt;
      }
      co_await detail::wait_until(state, &detail::ChannelState<T>::recv_waiters,
                                  [](const auto& s) { return s.count > 0 || s.senders == 0; });
    }
  }

  // Appends every buffered value (at most `max`) to `out` in order, waiting until there is at
  // least one. False, with nothing taken, once every sender is gone and the buffer is drained.
  Task<bool> recv_all(std::vector<T>& out, std::size_t max = SIZE_MAX) {
    auto state = state_;
    for (;;) {
      {
        detail::Wakeups woken;
        std::lock_guard lock(state->mutex);
        if (state->count > 0) {
          for (std::size_t n = 0; n < max && state->count > 0; ++n) out.push_back(state->pop());
          // Room for more than one value: every waiting sender may go on.
          state->send_waiters.wake_all(woken);
          co_return true;
        }
        if (state->senders == 0) co_return false;
      }
      co_await detail::wait_until(state, &detail::ChannelState<T>::recv_waiters,
                                  [](const auto& s) { return s.count > 0 || s.senders == 0; });
    }
  }

  // Waits until a value is buffered or every sender is gone, taking nothing. A wait that
  // loses a race therefore never swallows a value, which a cancelled recv() can do when its
  // wake-up was already on its way.
  Task<void> readable() {
    auto state = state_;
    auto ready = [](const auto& s) { return s.count > 0 || s.senders == 0; };
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (ready(*state)) co_return;
      }
      // Cancelled (a lost race): nothing was taken, so there is nothing to hand back.
      if (!co_await detail::wait_until(state, &detail::ChannelState<T>::recv_waiters, ready,
                                       detail::OnCancel::Return)) {
        co_return;
      }
    }
  }

  // Never waits: the next buffered value, if any.
  std::optional<T> try_recv() {
    detail::Wakeups woken;
    std::lock_guard lock(state_->mutex);
    if (state_->count == 0) return std::nullopt;
    T value = state_->pop();
    state_->send_waiters.wake_one(woken);
    return value;
  }

  // True once every sender is gone and nothing is left to read.
  bool finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->count == 0 && state_->senders == 0;
  }

  explicit operator bool() const { return state_ != nullptr; }

  void reset() { release(); }

 private:
  void release() {
    if (!state_) return;
    {
      detail::Wakeups woken;
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      while (state_->count > 0) state_->pop();
      state_->send_waiters.wake_all(woken);
      state_->gone_waiters.wake_all(woken);
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A bounded first-in first-out channel holding at most `capacity` values.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
  WaitQueue waiters;
};

}  // namespace detail

template <class T>
class WatchReceiver;

// The single writer of a Watch. Closing it (or dropping it) wakes every receiver.
template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  void set(T value) {
    detail::Wakeups woken;
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->waiters.wake_all(woken);
  }

  void close() {
    if (!state_) return;
    {
      detail::Wakeups woken;
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
      state_->waiters.wake_all(woken);
    }
    state_.reset();
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

  WatchReceiver<T> subscribe() const;

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

// A reader of a Watch. Copies are independent readers, each with its own idea of which
// version it has seen.
template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    seen_ = state_->version;
  }
  WatchReceiver(const WatchReceiver& other) : WatchReceiver(other.state_) { seen_ = other.seen_; }
  WatchReceiver(WatchReceiver&& other) noexcept
      : state_(std::move(other.state_)), seen_(other.seen_) {}
  WatchReceiver& operator=(const WatchReceiver&) = delete;
  WatchReceiver& operator=(WatchReceiver&&) = delete;
  ~WatchReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  T value() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  bool sender_alive() const {
    std::lock_guard lock(state_->mutex);
    return state_->sender_alive;
  }

  // Waits for a value this reader has not seen, or for the sender to close. Returns true for
  // a new value (now marked seen), false when the sender is gone.
  Task<bool> changed() {
    if (!co_await wait_for_change()) detail::throw_cancelled();
    std::lock_guard lock(state_->mutex);
    if (state_->version == seen_) co_return false;
    seen_ = state_->version;
    co_return true;
  }

  // Waits like changed() but marks nothing seen, so losing a race never swallows a change.
  // True once there is a change (or the sender is gone); false, without an exception, when
  // the wait was cancelled, as it is whenever the other side of a race wins.
  Task<bool> wait_for_change() {
    const auto seen = seen_;
    auto ready = [seen](const detail::WatchState<T>& s) {
      return s.version != seen || !s.sender_alive;
    };
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (ready(*state_)) co_return true;
      }
      if (!co_await detail::wait_until(state_, &detail::WatchState<T>::waiters, ready,
                                       detail::OnCancel::Return)) {
        co_return false;
      }
    }
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  return WatchReceiver<T>(state_);
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchSender<T> tx(state);
  WatchReceiver<T> rx(state);
  return {std::move(tx), std::move(rx)};
}

// The symbol run's shutdown signal: false at start, set true (and closed) when the run ends.
using ShutdownSender = WatchSender<bool>;
using ShutdownReceiver = WatchReceiver<bool>;

// Runs `op` unless the signal changes (or its sender closes) first. Returns the operation's
// result, or nothing when the signal won; the operation is then cancelled. The change is not
// marked seen, so the caller can read the signal's value afterwards.
template <class T>
Task<std::optional<T>> unless_signalled(WatchReceiver<bool>& signal, Task<T> op) {
  using namespace asio::experimental::awaitable_operators;
  auto result = co_await (std::move(op) || signal.wait_for_change());
  if (result.index() == 0) co_return std::optional<T>(std::move(std::get<0>(result)));
  co_return std::nullopt;
}

// The void form: true when the operation finished, false when the signal won.
Task<bool> unless_signalled(WatchReceiver<bool>& signal, Task<void> op);

// Sleeps on the calling coroutine's executor. Cancellation ends the sleep early.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// The next value of `rx` if one comes within `timeout`: the outer optional is empty on
// time-out, the inner one when every sender is gone.
template <class T>
Task<std::optional<std::optional<T>>> recv_for(Receiver<T>& rx,
                                               std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto result = co_await (rx.readable() || sleep_for(timeout));
  if (result.index() != 0) co_return std::nullopt;
  // Nothing buffered after a wake-up means every sender is gone.
  co_return std::optional<std::optional<T>>(rx.try_recv());
}

// Starts `task` detached on `ex`. An exception that escapes it is logged with `name`.
void spawn(Executor ex, Task<void> task, std::string name);

// Runs `task` on `ex` and blocks the calling (non-worker) thread until it finishes.
template <class T>
T block_on(Executor ex, Task<T> task) {
  return asio::co_spawn(asio::make_strand(ex), std::move(task), asio::use_future).get();
}

// The worker pool: one io_context run by `threads` threads until shutdown.
class Runtime {
 public:
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return ioc_.get_executor(); }

  // Lets running tasks finish for at most `grace`, then stops the workers and joins them.
  void shutdown(std::chrono::milliseconds grace);

 private:
  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::size_t running_ = 0;
  std::condition_variable idle_;
};

}  // namespace quillmere

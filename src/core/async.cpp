#include "core/async.hpp"

#include <boost/asio/strand.hpp>
#include <exception>

#include "core/logging.hpp"

namespace quillmere {

namespace {
constexpr std::string_view kTarget = "quillmere::async";
}

Task<bool> unless_signalled(WatchReceiver<bool>& signal, Task<void> op) {
  using namespace asio::experimental::awaitable_operators;
  auto result = co_await (std::move(op) || signal.wait_for_change());
  co_return result.index() == 0;
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) {
    // Cancelled from outside (a lost race): let the cancellation reach the caller.
    throw boost::system::system_error(ec);
  }
}

void spawn(Executor ex, Task<void> task, std::string name) {
  // Each task runs on its own strand, so the branches of a race inside it and the wake-ups
  // of its parked waits never run at the same time.
  asio::co_spawn(asio::make_strand(ex), std::move(task),
                 [name = std::move(name)](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& x) {
                     logging::error(kTarget, "task {} failed: {}", name, x.what());
                   } catch (...) {
                     logging::error(kTarget, "task {} failed with an unknown exception", name);
                   }
                 });
}

Runtime::Runtime(unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  guard_.emplace(ioc_.get_executor());
  running_ = threads;
  for (unsigned i = 0; i < threads; ++i) {
    workers_.emplace_back([this] {
      ioc_.run();
      std::lock_guard lock(mutex_);
      if (--running_ == 0) idle_.notify_all();
    });
  }
}

Runtime::~Runtime() {
  shutdown(std::chrono::milliseconds(0));
}

void Runtime::shutdown(std::chrono::milliseconds grace) {
  guard_.reset();
  {
    std::unique_lock lock(mutex_);
    idle_.wait_for(lock, grace, [this] { return running_ == 0; });
  }
  ioc_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
}

}  // namespace quillmere

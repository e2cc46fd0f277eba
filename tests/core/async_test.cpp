#include "core/async.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/abandonable.hpp"
#include "core/change_bell.hpp"

using namespace quillmere;
using namespace std::chrono_literals;

namespace {

// Runs `task` on a fresh multi-threaded pool and waits for it.
template <class T>
T run_on_pool(Task<T> task) {
  Runtime rt(2);
  auto result = block_on(rt.executor(), std::move(task));
  rt.shutdown(1s);
  return result;
}

}  // namespace

TEST(Channel, DeliversInOrderAndDrainsAfterSendersGo) {
  auto got = run_on_pool([]() -> Task<std::vector<int>> {
    auto [tx, rx] = channel<int>(4);
    auto ex = co_await asio::this_coro::executor;
    spawn(
        ex,
        [](Sender<int> s) -> Task<void> {
          for (int i = 0; i < 100; ++i) {
            if (!co_await s.send(i)) co_return;
          }
        }(std::move(tx)),
        "producer");
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  }());
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

TEST(Channel, BufferedValuesSurviveTheLastSender) {
  auto got = run_on_pool([]() -> Task<std::vector<int>> {
    auto [tx, rx] = channel<int>(3);
    co_await tx.send(1);
    co_await tx.send(2);
    tx.reset();
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(Channel, SenderBlockedOnFullChannelWakesWhenReceiverGoes) {
  auto delivered = run_on_pool([]() -> Task<bool> {
    auto [tx, rx] = channel<int>(1);
    co_await tx.send(1);
    auto ex = co_await asio::this_coro::executor;
    auto rx_box = std::make_shared<Receiver<int>>(std::move(rx));
    spawn(
        ex,
        [](std::shared_ptr<Receiver<int>> r) -> Task<void> {
          co_await sleep_for(20ms);
          r->reset();
        }(rx_box),
        "dropper");
    rx_box.reset();
    co_return co_await tx.send(2);
  }());
  EXPECT_FALSE(delivered);
}

TEST(Channel, ClonedSendersKeepTheChannelOpenUntilTheLastGoes) {
  auto got = run_on_pool([]() -> Task<int> {
    auto [tx, rx] = channel<int>(8);
    auto tx2 = tx.clone();
    co_await tx.send(1);
    tx.reset();
    co_await tx2.send(2);
    tx2.reset();
    int sum = 0;
    while (auto v = co_await rx.recv()) sum += *v;
    co_return sum;
  }());
  EXPECT_EQ(got, 3);
}

TEST(Channel, ManyMessagesAcrossThreadsUnderBackPressure) {
  constexpr int kCount = 20000;
  auto got = run_on_pool([]() -> Task<long> {
    auto [tx, rx] = channel<int>(16);
    auto ex = co_await asio::this_coro::executor;
    spawn(
        ex,
        [](Sender<int> s) -> Task<void> {
          for (int i = 1; i <= kCount; ++i) {
            if (!co_await s.send(i)) co_return;
          }
        }(std::move(tx)),
        "producer");
    long sum = 0;
    while (auto v = co_await rx.recv()) sum += *v;
    co_return sum;
  }());
  EXPECT_EQ(got, static_cast<long>(kCount) * (kCount + 1) / 2);
}

// Batches through a channel much smaller than they are: every value arrives once, in order,
// and each batch taken is at most what the channel holds.
TEST(Channel, BatchesKeepOrderUnderBackPressure) {
  constexpr int kCount = 20000;
  auto got = run_on_pool([]() -> Task<std::pair<std::vector<int>, std::size_t>> {
    auto [tx, rx] = channel<int>(16);
    auto ex = co_await asio::this_coro::executor;
    spawn(
        ex,
        [](Sender<int> s) -> Task<void> {
          std::vector<int> batch;
          for (int i = 0; i < kCount; ++i) {
            batch.push_back(i);
            if (batch.size() == 37 || i == kCount - 1) {
              if (!co_await s.send_all(batch)) co_return;
              EXPECT_TRUE(batch.empty());
            }
          }
        }(std::move(tx)),
        "producer");
    std::vector<int> out;
    std::vector<int> batch;
    std::size_t largest = 0;
    while (co_await rx.recv_all(batch)) {
      largest = std::max(largest, batch.size());
      out.insert(out.end(), batch.begin(), batch.end());
      batch.clear();
    }
    co_return std::pair(std::move(out), largest);
  }());
  ASSERT_EQ(got.first.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got.first[i], i);
  EXPECT_LE(got.second, 16u);
}

TEST(Channel, BatchSendStopsWhenTheReceiverGoes) {
  auto result = run_on_pool([]() -> Task<std::pair<bool, std::size_t>> {
    auto [tx, rx] = channel<int>(2);
    auto ex = co_await asio::this_coro::executor;
    auto rx_box = std::make_shared<Receiver<int>>(std::move(rx));
    spawn(
        ex,
        [](std::shared_ptr<Receiver<int>> r) -> Task<void> {
          co_await sleep_for(20ms);
          r->reset();
        }(rx_box),
        "dropper");
    rx_box.reset();
    std::vector<int> batch{1, 2, 3, 4, 5};
    const bool sent = co_await tx.send_all(batch);
    co_return std::pair(sent, batch.size());
  }());
  EXPECT_FALSE(result.first);
  EXPECT_EQ(result.second, 0u);
}

// The end of a runtime: the context destroys a handler that never ran, and with it the last
// Sender of a channel whose Receiver sits in a task parked on that channel, on a strand that is
// already shut down. Waking that task destroys it on the spot, Receiver and all; done under
// the channel's lock, that used to hang for good.
TEST(Channel, TeardownWakingAParkedReceiverFinishes) {
  auto finished = std::make_shared<std::promise<void>>();
  auto done = finished->get_future();
  std::thread([finished] {
    {
      asio::io_context ioc;
      auto [tx, rx] = channel<int>(1);
      asio::co_spawn(
          asio::make_strand(ioc),
          [](Receiver<int> in) -> Task<void> { (void)co_await in.recv(); }(std::move(rx)),
          asio::detached);
      ioc.poll();
      asio::post(ioc, [out = std::move(tx)] {});
    }
    finished->set_value();
  }).detach();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "the teardown hung";
}

// Rings from another thread make the bell readable until it is taken, however many came, and a
// ring wakes a poll already waiting on it.
TEST(ChangeBell, WakesAPollUntilTaken) {
  ChangeBell bell;
  ASSERT_GE(bell.fd(), 0);
  pollfd p{bell.fd(), POLLIN, 0};
  EXPECT_FALSE(bell.take());
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  std::thread([&] {
    for (int i = 0; i < 1000; ++i) bell.ring();
  }).join();
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  EXPECT_TRUE(bell.take());
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "taking drains every ring";
  EXPECT_FALSE(bell.take());

  std::thread ringer([&] {
    std::this_thread::sleep_for(20ms);
    bell.ring();
  });
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  ringer.join();
  EXPECT_TRUE(bell.take());
}

TEST(Watch, ReceiversSeeValueAndWakeOnSetAndClose) {
  auto result = run_on_pool([]() -> Task<std::pair<bool, bool>> {
    auto [tx, rx] = watch(false);
    auto ex = co_await asio::this_coro::executor;
    auto tx_box = std::make_shared<ShutdownSender>(std::move(tx));
    spawn(
        ex,
        [](std::shared_ptr<ShutdownSender> s) -> Task<void> {
          co_await sleep_for(10ms);
          s->set(true);
          co_await sleep_for(10ms);
          s->close();
        }(tx_box),
        "signaller");
    tx_box.reset();
    const bool first = co_await rx.changed();  // the set
    EXPECT_TRUE(rx.value());
    const bool second = co_await rx.changed();  // the close
    co_return std::pair{first, second};
  }());
  EXPECT_TRUE(result.first);
  EXPECT_FALSE(result.second);
}

TEST(Watch, ReceiverCountTracksLiveReceivers) {
  auto [tx, rx] = watch(false);
  EXPECT_EQ(tx.receiver_count(), 1u);
  {
    auto rx2 = rx;
    EXPECT_EQ(tx.receiver_count(), 2u);
  }
  EXPECT_EQ(tx.receiver_count(), 1u);
}

TEST(Race, SignalWinsOverAPendingReceiveAndLeavesTheChangeUnseen) {
  auto outcome = run_on_pool([]() -> Task<std::pair<bool, bool>> {
    auto [tx, rx] = watch(false);
    auto [ctx, crx] = channel<int>(1);
    auto ex = co_await asio::this_coro::executor;
    auto tx_box = std::make_shared<ShutdownSender>(std::move(tx));
    spawn(
        ex,
        [](std::shared_ptr<ShutdownSender> s) -> Task<void> {
          co_await sleep_for(10ms);
          s->set(true);
        }(tx_box),
        "signaller");
    auto r = co_await unless_signalled(rx, crx.recv());
    // The cancelled receive must not have consumed anything: the channel still works.
    co_await ctx.send(5);
    auto v = co_await crx.recv();
    co_return std::pair{!r.has_value() && rx.value(), v == 5};
  }());
  EXPECT_TRUE(outcome.first);
  EXPECT_TRUE(outcome.second);
}

TEST(Race, OperationWinsWhenItFinishesFirst) {
  auto won = run_on_pool([]() -> Task<bool> {
    auto [tx, rx] = watch(false);
    co_return co_await unless_signalled(rx, sleep_for(5ms));
  }());
  EXPECT_TRUE(won);
}

TEST(Race, ClosedSenderEndsTheRace) {
  auto won = run_on_pool([]() -> Task<bool> {
    auto [tx, rx] = watch(false);
    tx.close();
    co_return co_await unless_signalled(rx, sleep_for(10s));
  }());
  EXPECT_FALSE(won);
}

// Every race the operation wins cancels a wait on the signal; those waits end quietly, and the
// signal still wins the next race once it changes. A changed() that is cancelled outright must
// fail, never answer "the sender is gone": that answer ends a caller's run.
TEST(Race, LostWaitsLeaveTheSignalWorkingAndACancelledChangedFails) {
  auto outcome = run_on_pool([]() -> Task<std::pair<bool, bool>> {
    auto [tx, rx] = watch(false);
    auto [ctx, crx] = channel<int>(1);
    for (int i = 0; i < 1000; ++i) {
      co_await ctx.send(i);
      auto got = co_await unless_signalled(rx, crx.recv());
      if (!got || *got != i) co_return std::pair{false, false};
    }

    auto ex = co_await asio::this_coro::executor;
    asio::cancellation_signal cancel;
    auto failed = std::make_shared<std::optional<bool>>();
    asio::co_spawn(ex, rx.changed(),
                   asio::bind_cancellation_slot(
                       cancel.slot(), [failed](std::exception_ptr e, bool) { *failed = !!e; }));
    co_await sleep_for(5ms);
    cancel.emit(asio::cancellation_type::all);
    for (int i = 0; i < 100 && !failed->has_value(); ++i) co_await sleep_for(1ms);

    tx.set(true);
    const bool signal_won = !co_await unless_signalled(rx, sleep_for(10s));
    co_return std::pair{signal_won, failed->value_or(false)};
  }());
  EXPECT_TRUE(outcome.first);
  EXPECT_TRUE(outcome.second);
}

// A value that arrives just as the time-out fires must stay in the channel for the next call,
// never vanish with the losing branch of the race.
TEST(Race, ReceiveWithTimeOutNeverLosesAValue) {
  constexpr int kCount = 5000;
  auto sum = run_on_pool([]() -> Task<long> {
    auto [tx, rx] = channel<int>(8);
    auto ex = co_await asio::this_coro::executor;
    spawn(
        ex,
        [](Sender<int> s) -> Task<void> {
          for (int i = 1; i <= kCount; ++i) {
            if (!co_await s.send(i)) co_return;
            if (i % 8 == 0) co_await sleep_for(30us);
          }
        }(std::move(tx)),
        "producer");
    long total = 0;
    for (;;) {
      auto polled = co_await recv_for(rx, 20us);
      if (!polled) continue;
      if (!*polled) break;
      total += **polled;
    }
    co_return total;
  }());
  EXPECT_EQ(sum, static_cast<long>(kCount) * (kCount + 1) / 2);
}

// A call that blocks until the test lets it go, as a name lookup stuck on a silent DNS server.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::function<int()> call(int result) const {
    return [f = opened, result] {
      f.wait();
      return result;
    };
  }
};

TEST(Abandonable, DeliversTheResultOrTheException) {
  auto got = run_on_pool([]() -> Task<std::pair<int, std::string>> {
    const int value = co_await run_abandonable<int>([] { return 7; });
    std::string error;
    try {
      co_await run_abandonable<int>([]() -> int { throw std::runtime_error("lookup broke"); });
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    co_return std::pair{value, error};
  }());
  EXPECT_EQ(got.first, 7);
  EXPECT_EQ(got.second, "lookup broke");
}

// The signal ends the wait while the call still blocks; the call finishing later, after its
// waiter has gone, touches nothing.
TEST(Abandonable, SignalWinsOverACallThatNeverReturns) {
  Gate gate;
  const auto started = std::chrono::steady_clock::now();
  auto outcome = run_on_pool([](std::function<int()> stuck) -> Task<std::optional<int>> {
    auto [tx, rx] = watch(false);
    auto tx_box = std::make_shared<ShutdownSender>(std::move(tx));
    spawn(
        co_await asio::this_coro::executor,
        [](std::shared_ptr<ShutdownSender> s) -> Task<void> {
          co_await sleep_for(20ms);
          s->set(true);
        }(tx_box),
        "signaller");
    co_return co_await unless_signalled(rx, run_abandonable(std::move(stuck)));
  }(gate.call(1)));
  EXPECT_FALSE(outcome.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  gate.open.set_value();
  std::this_thread::sleep_for(20ms);  // lets the abandoned call finish while the test watches
}

// A runtime that ends while a task waits on a call does not wait for the call, and the call
// finishing after the runtime is gone is harmless.
TEST(Abandonable, RuntimeEndsWithoutWaitingForTheCall) {
  Gate gate;
  auto waiting = std::make_shared<std::atomic<bool>>(false);
  const auto started = std::chrono::steady_clock::now();
  {
    Runtime rt(2);
    spawn(
        rt.executor(),
        [](std::function<int()> stuck, std::shared_ptr<std::atomic<bool>> w) -> Task<void> {
          w->store(true);
          co_await run_abandonable(std::move(stuck));
        }(gate.call(2), waiting),
        "stuck");
    while (!waiting->load()) std::this_thread::sleep_for(1ms);
    rt.shutdown(100ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  gate.open.set_value();
  std::this_thread::sleep_for(20ms);
}

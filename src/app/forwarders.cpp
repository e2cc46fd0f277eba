#include "app/forwarders.hpp"

#include <cmath>
#include <utility>
#include <variant>

namespace quillmere {

namespace {

template <class T, class Apply>
void spawn_forwarder(Executor ex, Receiver<T> rx, Apply apply, const char* name) {
  spawn(
      ex,
      [](Receiver<T> in, Apply on_record) -> Task<void> {
        while (auto record = co_await in.recv()) on_record(std::move(*record));
      }(std::move(rx), std::move(apply)),
      name);
}

template <class T, class U>
void store(const SharedLocked<T>& cell, U&& value) {
  std::lock_guard lock(cell->mutex);
  cell->value = std::forward<U>(value);
}

// Leaves a tape break before the trade about to be stored when the feed reconnected since the
// last trade. Only this forwarder counts trades, so the count read here is the new trade's index.
void note_break(FeedHealth& health, std::uint64_t& seen_reconnects) {
  const std::uint64_t reconnects = health.reconnects.load(std::memory_order_acquire);
  if (reconnects == seen_reconnects) return;
  seen_reconnects = reconnects;
  std::lock_guard lock(health.breaks_mutex);
  health.breaks.push_back(
      TapeBreak{health.trades.load(std::memory_order_relaxed),
                health.reconnected_wall_seconds.load(std::memory_order_relaxed)});
  if (health.breaks.size() > FeedHealth::kMaxBreaks) health.breaks.pop_front();
}

}  // namespace

void spawn_depth_forwarder(Executor ex, Receiver<DepthUpdate> rx, SharedLocked<L2Book> book,
                           SharedHealth health) {
  spawn_forwarder(
      ex, std::move(rx),
      [book = std::move(book), health = std::move(health)](DepthUpdate u) {
        if (health) health->count_depth_update();
        std::lock_guard lock(book->mutex);
        book->value.apply_update(std::move(u));
      },
      "depth forwarder");
}

void spawn_depth_forwarder(Executor ex, Receiver<DepthItem> rx, SharedLocked<L2Book> book,
                           SharedHealth health) {
  spawn_forwarder(
      ex, std::move(rx),
      [book = std::move(book), health = std::move(health)](DepthItem item) {
        auto* update = std::get_if<DepthUpdate>(&item);
        if (health) {
          if (update) {
            health->count_depth_update();
          } else {
            health->note_reconnected();
          }
        }
        std::lock_guard lock(book->mutex);
        if (update) {
          book->value.apply_update(std::move(*update));
        } else {
          book->value.clear();
        }
      },
      "depth forwarder");
}

void spawn_trade_forwarder(Executor ex, Receiver<TradeUpdate> rx,
                           SharedLocked<RingBuffer<double>> price_history,
                           SharedLocked<RingBuffer<TradeUpdate>> trades, SharedHealth health) {
  spawn_forwarder(
      ex, std::move(rx),
      [history = std::move(price_history), tape = std::move(trades), health = std::move(health),
       seen_reconnects = std::uint64_t{0}](TradeUpdate t) mutable {
        {
          std::lock_guard lock(history->mutex);
          history->value.push_back(t.price);
        }
        if (health) note_break(*health, seen_reconnects);
        std::lock_guard lock(tape->mutex);
        tape->value.push_back(std::move(t));
        // Counted under the tape's lock, so a reader holding it sees the count of what it reads.
        if (health) health->trades.fetch_add(1, std::memory_order_relaxed);
      },
      "trade forwarder");
}

void spawn_rt_volume_forwarder(Executor ex, Receiver<RtVolumeUpdate> rx,
                               SharedLocked<double> volume, SharedLocked<double> vwap) {
  spawn_forwarder(
      ex, std::move(rx),
      [volume = std::move(volume), vwap = std::move(vwap)](RtVolumeUpdate u) {
        // 0.0 is "no number"; so is anything not finite, should a source let one through.
        if (u.total_volume != 0.0 && std::isfinite(u.total_volume)) store(volume, u.total_volume);
        if (u.vwap != 0.0 && std::isfinite(u.vwap)) store(vwap, u.vwap);
      },
      "rt volume forwarder");
}

void spawn_company_forwarder(Executor ex, Receiver<CompanyItem> rx,
                             SharedLocked<CompanyItem> company) {
  spawn_forwarder(
      ex, std::move(rx),
      [company = std::move(company)](CompanyItem item) {
        if (item) store(company, std::move(item));
      },
      "company forwarder");
}

void spawn_status_forwarder(Executor ex, Receiver<std::string> rx,
                            SharedLocked<std::string> status) {
  spawn_forwarder(
      ex, std::move(rx),
      [status = std::move(status)](std::string text) { store(status, std::move(text)); },
      "status forwarder");
}

void spawn_luld_forwarder(Executor ex, Receiver<LuldUpdate> rx, SharedLocked<double> upper,
                          SharedLocked<double> lower, ShutdownReceiver run_ended) {
  spawn(
      ex,
      [](Receiver<LuldUpdate> in, SharedLocked<double> up, SharedLocked<double> down,
         ShutdownReceiver ended) -> Task<void> {
        for (;;) {
          auto next = co_await unless_signalled(ended, in.recv());
          if (!next || !*next) co_return;
          const LuldUpdate u = **next;
          store(up, u.limit_up);
          store(down, u.limit_down);
        }
      }(std::move(rx), std::move(upper), std::move(lower), std::move(run_ended)),
      "luld forwarder");
}

}  // namespace quillmere

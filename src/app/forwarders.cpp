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

}  // namespace

void spawn_depth_forwarder(Executor ex, Receiver<DepthUpdate> rx, SharedLocked<L2Book> book) {
  spawn_forwarder(
      ex, std::move(rx),
      [book = std::move(book)](DepthUpdate u) {
        std::lock_guard lock(book->mutex);
        book->value.apply_update(std::move(u));
      },
      "depth forwarder");
}

void spawn_depth_forwarder(Executor ex, Receiver<DepthItem> rx, SharedLocked<L2Book> book) {
  spawn_forwarder(
      ex, std::move(rx),
      [book = std::move(book)](DepthItem item) {
        std::lock_guard lock(book->mutex);
        if (auto* update = std::get_if<DepthUpdate>(&item)) {
          book->value.apply_update(std::move(*update));
        } else {
          book->value.clear();
        }
      },
      "depth forwarder");
}

void spawn_trade_forwarder(Executor ex, Receiver<TradeUpdate> rx,
                           SharedLocked<RingBuffer<double>> price_history,
                           SharedLocked<RingBuffer<TradeUpdate>> trades) {
  spawn_forwarder(
      ex, std::move(rx),
      [history = std::move(price_history), tape = std::move(trades)](TradeUpdate t) {
        {
          std::lock_guard lock(history->mutex);
          history->value.push_back(t.price);
        }
        std::lock_guard lock(tape->mutex);
        tape->value.push_back(std::move(t));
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

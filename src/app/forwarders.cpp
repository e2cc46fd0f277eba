#include "app/forwarders.hpp"

#include <cmath>
#include <utility>
#include <variant>
#include <vector>

#include "core/logging.hpp"
#include "core/memory.hpp"
#include "core/wall_clock.hpp"
#include "model/big_trades.hpp"

namespace quillmere::app {

namespace {

constexpr std::string_view kTarget = "quillmere_tui";

// The most records a forwarder applies under one lock: a full relay channel.
constexpr std::size_t kBatch = 1000;

// Takes every record waiting in the channel at once and hands the batch to `apply`, which
// applies it in order under one lock; then rings `changed` so the screen follows.
template <class T, class Apply>
void spawn_forwarder(Executor ex, Receiver<T> rx, Apply apply, const char* name,
                     SharedChangeBell changed) {
  spawn(
      ex,
      [](Receiver<T> in, Apply on_batch, SharedChangeBell bell) -> Task<void> {
        std::vector<T> batch;
        batch.reserve(64);
        bool backlog = false;
        while (co_await in.recv_all(batch, kBatch)) {
          // A full batch means records waited (a burst, or a screen or a machine that fell
          // behind); the first batch that is not full ends the backlog, and the memory it took
          // goes back.
          const bool full = batch.size() == kBatch;
          on_batch(batch);
          batch.clear();
          if (bell) bell->ring();
          if (full) {
            backlog = true;
          } else if (backlog) {
            backlog = false;
            give_back_memory();
          }
        }
      }(std::move(rx), std::move(apply), std::move(changed)),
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

// Closes the heatmap's slices as the depth records' receive times pass from one to the next: the
// book just before the first record of a later slice is the book at the end of the earlier one.
// The book is read under its lock while the batch is applied; the history is written afterwards
// under its own, so the forwarder holds one lock at a time.
class HeatSampler {
 public:
  explicit HeatSampler(SharedLocked<HeatmapHistory> history) : history_(std::move(history)) {}

  // At the start of a batch: the time of records that carry none.
  void begin_batch() {
    if (history_) batch_ns_ = wall_now_ns();
  }
  // Before `update` is applied to `book`, with the book's lock held.
  void before(const DepthUpdate& update, const L2Book& book) {
    if (!history_) return;
    const std::int64_t slice = heat_slice(update.received_ns != 0 ? update.received_ns : batch_ns_);
    if (slice <= open_) return;
    if (open_ >= 0) {
      closed_.push_back(Closed{open_, L2Book::aggregate(book.bids(), kHeatLevelsPerSide, true),
                               L2Book::aggregate(book.asks(), kHeatLevelsPerSide, false)});
    }
    open_ = slice;
  }
  // After the batch, with no other lock held.
  void end_batch() {
    if (closed_.empty()) return;
    std::lock_guard lock(history_->mutex);
    for (const auto& c : closed_) history_->value.record_book(c.slice, c.bids, c.asks);
    closed_.clear();
  }

 private:
  struct Closed {
    std::int64_t slice;
    std::vector<AggregatedLevel> bids;
    std::vector<AggregatedLevel> asks;
  };
  SharedLocked<HeatmapHistory> history_;
  std::int64_t batch_ns_ = 0;
  std::int64_t open_ = -1;  // the slice of the last record applied
  std::vector<Closed> closed_;
};

// Feeds the ladder's tally: each depth record's size changes, found from the row it replaces
// while the book's lock is held, go into the tally after the batch under the tally's own lock.
class LadderFeed {
 public:
  explicit LadderFeed(SharedLocked<LadderTally> tally) : tally_(std::move(tally)) {}

  void begin_batch() { batch_ns_ = 0; }
  // Before `update` is applied to `book`, with the book's lock held.
  void before(const DepthUpdate& update, const L2Book& book) {
    if (!tally_) return;
    const BookSide& side = update.side == DepthSide::Bid ? book.bids() : book.asks();
    const auto row = side.find(update.position);
    std::int64_t at = update.received_ns;
    if (at == 0) {
      if (batch_ns_ == 0) batch_ns_ = wall_now_ns();
      at = batch_ns_;
    }
    flow_changes(update, row == side.end() ? nullptr : &row->second, at, changes_);
  }
  // After the batch is applied, with the book's lock still held: the touch the trades that
  // follow are put against.
  void after(const L2Book& book) {
    if (!tally_) return;
    best_bid_ = book.best_bid();
    best_ask_ = book.best_ask();
  }
  // After the batch, with no other lock held.
  void end_batch() {
    if (!tally_) return;
    std::lock_guard lock(tally_->mutex);
    for (const auto& change : changes_) tally_->value.on_change(change);
    tally_->value.set_touch(best_bid_, best_ask_);
    changes_.clear();
  }

 private:
  SharedLocked<LadderTally> tally_;
  std::optional<double> best_bid_;
  std::optional<double> best_ask_;
  std::int64_t batch_ns_ = 0;
  std::vector<FlowChange> changes_;
};

// A record's receive time, or now for a source that does not stamp its records.
std::int64_t received_or_now(std::int64_t received_ns) {
  return received_ns != 0 ? received_ns : wall_now_ns();
}

// Logs what fired and puts it on the board for the screen. Called without any other lock held.
void announce(const FeedWatch& watch, std::vector<AlertFired>& fired) {
  if (fired.empty()) return;
  const std::int64_t steady = FeedHealth::steady_now_ns();
  for (const auto& alert : fired) logging::info(kTarget, "Alert: {}", alert.message);
  {
    std::lock_guard lock(watch.alerts->mutex);
    for (auto& alert : fired) watch.alerts->value.add(std::move(alert), steady);
  }
  fired.clear();
}

// The book rules of a depth forwarder. The rows of one message share its receive time, so the
// rules look at the book once a message's rows are all in (when the next row's time differs),
// never at the half-applied book in between: a replay, which delivers its messages in other
// batches than the live run did, then sees the same books.
struct BookAlerts {
  SharedFeedWatch watch;
  AlertWatch rules;
  std::vector<AlertFired> fired;

  explicit BookAlerts(SharedFeedWatch w)
      : watch(std::move(w)), rules(watch ? AlertWatch(watch->rules, false) : AlertWatch()) {}

  bool active() const { return !rules.empty(); }
  // After the row stamped `received_ns`; `next_received_ns` is the next row's, if any.
  void after_row(const L2Book& book, std::int64_t received_ns,
                 std::optional<std::int64_t> next_received_ns) {
    if (next_received_ns && *next_received_ns == received_ns) return;
    rules.on_book(book, watch->depth->load(std::memory_order_relaxed), received_or_now(received_ns),
                  fired);
  }
  void announce_fired() { announce(*watch, fired); }
};

}  // namespace

SharedFeedWatch feed_watch(const RunCells& cells) {
  return std::make_shared<const FeedWatch>(
      FeedWatch{cells.alert_rules, cells.big_trade, cells.big_trade_threshold, cells.big_trades,
                cells.alerts, cells.depth, cells.heatmap, cells.ladder});
}

void spawn_depth_forwarder(Executor ex, Receiver<DepthUpdate> rx, SharedLocked<L2Book> book,
                           SharedHealth health, SharedChangeBell changed, SharedFeedWatch watch) {
  spawn_forwarder(
      ex, std::move(rx),
      [book = std::move(book), health = std::move(health),
       sampler = HeatSampler(watch ? watch->heatmap : nullptr),
       ladder = LadderFeed(watch ? watch->ladder : nullptr),
       alerts = BookAlerts(std::move(watch))](std::vector<DepthUpdate>& batch) mutable {
        if (health) health->count_depth_updates(batch.size());
        sampler.begin_batch();
        ladder.begin_batch();
        {
          std::lock_guard lock(book->mutex);
          for (std::size_t i = 0; i < batch.size(); ++i) {
            const std::int64_t received = batch[i].received_ns;
            sampler.before(batch[i], book->value);
            ladder.before(batch[i], book->value);
            book->value.apply_update(std::move(batch[i]));
            if (!alerts.active()) continue;
            alerts.after_row(
                book->value, received,
                i + 1 < batch.size() ? std::optional(batch[i + 1].received_ns) : std::nullopt);
          }
          ladder.after(book->value);
        }
        sampler.end_batch();
        ladder.end_batch();
        if (alerts.active()) alerts.announce_fired();
      },
      "depth forwarder", std::move(changed));
}

void spawn_depth_forwarder(Executor ex, Receiver<DepthItem> rx, SharedLocked<L2Book> book,
                           SharedHealth health, SharedChangeBell changed, SharedFeedWatch watch) {
  spawn_forwarder(
      ex, std::move(rx),
      [book = std::move(book), health = std::move(health),
       sampler = HeatSampler(watch ? watch->heatmap : nullptr),
       ladder = LadderFeed(watch ? watch->ladder : nullptr),
       alerts = BookAlerts(std::move(watch))](std::vector<DepthItem>& batch) mutable {
        if (health) {
          std::uint64_t updates = 0;
          for (const auto& item : batch) {
            if (std::holds_alternative<DepthUpdate>(item)) {
              ++updates;
            } else if (const auto at = std::get<BookReset>(item).wall_seconds; at != 0) {
              health->note_reconnected(at);
            } else {
              health->note_reconnected();
            }
          }
          health->count_depth_updates(updates);
        }
        sampler.begin_batch();
        ladder.begin_batch();
        {
          std::lock_guard lock(book->mutex);
          for (std::size_t i = 0; i < batch.size(); ++i) {
            auto* update = std::get_if<DepthUpdate>(&batch[i]);
            if (!update) {
              book->value.clear();
              continue;
            }
            const std::int64_t received = update->received_ns;
            sampler.before(*update, book->value);
            ladder.before(*update, book->value);
            book->value.apply_update(std::move(*update));
            if (!alerts.active()) continue;
            std::optional<std::int64_t> next;
            if (i + 1 < batch.size()) {
              if (const auto* u = std::get_if<DepthUpdate>(&batch[i + 1])) next = u->received_ns;
            }
            alerts.after_row(book->value, received, next);
          }
          ladder.after(book->value);
        }
        sampler.end_batch();
        ladder.end_batch();
        if (alerts.active()) alerts.announce_fired();
      },
      "depth forwarder", std::move(changed));
}

void spawn_trade_forwarder(Executor ex, Receiver<TradeUpdate> rx,
                           SharedLocked<RingBuffer<double>> price_history,
                           SharedLocked<RingBuffer<TradeUpdate>> trades, SharedHealth health,
                           SharedChangeBell changed, SharedFeedWatch watch) {
  std::optional<BigTradeThreshold> big;
  AlertWatch rules;
  if (watch) {
    big.emplace(watch->big_trade);
    rules = AlertWatch(watch->rules, true);
  }
  spawn_forwarder(
      ex, std::move(rx),
      [history = std::move(price_history), tape = std::move(trades), health = std::move(health),
       seen_reconnects = std::uint64_t{0}, watch = std::move(watch), big = std::move(big),
       rules = std::move(rules), fired = std::vector<AlertFired>(),
       big_ones = std::vector<TradeUpdate>()](std::vector<TradeUpdate>& batch) mutable {
        {
          std::lock_guard lock(history->mutex);
          for (const auto& t : batch) history->value.push_back(t.price);
        }
        if (watch && watch->heatmap) {
          const std::int64_t now = wall_now_ns();
          std::lock_guard lock(watch->heatmap->mutex);
          for (const auto& t : batch) {
            watch->heatmap->value.record_trade(heat_slice(t.received_ns != 0 ? t.received_ns : now),
                                               t.price, t.size);
          }
        }
        if (watch && watch->ladder) {
          const std::int64_t now = wall_now_ns();
          std::lock_guard lock(watch->ladder->mutex);
          for (const auto& t : batch) {
            watch->ladder->value.on_trade(t, t.received_ns != 0 ? t.received_ns : now);
          }
        }
        if (watch) {
          // A trade is big by the size in force when it came, before it joins the median.
          for (const auto& t : batch) {
            if (big->is_big(t.size)) big_ones.push_back(t);
            big->add(t.size);
            if (!rules.empty()) rules.on_trade(t, received_or_now(t.received_ns), fired);
          }
          watch->big_trade_threshold->store(big->value(), std::memory_order_relaxed);
        }
        {
          std::lock_guard lock(tape->mutex);
          for (auto& t : batch) {
            if (health) note_break(*health, seen_reconnects);
            tape->value.push_back(std::move(t));
            // Counted under the tape's lock, so a reader holding it sees the count of what it
            // reads.
            if (health) health->trades.fetch_add(1, std::memory_order_relaxed);
          }
        }
        if (!big_ones.empty()) {
          std::lock_guard lock(watch->big_trades->mutex);
          for (auto& t : big_ones) watch->big_trades->value.push_back(std::move(t));
          big_ones.clear();
        }
        if (watch) announce(*watch, fired);
      },
      "trade forwarder", std::move(changed));
}

void spawn_rt_volume_forwarder(Executor ex, Receiver<RtVolumeUpdate> rx,
                               SharedLocked<double> volume, SharedLocked<double> vwap,
                               SharedChangeBell changed) {
  spawn_forwarder(
      ex, std::move(rx),
      [volume = std::move(volume), vwap = std::move(vwap)](std::vector<RtVolumeUpdate>& batch) {
        for (const auto& u : batch) {
          // 0.0 is "no number"; so is anything not finite, should a source let one through.
          if (u.total_volume != 0.0 && std::isfinite(u.total_volume)) store(volume, u.total_volume);
          if (u.vwap != 0.0 && std::isfinite(u.vwap)) store(vwap, u.vwap);
        }
      },
      "rt volume forwarder", std::move(changed));
}

void spawn_company_forwarder(Executor ex, Receiver<CompanyItem> rx,
                             SharedLocked<CompanyItem> company, SharedChangeBell changed) {
  spawn_forwarder(
      ex, std::move(rx),
      [company = std::move(company)](std::vector<CompanyItem>& batch) {
        for (auto& item : batch) {
          if (item) store(company, std::move(item));
        }
      },
      "company forwarder", std::move(changed));
}

void spawn_status_forwarder(Executor ex, Receiver<std::string> rx, SharedLocked<std::string> status,
                            SharedChangeBell changed) {
  spawn_forwarder(
      ex, std::move(rx),
      [status = std::move(status)](std::vector<std::string>& batch) {
        for (auto& text : batch) store(status, std::move(text));
      },
      "status forwarder", std::move(changed));
}

void spawn_luld_forwarder(Executor ex, Receiver<LuldUpdate> rx, SharedLocked<double> upper,
                          SharedLocked<double> lower, ShutdownReceiver run_ended,
                          SharedChangeBell changed) {
  spawn(
      ex,
      [](Receiver<LuldUpdate> in, SharedLocked<double> up, SharedLocked<double> down,
         ShutdownReceiver ended, SharedChangeBell bell) -> Task<void> {
        for (;;) {
          auto next = co_await unless_signalled(ended, in.recv());
          if (!next || !*next) co_return;
          const LuldUpdate u = **next;
          store(up, u.limit_up);
          store(down, u.limit_down);
          if (bell) bell->ring();
        }
      }(std::move(rx), std::move(upper), std::move(lower), std::move(run_ended),
                                                        std::move(changed)),
      "luld forwarder");
}

}  // namespace quillmere::app

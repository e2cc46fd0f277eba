#include "tui/frame.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/wall_clock.hpp"
#include "tui/alerts_view.hpp"
#include "tui/overlays.hpp"
#include "tui/replay.hpp"
#include "tui/screen.hpp"

namespace quillmere::tui {

namespace {

template <class T>
T copy_of(Locked<T>& cell) {
  std::lock_guard lock(cell.mutex);
  return cell.value;
}

}  // namespace

void draw_frame(TuiState& state, FrameMemory& memory, const Mode& mode, term::Buffer& buf,
                const FrameViews& views) {
  const std::int64_t now_ns = views.now_ns != 0 ? views.now_ns : FeedHealth::steady_now_ns();
  std::unique_lock book_lock(state.book->mutex);
  const L2Book& book = state.book->value;
  const std::size_t depth = state.depth->load();
  const bool connected = state.connected->load();
  std::unique_lock trades_lock(state.trades->mutex);
  const double volume = copy_of(*state.volume);
  const double vwap = copy_of(*state.vwap);
  std::unique_lock company_lock(state.company->mutex);
  const double luld_upper = copy_of(*state.luld_upper);
  const double luld_lower = copy_of(*state.luld_lower);
  const bool luld_connected = state.luld_connected->load();
  const bool luld_enabled = state.luld_enabled->load();

  const auto bids = L2Book::aggregate(book.bids(), depth, true);
  const auto asks = L2Book::aggregate(book.asks(), depth, false);
  const std::uint64_t trades_total =
      state.health ? state.health->trades.load(std::memory_order_relaxed) : 0;

  if (book.update_count() != memory.last_update_count) {
    memory.last_update_count = book.update_count();
    std::lock_guard metrics_lock(state.metrics->mutex);
    memory.last_snapshot = state.metrics->value.update(bids, asks, book.best_bid());
  }

  const bool chart_enabled = state.chart_enabled->load();
  // Copied: the trade forwarder writes the big prints under their own lock, never with another.
  std::optional<RingBuffer<TradeUpdate>> big_trades;
  const bool big_only = views.big_trades_only && state.big_trades && state.big_trade_threshold;
  if (big_only) big_trades = copy_of(*state.big_trades);
  std::vector<std::string> alerts;
  if (state.alerts) alerts = alert_lines(copy_of(*state.alerts), now_ns);
  std::unique_lock prices_lock(state.price_history->mutex);
  const std::string status = copy_of(*state.status);

  const CompanyItem& company = state.company->value;
  MainScreen screen;
  screen.book = BookPanel{
      .symbol = book.symbol(),
      .connected = connected,
      .both_sides_empty = book.bids_empty() && book.asks_empty(),
      .spread = book.spread(),
      .update_count = book.update_count(),
      .depth = depth,
      .bids = bids,
      .asks = asks,
      .snapshot = memory.last_snapshot,
      .status = status,
      .company = company ? &*company : nullptr,
      .volume = volume,
      .vwap = vwap,
      .luld_enabled = luld_enabled,
      .luld_connected = luld_connected,
      .luld_upper = luld_upper,
      .luld_lower = luld_lower,
      .replay = state.replay ? replay_text(*state.replay) : std::string(),
      .health = std::nullopt,
      .alerts = alerts,
  };
  screen.trades = big_trades ? &*big_trades : &state.trades->value;
  if (state.big_trade_threshold) {
    screen.big = BigPrints{.threshold = state.big_trade_threshold->load(std::memory_order_relaxed),
                           .bold = state.big_trade_bold,
                           .only = big_only};
  }
  screen.prices = &state.price_history->value;
  screen.chart_enabled = chart_enabled;

  // Sampled every frame so the rates are ready when the line is turned on.
  std::vector<TapeBreak> breaks;
  if (state.health) {
    const HealthReading reading =
        memory.health.read(*state.health, expects_depth(connected, state.replay.get()), now_ns);
    if (views.health) {
      screen.book.health = reading;
      std::lock_guard lock(state.health->breaks_mutex);
      breaks.assign(state.health->breaks.begin(), state.health->breaks.end());
    }
  } else if (views.health) {
    screen.book.health = HealthReading{};
  }
  screen.tape_breaks = breaks;
  screen.trades_total = trades_total;
  std::unique_lock<std::mutex> heatmap_lock;
  if (views.heatmap && state.heatmap) {
    heatmap_lock = std::unique_lock(state.heatmap->mutex);
    const HeatmapHistory& history = state.heatmap->value;
    // The newest column is the feed's latest: a replay's columns move with its recorded clock
    // (and stand while it is paused), a live run's with the wall clock, as records are stamped.
    std::int64_t newest = history.latest_slice();
    if (!state.replay) {
      newest = std::max(newest, heat_slice(views.wall_ns != 0 ? views.wall_ns : wall_now_ns()));
    }
    screen.heatmap = &history;
    screen.heatmap_view = &memory.heatmap_view;
    screen.heatmap_slice = newest;
    screen.color_depth = views.color_depth;
  }

  const LadderControls& ladder = memory.ladder.controls;
  if (ladder != LadderControls{}) {
    std::unique_lock<std::mutex> tally_lock;
    const LadderTally* tally = nullptr;
    std::int64_t flow_now = 0;
    if ((ladder.traded || ladder.flow) && state.ladder) {
      tally_lock = std::unique_lock(state.ladder->mutex);
      tally = &state.ladder->value;
      // A replay's window ends at its recorded clock (and stands while it is paused); a live
      // run's moves on with the wall clock when no record comes.
      flow_now = tally->latest_ns();
      if (!state.replay) {
        flow_now = std::max(flow_now, views.wall_ns != 0 ? views.wall_ns : wall_now_ns());
      }
    }
    read_ladder(memory.ladder, book, depth, tally, flow_now, buf.area().height, screen.book);
  }
  render_screen(buf, buf.area(), screen);
  render_overlay(buf, buf.area(), mode);
  // The locks go in reverse: ladder tally, heatmap history, price history, company, trades, book.
}

}  // namespace quillmere::tui

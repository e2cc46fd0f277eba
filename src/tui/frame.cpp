#include "tui/frame.hpp"

#include <mutex>

#include "tui/render.hpp"

namespace quillmere::tui {

namespace {

template <class T>
T copy_of(Locked<T>& cell) {
  std::lock_guard lock(cell.mutex);
  return cell.value;
}

}  // namespace

void draw_frame(TuiState& state, FrameMemory& memory, const Mode& mode, term::Buffer& buf) {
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

  if (book.update_count() != memory.last_update_count) {
    memory.last_update_count = book.update_count();
    std::lock_guard metrics_lock(state.metrics->mutex);
    memory.last_snapshot = state.metrics->value.update(bids, asks, book.best_bid());
  }

  const bool chart_enabled = state.chart_enabled->load();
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
  };
  screen.trades = &state.trades->value;
  screen.prices = &state.price_history->value;
  screen.chart_enabled = chart_enabled;

  render(buf, buf.area(), screen);
  render_overlay(buf, buf.area(), mode);
  // The locks go in reverse: price history, company, trades, book.
}

}  // namespace quillmere::tui

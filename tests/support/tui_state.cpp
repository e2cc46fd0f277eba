/*
 * Builds a state in which each cell set here is newly allocated behind a shared pointer. A test
 * can therefore change a cell and have a copy of the state see it, while two calls share nothing.
 */
#include "support/tui_state.hpp"

#include <atomic>
#include <memory>

#include "app/run_cells.hpp"

namespace quillmere::testing {

tui::TuiState tui_state(const std::string& symbol, std::size_t depth, bool connected) {
  tui::TuiState s;
  s.book = std::make_shared<Locked<L2Book>>(symbol);
  s.metrics = std::make_shared<Locked<MetricsTracker>>();
  s.depth = std::make_shared<std::atomic<std::size_t>>(depth);
  s.connected = std::make_shared<std::atomic<bool>>(connected);
  s.trades = std::make_shared<Locked<RingBuffer<TradeUpdate>>>(app::kTapeCapacity);
  s.volume = std::make_shared<Locked<double>>(0.0);
  s.vwap = std::make_shared<Locked<double>>(0.0);
  s.company = std::make_shared<Locked<CompanyItem>>();
  s.luld_upper = std::make_shared<Locked<double>>(0.0);
  s.luld_lower = std::make_shared<Locked<double>>(0.0);
  // These three flags start false whatever `connected` says; a test that needs the bands or the
  // chart switches them on itself.
  s.luld_connected = std::make_shared<std::atomic<bool>>(false);
  s.luld_enabled = std::make_shared<std::atomic<bool>>(false);
  s.chart_enabled = std::make_shared<std::atomic<bool>>(false);
  s.price_history = std::make_shared<Locked<RingBuffer<double>>>(app::kPriceHistoryCapacity);
  s.status = std::make_shared<Locked<std::string>>();
  return s;
}

}  // namespace quillmere::testing

/*
 * Builds the cells that a run's forwarders write and its interface reads, allocating new ones on
 * each call and filling in the starting values from the options.
 */
#include "app/run_cells.hpp"

#include <atomic>
#include <memory>

namespace quillmere::app {

RunCells make_cells(const std::string& symbol, const Args& args) {
  // The initializers are matched by position, so they must follow the member order of RunCells;
  // volume and vwap share a type, and swapping them would still compile.
  RunCells cells{
      std::make_shared<Locked<L2Book>>(symbol),
      std::make_shared<Locked<MetricsTracker>>(),
      std::make_shared<std::atomic<std::size_t>>(args.depth),
      std::make_shared<Locked<RingBuffer<TradeUpdate>>>(kTapeCapacity),
      std::make_shared<Locked<double>>(0.0),
      std::make_shared<Locked<double>>(0.0),
      std::make_shared<Locked<CompanyItem>>(),
      std::make_shared<Locked<double>>(0.0),
      std::make_shared<Locked<double>>(0.0),
      std::make_shared<std::atomic<bool>>(false),
      std::make_shared<std::atomic<bool>>(args.luld_enabled),
      std::make_shared<std::atomic<bool>>(args.chart),
      std::make_shared<Locked<RingBuffer<double>>>(kPriceHistoryCapacity),
      std::make_shared<Locked<std::string>>(),
      std::make_shared<ChangeBell>(),
  };
  cells.alert_rules = args.alerts;
  cells.big_trade = args.big_trade;
  // Without a fixed size, the cell keeps BigTradeThreshold::kFloor from its member initializer.
  if (args.big_trade) cells.big_trade_threshold->store(*args.big_trade);
  return cells;
}

}  // namespace quillmere::app

// The time-and-sales tape: the newest trades first, coloured against the trade before each,
// with the reconnection breaks among them while the health line is on.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/feed_health.hpp"
#include "core/ring_buffer.hpp"
#include "model/feed_records.hpp"
#include "term/buffer.hpp"

namespace quillmere::tui {

// How the tape treats big prints.
struct BigPrints {
  std::int64_t threshold = 0;  // shares from which a print is big
  bool bold = false;           // big prints are bold
  bool only = false;           // only prints of at least `threshold` shown, and the title says so
};

// A break line is drawn between the trades it falls between; `trades_total` counts every trade
// stored, the last of which is the newest in `trades`.
void render_trades(term::Buffer& buf, const term::Rect& area, const RingBuffer<TradeUpdate>& trades,
                   std::span<const TapeBreak> breaks = {}, std::uint64_t trades_total = 0,
                   const BigPrints& big = {});

// 5000 as "5,000", the way the tape's title writes a size.
std::string thousands(std::int64_t n);

}  // namespace quillmere::tui

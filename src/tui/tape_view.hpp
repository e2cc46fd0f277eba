// The time-and-sales tape: the newest trades first, coloured against the trade before each,
// with the reconnection breaks among them while the health line is on.
#pragma once

#include <cstdint>
#include <span>

#include "core/feed_health.hpp"
#include "core/ring_buffer.hpp"
#include "model/feed_records.hpp"
#include "term/buffer.hpp"

namespace quillmere::tui {

// A break line is drawn between the trades it falls between; `trades_total` counts every trade
// stored, the last of which is the newest in `trades`.
void render_trades(term::Buffer& buf, const term::Rect& area, const RingBuffer<TradeUpdate>& trades,
                   std::span<const TapeBreak> breaks = {}, std::uint64_t trades_total = 0);

}  // namespace quillmere::tui

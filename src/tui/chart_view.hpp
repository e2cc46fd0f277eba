// The price chart: the last trade prices as a line, scaled to their range.
#pragma once

#include "core/ring_buffer.hpp"
#include "term/buffer.hpp"

namespace quillmere::tui {

void render_chart(term::Buffer& buf, const term::Rect& area, const RingBuffer<double>& prices);

}  // namespace quillmere::tui

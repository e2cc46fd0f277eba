#include "tui/tape_view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "term/widgets.hpp"
#include "tui/book_view.hpp"
#include "tui/health.hpp"
#include "tui/text_layout.hpp"

namespace quillmere::tui {

using term::Line;
using term::Style;

void render_trades(term::Buffer& buf, const term::Rect& area, const RingBuffer<TradeUpdate>& trades,
                   std::span<const TapeBreak> breaks, std::uint64_t trades_total) {
  std::vector<Line> lines;
  lines.push_back(Line{{" Time     Price     Size    Exch", kGray}});
  lines.push_back(Line{{cat(" ", repeat("─", 33)), kGray}});

  // The number, among all trades stored, of the oldest trade still in the queue.
  const std::uint64_t first_index =
      trades_total >= trades.size() ? trades_total - trades.size() : 0;
  // Breaks newest first; each goes above the first trade after it.
  auto next_break = breaks.rbegin();
  auto break_lines_down_to = [&](std::uint64_t index, std::size_t room) {
    while (next_break != breaks.rend() && next_break->trade_index > index &&
           lines.size() - 2 < room) {
      if (next_break->trade_index <= trades_total) {
        lines.push_back(Line{{cat(" ", tape_break_text(next_break->wall_seconds)), kGray}});
      }
      ++next_break;
    }
  };

  if (area.height >= 6 && !trades.empty()) {
    const std::size_t room = area.height - 5u;
    const std::size_t shown = std::min<std::size_t>(trades.size(), room);
    // A row's colour compares its price with the trade just before it in the queue, shown or not.
    for (std::size_t k = 0; k < shown; ++k) {
      const std::size_t i = trades.size() - 1 - k;
      if (!breaks.empty()) {
        break_lines_down_to(first_index + i, room);
        if (lines.size() - 2 >= room) break;
      }
      const TradeUpdate& t = trades[i];
      Style style = kWhite;
      if (i > 0) {
        double previous = trades[i - 1].price;
        if (t.price > previous + 1e-5) {
          style = kGreen;
        } else if (t.price < previous - 1e-5) {
          style = kRed;
        }
      }
      lines.push_back(Line{{cat(" ", t.time), style},
                           {fmt::format(" {:>8}", price_text(t.price)), style},
                           {fmt::format(" {:>7}", t.size), style},
                           {cat("  ", t.exchange), kGray}});
    }
  }

  term::Rect inner =
      term::draw_block(buf, area, {.title = Line{{" T&S ", kWhiteBold}}, .border_style = kGray});
  term::draw_paragraph(buf, inner, lines);
}

}  // namespace quillmere::tui

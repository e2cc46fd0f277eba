#include "tui/tape_view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "term/widgets.hpp"
#include "tui/book_view.hpp"
#include "tui/health.hpp"
#include "tui/text_layout.hpp"

namespace quillmere::tui {

using term::Line;
using term::Style;

std::string thousands(std::int64_t n) {
  std::string digits = std::to_string(n);
  const std::size_t lead = digits.front() == '-' ? 1 : 0;
  for (std::size_t i = digits.size(); i > lead + 3; i -= 3) digits.insert(i - 3, ",");
  return digits;
}

namespace {

// The big prints of a tape that shows only those: the filter is applied here, against the size
// in force, so the title's size is exactly what the rows hold.
RingBuffer<TradeUpdate> only_big(const RingBuffer<TradeUpdate>& trades, std::int64_t threshold) {
  RingBuffer<TradeUpdate> kept(trades.capacity());
  for (const auto& t : trades) {
    if (t.size >= threshold) kept.push_back(t);
  }
  return kept;
}

}  // namespace

void render_trades(term::Buffer& buf, const term::Rect& area, const RingBuffer<TradeUpdate>& all,
                   std::span<const TapeBreak> breaks, std::uint64_t trades_total,
                   const BigPrints& big) {
  // A tape of big prints only has no breaks: they count places among all the trades.
  std::optional<RingBuffer<TradeUpdate>> filtered;
  if (big.only) filtered = only_big(all, big.threshold);
  const RingBuffer<TradeUpdate>& trades = filtered ? *filtered : all;
  if (big.only) breaks = {};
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
      if ((big.bold || big.only) && t.size >= big.threshold) style = style.bold();
      lines.push_back(Line{{cat(" ", t.time), style},
                           {fmt::format(" {:>8}", price_text(t.price)), style},
                           {fmt::format(" {:>7}", t.size), style},
                           {cat("  ", t.exchange), kGray}});
    }
  }

  const std::string title =
      big.only ? fmt::format(" T&S ≥ {} ", thousands(big.threshold)) : std::string(" T&S ");
  term::Rect inner =
      term::draw_block(buf, area, {.title = Line{{title, kWhiteBold}}, .border_style = kGray});
  term::draw_paragraph(buf, inner, lines);
}

}  // namespace quillmere::tui

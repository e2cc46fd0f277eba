// The book panel: header, status lines, statistics and the two-sided ladder.
#include "tui/book_view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

#include "term/widgets.hpp"
#include "tui/tape_view.hpp"
#include "tui/text_layout.hpp"

namespace quillmere::tui {

using term::Line;
using term::Span;
using term::Style;

// Negative prices fail the comparison too and take four decimals. The choice is made before
// rounding, so 0.99999 prints as "1.0000".
std::string format_price(double price) {
  return price >= 1.0 ? fmt::format("{:.2f}", price) : fmt::format("{:.4f}", price);
}

std::string price_text(double price) {
  return std::isfinite(price) ? format_price(price) : std::string();
}

// The unit is chosen before rounding, so 999,999 prints as "1000K" and not "1.0M". Negative values
// fall through to the last format; flow_text therefore passes a magnitude and adds the sign
// itself.
std::string format_volume(double volume) {
  if (!std::isfinite(volume)) return {};
  if (volume >= 1'000'000.0) return fmt::format("{:.1f}M", volume / 1'000'000.0);
  if (volume >= 1'000.0) return fmt::format("{:.0f}K", volume / 1'000.0);
  return fmt::format("{:.0f}", volume);
}

namespace {

// On the bid side this is 9 columns of size, 11 of bar and 9 of price, each with its leading
// space. ladder_row's field widths and this constant must change together.
constexpr std::size_t kHalfWidth = 29;  // columns of each side of the ladder
// Matches the factor 10.0 in bar_length: the largest level fills all ten cells.
constexpr std::size_t kBarWidth = 10;

// Built on the first call and then shared by reference; callers copy it into their own spans.
const std::string& blank_half() {
  static const std::string s(kHalfWidth, ' ');
  return s;
}

// "+" before numbers that are not negative; a negative number brings its own minus. A figure
// that is not a finite number shows as "--", as a missing one does.
std::string signed_fixed(double v, int decimals) {
  if (!std::isfinite(v)) return "--";
  return fmt::format("{}{:.{}f}", v >= 0.0 ? "+" : "", v, decimals);
}

std::string fixed(double v, int decimals) {
  if (!std::isfinite(v)) return "--";
  return fmt::format("{:.{}f}", v, decimals);
}

// Values within the threshold, the threshold itself included, stay white. NaN is white too,
// because both comparisons are false for it.
Style sign_style(double v, double threshold) {
  if (v > threshold) return kGreen;
  if (v < -threshold) return kRed;
  return kWhite;
}

// The order of the cases matters: a replay is tested first, so it never shows as DISCONNECTED, and
// a lost connection is reported before an empty book.
Line header_line(const BookPanel& p) {
  std::string text;
  if (!p.replay.empty()) {
    std::string spread =
        p.spread ? cat("Spread: $", format_price(*p.spread)) : std::string("Spread: --");
    text = p.both_sides_empty ? fmt::format(" {} L2 | {} | Waiting for data...", p.symbol, p.replay)
                              : fmt::format(" {} L2 | {} | Depth: {} | {} | Updates: {}", p.symbol,
                                            p.replay, p.depth, spread, p.update_count);
  } else if (!p.connected) {
    text = fmt::format(" {} L2 | DISCONNECTED", p.symbol);
  } else if (p.both_sides_empty) {
    text = fmt::format(" {} L2 | Waiting for data...", p.symbol);
  } else {
    std::string spread = p.spread && std::isfinite(*p.spread)
                             ? cat("Spread: $", format_price(*p.spread))
                             : std::string("Spread: --");
    text = fmt::format(" {} L2 | Depth: {} | {} | Updates: {}", p.symbol, p.depth, spread,
                       p.update_count);
  }
  // The group is in cents, so 5 gives "$0.05" and 125 gives "$1.25". It is appended to whichever
  // header was chosen above.
  if (p.group_ticks > 0) {
    text += fmt::format(" | Group: ${}.{:02}", p.group_ticks / 100, p.group_ticks % 100);
  }
  return Line{{std::move(text), kWhiteBold}};
}

// A price key with its four decimals: 124431 → "12.4431".
std::string key_text(std::int64_t key) {
  // Negating in unsigned arithmetic is defined even for the smallest int64, whose magnitude has no
  // signed form. The sign is printed separately because -5 would otherwise lose it in the
  // division: it must read "-0.0005".
  const std::uint64_t magnitude =
      key < 0 ? 0 - static_cast<std::uint64_t>(key) : static_cast<std::uint64_t>(key);
  return fmt::format("{}{}.{:04}", key < 0 ? "-" : "", magnitude / 10'000, magnitude % 10'000);
}

// Dividing before negating means the smallest int64 is never negated itself. With -50 cents the
// whole part is 0 and carries no sign, so the minus is taken from `cents`: "-$0.50".
std::string dollars_text(std::int64_t cents) {
  const std::int64_t whole = cents / 100;
  const std::int64_t part = cents % 100;
  return fmt::format("{}${}.{:02}", cents < 0 ? "-" : "", thousands(whole < 0 ? -whole : whole),
                     part < 0 ? -part : part);
}

// Takes the blank line above the column headings: what sweeping from the touch to the cursor
// takes, at what average price and for how much.
Line cursor_line(const CursorLine& c) {
  // The cursor's level is a zero-based index, so a cursor on the touch (0) sweeps one level.
  const std::size_t levels = c.level + 1;
  return Line{{fmt::format(" {} {} | {} level{} | cum {} | avg {} | {}",
                           c.side == DepthSide::Bid ? "Bid" : "Ask", price_text(c.price), levels,
                           levels == 1 ? "" : "s", thousands(c.sweep.shares),
                           key_text(c.sweep.average_key()), dollars_text(c.sweep.value_cents())),
               Style{.fg = term::Color::Yellow, .modifiers = term::modifier::kBold}}};
}

// Colours follow the unrounded figures: a pressure of 1.001 prints as "1.00" but is green. A
// missing z is a white "--", and z takes a colour only beyond 0.5 either way, while the cumulative
// figures do so for any nonzero value.
Line statistics_line(const MetricsSnapshot& s) {
  Style pressure_style = s.pressure > 1.0 ? kGreen : s.pressure < 1.0 ? kRed : kWhite;
  Span z = s.z ? Span{signed_fixed(*s.z, 2), sign_style(*s.z, 0.5)} : Span{"--", kWhite};
  auto cum = [](double v) { return Span{signed_fixed(v, 1), sign_style(v, 0.0)}; };
  return Line{
      {" Pressure: ", kGray},
      {fixed(s.pressure, 2), pressure_style},
      {"  Z: ", kGray},
      std::move(z),
      {"  Cum100/20/5: ", kGray},
      cum(s.cum100),
      {"/", kGray},
      cum(s.cum20),
      {"/", kGray},
      cum(s.cum5),
      {"  Ticks: ", kGray},
      {fmt::format("{}", s.upticks), kGreen},
      {"/", kGray},
      {fmt::format("{}", s.downticks), kRed},
  };
}

// Bars are scaled to the largest level on either side; sizes of 0 or 1 everywhere scale to 1
// so that a lone one-share level still fills its bar.
std::int64_t bar_scale(std::span<const AggregatedLevel> bids,
                       std::span<const AggregatedLevel> asks) {
  // The result is never below 1, so bar_length can divide by it even when both sides are empty.
  std::int64_t m = 0;
  for (const auto& l : bids) m = std::max(m, l.total_size);
  for (const auto& l : asks) m = std::max(m, l.total_size);
  return m < 2 ? 1 : m;
}

// Rounds up so that any positive size gets at least one block: with a scale of 1000, a size of 1
// gives 0.01 and one block, and 250 gives 2.5 and three.
std::size_t bar_length(std::int64_t total, std::int64_t scale) {
  double n = std::ceil(static_cast<double>(total) / static_cast<double>(scale) * 10.0);
  // The negated test also sends NaN to 0. The cap below keeps the value within size_t's range,
  // since converting a double that does not fit is undefined.
  if (!(n > 0.0)) return 0;
  return static_cast<std::size_t>(std::min(n, 1e9));
}

// The extra columns, each side's outermost: the ladder's middle stays where it was.
constexpr std::size_t kTradedWidth = 9;  // a space, seven digits and the busiest mark
constexpr std::size_t kFlowWidth = 8;    // a space and seven characters

// Which extra columns show, and where the cursor sits; one per frame.
struct LadderExtras {
  bool traded = false;
  bool flow = false;
  std::span<const LevelColumns> bid_columns;
  std::span<const LevelColumns> ask_columns;
  // Null when there is no cursor; otherwise it points into the panel being drawn and must not
  // outlive it.
  const CursorLine* cursor = nullptr;

  // Gives 17 with both columns on. The headings, the rule, blank bid halves and breakdown lines
  // all shift by this amount, which keeps the divider in one column.
  std::size_t side_width() const { return (traded ? kTradedWidth : 0) + (flow ? kFlowWidth : 0); }
  // An index past the end yields a shared empty entry, so a row without column data still prints
  // blank cells of full width.
  static const LevelColumns* at(std::span<const LevelColumns> columns, std::size_t i) {
    static const LevelColumns none;
    return i < columns.size() ? &columns[i] : &none;
  }
};

// Up to seven characters: exact below ten million, shortened above.
std::string traded_text(std::int64_t shares) {
  // 9,999,999 still fits the seven characters exactly; 10,000,000 becomes "10.0M". Zero or less
  // gives an empty text, which the caller pads.
  if (shares <= 0) return {};
  if (shares < 10'000'000) return fmt::format("{}", shares);
  return format_volume(static_cast<double>(shares));
}

// A sign and six digits fill the seven characters, so shortening starts at a million: 1,300,000
// gives "+1.3M". The conversion to double comes before the negation, which would overflow for the
// smallest int64.
std::string flow_text(std::int64_t net) {
  if (net == 0) return {};
  if (net > -1'000'000 && net < 1'000'000) return fmt::format("{:+}", net);
  const double magnitude = net < 0 ? -static_cast<double>(net) : static_cast<double>(net);
  return cat(net < 0 ? "-" : "+", format_volume(magnitude));
}

Style flow_style(std::int64_t net) {
  return net > 0 ? kGreen : kRed;
}

// Appends one ladder row, with the bid's extra columns on the far left and the ask's mirrored on
// the far right. Either level may be null when its side is shorter; blanks then take its place.
void ladder_row(std::vector<Line>& lines, const AggregatedLevel* bid, const AggregatedLevel* ask,
                std::int64_t scale, std::size_t row, const LadderExtras& x) {
  Line line;
  // Three spans per side and the divider make seven; the extra columns add at most three more on
  // each side.
  line.spans.reserve(7 + (x.side_width() > 0 ? 6 : 0));
  const std::size_t side_width = x.side_width();
  // Must run after a side's spans are pushed, since it changes what is already in the line. `from`
  // limits it to that side, and the modifier is or-ed in so existing ones survive.
  const auto highlight = [&](DepthSide side, std::size_t from) {
    if (!x.cursor || x.cursor->side != side || x.cursor->level != row) return;
    for (std::size_t i = from; i < line.spans.size(); ++i) {
      line.spans[i].style.modifiers |= term::modifier::kReversed;
    }
  };
  if (bid) {
    const LevelColumns& c = *LadderExtras::at(x.bid_columns, row);
    if (x.flow)
      line.spans.push_back({fmt::format(" {:>7}", flow_text(c.flow)), flow_style(c.flow)});
    if (x.traded) {
      line.spans.push_back({fmt::format(" {:>7}", traded_text(c.traded)), kCyan});
      line.spans.push_back({c.busiest ? "*" : " ", kYellow});
    }
    // The test before the subtraction keeps the unsigned padding from wrapping if n were above
    // ten. The padding goes on the left, so the blocks end next to the price.
    std::size_t n = bar_length(bid->total_size, scale);
    std::string bar = cat(" ", std::string(n < kBarWidth ? kBarWidth - n : 0, ' '), repeat("█", n));
    line.spans.push_back({fmt::format(" {:>8}", bid->total_size), kGreen});
    line.spans.push_back({std::move(bar), kGreen});
    line.spans.push_back({fmt::format(" {:>8}", price_text(bid->price)), kWhite});
    highlight(DepthSide::Bid, 0);
  } else {
    // Unlike the ask's blank half, this one must include the extra columns, because the divider
    // follows it.
    line.spans.push_back({std::string(side_width + kHalfWidth, ' '), Style{}});
  }
  line.spans.push_back({" │ ", kGray});
  if (ask) {
    // The ask's spans start here, after the divider, so its highlight leaves the bid and the
    // divider alone.
    const std::size_t first = line.spans.size();
    std::size_t n = bar_length(ask->total_size, scale);
    std::string bar = cat(repeat("█", n), std::string(n < kBarWidth ? kBarWidth - n : 0, ' '), " ");
    line.spans.push_back({fmt::format("{:<8} ", price_text(ask->price)), kWhite});
    line.spans.push_back({std::move(bar), kRed});
    line.spans.push_back({fmt::format("{:<8}", ask->total_size), kRed});
    const LevelColumns& c = *LadderExtras::at(x.ask_columns, row);
    if (x.traded) {
      line.spans.push_back({c.busiest ? " *" : "  ", kYellow});
      line.spans.push_back({fmt::format("{:<7}", traded_text(c.traded)), kCyan});
    }
    if (x.flow)
      line.spans.push_back({fmt::format(" {:<7}", flow_text(c.flow)), flow_style(c.flow)});
    highlight(DepthSide::Ask, first);
  } else {
    line.spans.push_back({blank_half(), Style{}});
  }
  lines.push_back(std::move(line));
}

// The result is a view into `name` or a literal, so the string passed in must outlive its use.
std::string_view maker_name(const std::string& name) {
  if (name.empty()) return "L1";
  return name;
}

// One line per market maker under a level that has more than one, on either side.
void breakdown_lines(std::vector<Line>& lines, const AggregatedLevel* bid,
                     const AggregatedLevel* ask, std::size_t left_pad) {
  // A single entry would only repeat the level's own size, so it counts as none.
  std::size_t bid_entries = bid && bid->entries.size() >= 2 ? bid->entries.size() : 0;
  std::size_t ask_entries = ask && ask->entries.size() >= 2 ? ask->entries.size() : 0;
  // The longer side sets the number of lines: three makers on the bid and one on the ask give
  // three lines with the right half empty.
  std::size_t k = std::max(bid_entries, ask_entries);
  for (std::size_t j = 0; j < k; ++j) {
    // The extra columns' width first, in one string sized for the whole half at once.
    std::string left;
    left.reserve(left_pad + kHalfWidth + 8);
    left.append(left_pad, ' ');
    if (j < bid_entries) {
      // Nine columns of size, a space and the six-column bracketed name are followed by blanks up
      // to kHalfWidth. A size of more than nine digits would push the divider to the right.
      const auto& [maker, size] = bid->entries[j];
      fmt::format_to(std::back_inserter(left), "{:>9} [{}]             ", size,
                     pad_right(maker_name(maker), 4));
    } else {
      left += blank_half();
    }
    std::string right;
    if (j < ask_entries) {
      const auto& [maker, size] = ask->entries[j];
      right = fmt::format("              [{}] {}", pad_right(maker_name(maker), 4), size);
    }
    lines.push_back(Line{{std::move(left), kGray}, {" │ ", kGray}, {std::move(right), kGray}});
  }
}

}  // namespace

// Collects all lines from top to bottom first, then draws the border and puts the lines into the
// rectangle it leaves. Each optional line that is present moves the ladder down by one.
void render_book(term::Buffer& buf, const term::Rect& area, const BookPanel& p) {
  std::vector<Line> lines;
  // Only an estimate: many alerts or long breakdowns make the vector grow, which is harmless.
  lines.reserve(16 + 2 * std::max(p.bids.size(), p.asks.size()));

  lines.push_back(header_line(p));
  if (p.health) lines.push_back(health_line(*p.health));
  for (const auto& alert : p.alerts) {
    lines.push_back(Line{{cat(" ", alert, " "), Style{.modifiers = term::modifier::kReversed}}});
  }
  if (!p.status.empty()) lines.push_back(Line{{fmt::format(" ⚠ Depth: {}", p.status), kYellow}});
  if (p.company) {
    Line company{{cat(" ", p.company->long_name), kYellow}};
    if (!p.company->industry.empty() || !p.company->category.empty()) {
      company.spans.push_back(
          {fmt::format(" | {} / {}", p.company->industry, p.company->category), kGray});
    }
    lines.push_back(std::move(company));
  }
  if (!p.both_sides_empty) lines.push_back(statistics_line(p.snapshot));
  // Comparisons are false for NaN, and an infinite figure counts as none.
  const auto positive = [](double v) { return v > 0.0 && std::isfinite(v); };
  // One positive figure is enough to show the line, so the other may still be zero or, if not
  // finite, blank.
  if (positive(p.volume) || positive(p.vwap)) {
    lines.push_back(Line{{" Vol: ", Style{}},
                         {format_volume(p.volume), kCyan},
                         {"  VWAP: ", Style{}},
                         {price_text(p.vwap), kCyan}});
  }
  if (p.luld_enabled) {
    // Both bands and a live band connection are needed, so values left from a dropped connection
    // are not shown.
    if (positive(p.luld_lower) && positive(p.luld_upper) && p.luld_connected) {
      lines.push_back(Line{{" LULD: ", kGray},
                           {cat("▲", format_price(p.luld_upper)), kMagenta},
                           {" / ", kGray},
                           {cat("▼", format_price(p.luld_lower)), kMagenta}});
    } else {
      lines.push_back(Line{{" LULD: connecting...", kGray}});
    }
  }
  if (p.cursor) {
    lines.push_back(cursor_line(*p.cursor));
  } else {
    // Holds the cursor line's place, so the ladder does not jump when a cursor appears.
    lines.emplace_back();
  }
  const LadderExtras extras{
      .traded = p.traded_column,
      .flow = p.flow_column,
      .bid_columns = p.bid_columns,
      .ask_columns = p.ask_columns,
      .cursor = p.cursor ? &*p.cursor : nullptr,
  };
  const std::size_t side_width = extras.side_width();
  if (side_width == 0) {
    lines.push_back(Line{{"     Size  Bar          Price", kGray},
                         {" │ ", kGray},
                         {"Price          Bar  Size", kGray}});
    // One space and 29 dashes put the cross in column 31, right under the divider, which follows a
    // 29-column half and a space.
    lines.push_back(Line{{cat(" ", repeat("─", 29), "┼", repeat("─", 30)), kGray}});
  } else {
    // The headings are appended in ladder_row's order: net flow then traded on the left, the
    // reverse on the right. The blanks ending `right` fill out the size field so that the next
    // heading lines up.
    std::string left;
    std::string right = "Price          Bar  Size    ";
    if (p.flow_column) left += fmt::format(" {:>7}", "Net10s");
    if (p.traded_column) {
      left += fmt::format(" {:>7} ", "Traded");
      right += fmt::format("  {:<7}", "Traded");
    }
    if (p.flow_column) right += fmt::format(" {:<7}", "Net10s");
    left += "     Size  Bar          Price";
    lines.push_back(Line{{std::move(left), kGray}, {" │ ", kGray}, {std::move(right), kGray}});
    lines.push_back(
        Line{{cat(" ", repeat("─", 29 + side_width), "┼", repeat("─", 30 + side_width)), kGray}});
  }

  // Taken over every level handed in, not just those that fit, so bar lengths do not depend on the
  // panel's height.
  const std::int64_t scale = bar_scale(p.bids, p.asks);
  const std::size_t rows = std::max(p.bids.size(), p.asks.size());
  // Lines below the panel would be cut anyway; a deep book need not be formatted past them.
  const std::size_t visible = area.height > 2 ? area.height - 2u : 0u;
  // The two lines subtracted above are the border's. The limit is checked once per level, so a
  // breakdown may run past it, and the footer added afterwards then falls below the panel.
  for (std::size_t i = 0; i < rows && lines.size() < visible; ++i) {
    const AggregatedLevel* bid = i < p.bids.size() ? &p.bids[i] : nullptr;
    const AggregatedLevel* ask = i < p.asks.size() ? &p.asks[i] : nullptr;
    ladder_row(lines, bid, ask, scale, i, extras);
    breakdown_lines(lines, bid, ask, side_width);
  }

  lines.emplace_back();
  lines.push_back(
      Line{{" +/- depth │ / symbol │ l luld │ c chart │ o settings │ ? help │ q quit", kGray}});

  term::Rect inner = term::draw_block(
      buf, area,
      {.title = Line{{fmt::format(" {} L2 Book ", p.symbol), kWhiteBold}}, .border_style = kGray});
  term::draw_paragraph(buf, inner, lines);
}

}  // namespace quillmere::tui

/*
 * Reads a recording from front to back and turns it into one of three CSV tables or a summary. The
 * tables share for_each_record_in(), which decodes the frames and calls back for each record; an
 * exporter supplies the callbacks, writes its header row first and calls finish() last to hand on
 * what is still buffered. Errors of the writer travel back through the callbacks and end the
 * reading. Each function expects a reader that still stands at its first frame.
 */
#include "qmrec/exports.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "core/overloaded.hpp"
#include "model/book.hpp"
#include "relay/l2_records.hpp"
#include "relay/l2_types.hpp"

namespace quillmere::qmrec {

namespace {

constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kEarliest = std::numeric_limits<std::int64_t>::min();

// The window as absolute times, both ends inclusive. A missing end becomes the smallest or largest
// int64, so the comparisons need no special case.
struct Bounds {
  std::int64_t from = kEarliest;
  std::int64_t to = kLatest;

  Bounds(const Window& window, std::int64_t start_ns) {
    if (window.from) from = window.from->resolve(start_ns);
    if (window.to) to = window.to->resolve(start_ns);
  }
};

// The first multiple of `step` at or after `at`; nothing past the last representable one.
std::optional<std::int64_t> grid_at_or_after(std::int64_t at, std::int64_t step) {
  // Division truncates toward zero, which already rounds a negative time up: with step 5, -7 gives
  // q = -1 and the point -5. A positive time with a remainder needs one more: 7 gives q = 1,
  // raised to 2, so 10. `step` must not be zero.
  std::int64_t q = at / step;
  if (at % step != 0 && at > 0) ++q;
  std::int64_t point = 0;
  if (__builtin_mul_overflow(q, step, &point)) return std::nullopt;
  return point;
}

// Every depth record and book reset of a recording in order, each with its frame's time and its
// envelope's number; `on_other` sees the other records. Undecodable messages are skipped as a
// replay skips them; gap frames carry no record. `before_frame` sees every frame's time first,
// even the one past `to` where the reading stops; any callback's error stops it too.
template <class BeforeFrame, class OnDepth, class OnReset, class OnOther>
std::error_code for_each_record_in(record::Reader& reader, std::int64_t to,
                                   BeforeFrame&& before_frame, OnDepth&& on_depth,
                                   OnReset&& on_reset, OnOther&& on_other) {
  while (auto frame = reader.next()) {
    // Comes before the test against `to`, so that export_book() can write the rows due before this
    // frame while the book is still without it.
    if (auto ec = before_frame(frame->time_ns)) return ec;
    // The first frame past `to` ends the reading; later frames are not looked at, even if one
    // carried an earlier time.
    if (frame->time_ns > to) break;
    if (frame->kind == record::FrameKind::BookReset) {
      if (auto ec = on_reset(frame->time_ns)) return ec;
      continue;
    }
    if (frame->kind != record::FrameKind::Message) continue;
    auto envelope = decode_l2_envelope(frame->payload);
    if (!envelope) continue;
    std::error_code failed;
    // These callbacks return nothing, so they cannot stop for_each_record(); after an error the
    // message's remaining records are passed over and the error is returned below. `update` is
    // handed on as an lvalue that export_book() may move from.
    const auto depth = [&](DepthUpdate&& update, DepthOrigin) {
      if (!failed) failed = on_depth(frame->time_ns, envelope->seq, update);
    };
    const auto other = [&](auto&& record) {
      if (!failed) failed = on_other(frame->time_ns, record);
    };
    // Only the message is moved out; envelope->seq stays readable for the callbacks that run
    // during this call.
    for_each_record(std::move(envelope->message), Overloaded{depth, other});
    if (failed) return failed;
  }
  return {};
}

// Serves where an exporter has nothing to do for a callback: it takes any arguments and lets the
// reading go on.
const auto kNoError = [](auto&&...) { return std::error_code{}; };

std::string_view side_text(DepthSide side) {
  return side == DepthSide::Bid ? "bid" : "ask";
}

std::string_view operation_text(DepthOperation operation) {
  switch (operation) {
    case DepthOperation::Insert:
      return "insert";
    case DepthOperation::Update:
      return "update";
    default:
      return "delete";
  }
}

// The columns must keep the order in which write_book_row() fills them: all bid levels, all ask
// levels, then the derived values. Two levels give 1 + 8 + 4 = 13 columns.
void write_book_header(CsvWriter& out, std::size_t levels) {
  out.text("time");
  for (const std::string_view side : {"bid", "ask"}) {
    for (std::size_t i = 1; i <= levels; ++i) {
      out.text(fmt::format("{}_px_{}", side, i));
      out.text(fmt::format("{}_sz_{}", side, i));
    }
  }
  for (const std::string_view name : {"mid", "spread", "microprice", "imbalance"}) out.text(name);
}

// Writes 2 * count cells whatever the book holds; missing levels become empty cells, so that later
// values stay under their headings.
void write_levels(CsvWriter& out, const std::vector<AggregatedLevel>& levels, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (i < levels.size()) {
      out.number(levels[i].price);
      out.integer(levels[i].total_size);
    } else {
      out.empty();
      out.empty();
    }
  }
}

std::error_code write_book_row(CsvWriter& out, std::int64_t time_ns, const L2Book& book,
                               std::size_t levels) {
  const auto bids = L2Book::aggregate(book.bids(), levels, true);
  const auto asks = L2Book::aggregate(book.asks(), levels, false);
  out.time(time_ns);
  write_levels(out, bids, levels);
  write_levels(out, asks, levels);
  // The derived values need both sides, so all four cells stay empty when one is missing.
  if (bids.empty() || asks.empty()) {
    for (int i = 0; i < 4; ++i) out.empty();
    return out.end_row();
  }
  // From the first level of each side, as the row's own columns show them.
  const double bid = bids.front().price;
  const double ask = asks.front().price;
  const auto bid_size = static_cast<double>(bids.front().total_size);
  const auto ask_size = static_cast<double>(asks.front().total_size);
  out.computed((bid + ask) / 2);
  out.computed(ask - bid);
  const double depth = bid_size + ask_size;
  if (depth > 0) {
    // Each price is weighted by the other side's size, which pulls the result toward the side with
    // less size. Bid 100 with size 300 and ask 101 with size 100 give (100 * 100 + 101 * 300) /
    // 400 = 100.75, against a mid of 100.5, and an imbalance of 200 / 400 = 0.5. The test above
    // avoids dividing by zero.
    out.computed((bid * ask_size + ask * bid_size) / depth);
    out.computed((bid_size - ask_size) / depth);
  } else {
    out.empty();
    out.empty();
  }
  return out.end_row();
}

}  // namespace

// Replays the records into one book and writes a row at each multiple of every_ns, whether or not
// anything changed. Records before `from` are applied too, since the first row shows the book they
// built; the window limits only the rows. A row at time t holds what was received up to and
// including t.
std::error_code export_book(record::Reader& reader, const BookOptions& options, CsvWriter& out) {
  const std::int64_t start = reader.header().start_ns;
  const Bounds bounds(options.window, start);
  const std::int64_t every = options.every_ns;
  write_book_header(out, options.levels);
  if (auto ec = out.end_row()) return ec;

  L2Book book(reader.header().symbol);
  // Rows fall on multiples of the interval, not on the start plus intervals: a start 300 ms into a
  // second with a 1 s interval puts the first row on the next whole second.
  std::optional<std::int64_t> next_row = grid_at_or_after(std::max(start, bounds.from), every);
  std::int64_t last_time = start;
  // Rows up to (and including) `until`, each before the records received after its time.
  const auto rows_until = [&](std::int64_t until) -> std::error_code {
    // next_row lives outside the lambda and only advances, so no row is written twice. `to` is
    // tested here as well because the frame that ends the reading still gets here with its later
    // time.
    while (next_row && *next_row <= until && *next_row <= bounds.to) {
      if (auto ec = write_book_row(out, *next_row, book, options.levels)) return ec;
      std::int64_t after = 0;
      next_row =
          __builtin_add_overflow(*next_row, every, &after) ? std::nullopt : std::optional(after);
    }
    return {};
  };
  auto ec = for_each_record_in(
      reader, bounds.to,
      [&](std::int64_t time_ns) {
        last_time = std::max(last_time, time_ns);
        // A row at exactly time_ns has to wait, as more frames may carry the same time. With rows
        // every 1000, a frame at 2000 releases the row at 1000, and the row at 2000 follows when a
        // later frame or the end comes. The test keeps time_ns - 1 from overflowing.
        return time_ns == kEarliest ? std::error_code{} : rows_until(time_ns - 1);
      },
      [&](std::int64_t, std::uint64_t, DepthUpdate& update) {
        book.apply_update(std::move(update));
        return std::error_code{};
      },
      [&](std::int64_t) {
        book.clear();
        return std::error_code{};
      },
      kNoError);
  if (ec) return ec;
  // If the recorded end lies after the last frame, the rows continue up to it with the book
  // unchanged.
  if (const auto end = reader.end_time_ns()) last_time = std::max(last_time, *end);
  // The last interval closes at the first row time at or after the end, so the last row holds
  // every record.
  if (const auto closing = grid_at_or_after(last_time, every)) {
    // A last time of 2300 with rows every 1000 closes at 3000, one of exactly 2000 at 2000. If
    // rounding up overflows, the branch below writes the rest of the grid.
    if (auto e = rows_until(*closing)) return e;
  } else if (auto e = rows_until(kLatest)) {
    return e;
  }
  return out.finish();
}

std::error_code export_trades(record::Reader& reader, const Window& window, CsvWriter& out) {
  const Bounds bounds(window, reader.header().start_ns);
  for (const std::string_view name : {"time", "price", "size", "exchange"}) out.text(name);
  if (auto ec = out.end_row()) return ec;
  const auto on_other = [&](std::int64_t time_ns, auto& record) -> std::error_code {
    // The lambda is instantiated for each record type that reaches it, and the other types need
    // not have these fields, hence `if constexpr`.
    if constexpr (std::is_same_v<std::decay_t<decltype(record)>, TradeUpdate>) {
      if (time_ns < bounds.from) return {};
      out.time(time_ns);
      out.number(record.price);
      out.integer(record.size);
      out.text(record.exchange);
      return out.end_row();
    }
    return {};
  };
  if (auto ec = for_each_record_in(reader, bounds.to, kNoError, kNoError, kNoError, on_other)) {
    return ec;
  }
  return out.finish();
}

std::error_code export_events(record::Reader& reader, const Window& window, CsvWriter& out) {
  const Bounds bounds(window, reader.header().start_ns);
  for (const std::string_view name :
       {"time", "seq", "side", "position", "operation", "price", "size", "market_maker"}) {
    out.text(name);
  }
  if (auto ec = out.end_row()) return ec;
  const auto on_depth = [&](std::int64_t time_ns, std::uint64_t seq,
                            const DepthUpdate& update) -> std::error_code {
    if (time_ns < bounds.from) return {};
    out.time(time_ns);
    // The number belongs to the envelope, so depth records that came in one message share it.
    out.integer(static_cast<std::int64_t>(seq));
    out.text(side_text(update.side));
    out.integer(update.position);
    out.text(operation_text(update.operation));
    out.number(update.price);
    out.integer(update.size);
    out.text(update.market_maker);
    return out.end_row();
  };
  // A reset fills all eight columns, with "reset" under operation and only the time beside it, so
  // that whoever rebuilds the book from this table knows where to empty it.
  const auto on_reset = [&](std::int64_t time_ns) -> std::error_code {
    if (time_ns < bounds.from) return {};
    out.time(time_ns);
    out.empty();
    out.empty();
    out.empty();
    out.text("reset");
    out.empty();
    out.empty();
    out.empty();
    return out.end_row();
  };
  if (auto ec = for_each_record_in(reader, bounds.to, kNoError, on_depth, on_reset, kNoError)) {
    return ec;
  }
  return out.finish();
}

Summary summarize(record::Reader& reader) {
  Summary summary;
  summary.header = reader.header();
  // Begins at the start time and only rises, so a recording without frames has a duration of zero.
  summary.end_ns = summary.header.start_ns;
  while (auto frame = reader.next()) {
    summary.end_ns = std::max(summary.end_ns, frame->time_ns);
    switch (frame->kind) {
      case record::FrameKind::Message:
        if (auto envelope = decode_l2_envelope(frame->payload)) {
          // Indexed by the variant's alternative. summary_text() labels the counts by the same
          // index, so kMessageKinds must keep the variant's order.
          ++summary.messages[envelope->message.index()];
        } else {
          ++summary.undecodable;
        }
        break;
      case record::FrameKind::Gap:
        ++summary.gap_frames;
        // A gap frame whose payload cannot be decoded is counted, but adds nothing to the lost
        // messages.
        summary.dropped += record::decode_gap(frame->payload).value_or(0);
        break;
      case record::FrameKind::BookReset:
        ++summary.book_resets;
        break;
      case record::FrameKind::Header:
      case record::FrameKind::End:
        break;
    }
  }
  if (const auto end = reader.end_time_ns()) summary.end_ns = std::max(summary.end_ns, *end);
  summary.cut_off = reader.truncated();
  return summary;
}

std::string summary_text(const Summary& s) {
  const std::int64_t duration_ms = (s.end_ns - s.header.start_ns) / kNsPerMs;
  // Undecodable messages are part of the total, so the lines indented below "messages" add up to
  // it.
  std::uint64_t total = s.undecodable;
  for (const auto n : s.messages) total += n;
  std::string text;
  const auto line = [&](std::string_view name, const auto& value) {
    // The colon joins the name before the padding, so it stays next to the name while the values
    // line up.
    fmt::format_to(std::back_inserter(text), "{:<17}{}\n", fmt::format("{}:", name), value);
  };
  line("symbol", s.header.symbol);
  line("source", s.header.source);
  line("url", record::strip_api_key(s.header.url));
  line("program", s.header.program);
  line("start", iso_time(s.header.start_ns));
  line("end", iso_time(s.end_ns));
  // Hours are not wrapped at 24, and anything below a millisecond is cut: 3725250 ms prints as
  // 1:02:05.250.
  line("duration",
       fmt::format("{}:{:02}:{:02}.{:03}", duration_ms / 3'600'000, duration_ms / 60'000 % 60,
                   duration_ms / 1000 % 60, duration_ms % 1000));
  line("messages", total);
  for (std::size_t i = 0; i < kMessageKinds.size(); ++i) {
    line(fmt::format("  {}", kMessageKinds[i]), s.messages[i]);
  }
  line("  undecodable", s.undecodable);
  line("gap frames", fmt::format("{} ({} messages lost)", s.gap_frames, s.dropped));
  line("book resets", s.book_resets);
  line("cut off", s.cut_off ? "yes" : "no");
  return text;
}

}  // namespace quillmere::qmrec

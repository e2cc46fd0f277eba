// What `qmrec` makes of a recording: a summary, and CSV tables of book snapshots, trades and
// depth events. Each reads the file once from where the reader stands, in order, with memory
// bounded by the book and one frame, whatever the file's size. The records are the ones a
// replay in the viewer produces (the relay's decoding and record conversion, the viewer's book
// and its aggregation), so a table shows what the screen showed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "qmrec/csv.hpp"
#include "qmrec/times.hpp"
#include "record/format.hpp"

namespace quillmere::qmrec {

// Recorded times to export, both ends included. Frames are read in file order, and reading
// stops at the first one past `to`.
struct Window {
  std::optional<TimeBound> from;
  std::optional<TimeBound> to;
};

struct BookOptions {
  std::int64_t every_ns = kNsPerSecond;
  std::size_t levels = 10;
  Window window;
};

// One row per multiple of `every_ns` since 1970 (so 1s gives whole seconds), from the first at
// or after the start (or `from`) up to the first at or after the recording's end (or the last
// at or before `to`). A row holds the book after every depth record received at or before its
// time; the last row holds the book at the end.
std::error_code export_book(record::Reader& reader, const BookOptions& options, CsvWriter& out);
// One row per trade print the tape shows.
std::error_code export_trades(record::Reader& reader, const Window& window, CsvWriter& out);
// One row per depth record, and one with the operation "reset" where the book started over.
std::error_code export_events(record::Reader& reader, const Window& window, CsvWriter& out);

// The relay's message kinds, in the order of their numbers.
inline constexpr std::array<std::string_view, 6> kMessageKinds = {
    "depth", "trade", "rt_volume", "contract_info", "snapshot", "depth_status"};

struct Summary {
  record::Header header;
  std::int64_t end_ns = 0;  // the end frame's time, or the last frame's in a cut-off file
  std::array<std::uint64_t, kMessageKinds.size()> messages{};
  std::uint64_t undecodable = 0;
  std::uint64_t gap_frames = 0;
  std::uint64_t dropped = 0;  // messages the gap frames say were lost
  std::uint64_t book_resets = 0;
  bool cut_off = false;
};

Summary summarize(record::Reader& reader);
// "symbol: ABAT" and so on, one line each.
std::string summary_text(const Summary& summary);

}  // namespace quillmere::qmrec

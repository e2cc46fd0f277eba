// The plain value records every data source produces and the symbol run consumes.
// They own their texts and never carry the symbol: a record belongs to the run whose
// channel it travels on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace quillmere {

enum class DepthSide : std::uint8_t { Bid = 0, Ask = 1 };

// Bytes of 2 or more are deletes for the book, so producers may pass any byte through.
enum class DepthOperation : std::uint8_t { Insert = 0, Update = 1, Delete = 2 };

// One change of one row of the Level II table.
struct DepthUpdate {
  std::string market_maker;
  double price = 0.0;
  std::int64_t size = 0;
  std::int32_t position = 0;
  DepthSide side = DepthSide::Bid;
  DepthOperation operation = DepthOperation::Insert;
  // When the feed received the message this row came in (UTC nanoseconds; in a replay the
  // recorded time); 0 when the source did not say. Alerts are timed by it, never by the screen.
  std::int64_t received_ns = 0;
};

// Every row a source sent before this one is void: the book starts over, empty. A source sends
// one when it comes back from a lost connection, before the new connection's first row, so
// that rows of the old connection and of the new one never mix.
struct BookReset {
  // When the source started over, in seconds since 1970 (UTC); 0 means now, as a live source
  // leaves it. A replay gives the recorded time, so the tape's break says when it happened.
  std::int64_t wall_seconds = 0;
};

// What travels on a depth channel whose source can start its book over.
using DepthItem = std::variant<DepthUpdate, BookReset>;

// One trade print for the tape and the price chart.
struct TradeUpdate {
  std::string time;
  std::string exchange;
  double price = 0.0;
  std::int64_t size = 0;
  std::int64_t received_ns = 0;  // as in DepthUpdate
};

// Cumulative volume and VWAP. A producer that learned only one of the two writes 0.0 into
// the other.
struct RtVolumeUpdate {
  double total_volume = 0.0;
  double vwap = 0.0;
};

// Limit Up / Limit Down price bands; 0.0 where the source gave no number.
struct LuldUpdate {
  double limit_up = 0.0;
  double limit_down = 0.0;
};

struct CompanyInfo {
  std::string long_name;
  std::string industry;
  std::string category;
};

// What travels on the company channel: absent when the source has nothing.
using CompanyItem = std::optional<CompanyInfo>;

}  // namespace quillmere

// How the broker's messages become feed records. Pure, so that the decoding of what the broker
// sends can be tested and fuzzed without a connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "broker/tws/messages.hpp"
#include "model/feed_records.hpp"

namespace quillmere::ibkr {

// A row whose price is not a finite number becomes a delete of its position.
DepthUpdate convert_depth_l2(const tws::DepthRowL2& row);
DepthUpdate convert_depth_l1(const tws::DepthRow& row);
TradeUpdate convert_trade(const tws::TickByTickLast& trade);

// Truncation toward zero that saturates at the 64-bit limits; NaN counts as 0.
std::int64_t size_to_int(double size);
// "HH:MM:SS" of a time in seconds since the Unix epoch, in UTC.
std::string utc_time_of_day(std::int64_t epoch_seconds);

// The VWAP (fifth ';'-separated field) of an RT Volume text, read strictly as a decimal number.
std::optional<double> parse_rtvolume_vwap(std::string_view text);

}  // namespace quillmere::ibkr

/*
 * Turns broker messages into feed records and plain values, keeping no state between calls. A
 * level-two depth row goes through the level-one conversion and then gains its market maker; depth
 * and trade sizes share one saturating integer conversion. The VWAP is cut out of a separated text
 * and read by a strict parser, which gives nullopt for malformed text but lets infinities and NaN
 * through.
 */
#include "broker/ibkr_convert.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "model/finite.hpp"

namespace quillmere::ibkr {

namespace {

// Folds only ASCII A-Z, and only in `text`, so `lower_word` must already be lower case.
bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A decimal number and nothing else: [sign] (digits [. [digits]] | . digits) [e [sign] digits],
// or one of the words inf, infinity, nan in any letter case (after the optional sign).
std::optional<double> parse_decimal(std::string_view text) {
  // The sign comes off first because from_chars rejects a leading plus. A second sign then fails
  // the digit count below, so "--5" gives nullopt.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const auto sign = [negative](double v) { return negative ? -v : v; };
  if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
    return sign(std::numeric_limits<double>::infinity());
  }
  if (equals_ignoring_case(text, "nan")) return sign(std::numeric_limits<double>::quiet_NaN());

  std::size_t i = 0;
  std::size_t int_digits = 0;
  std::size_t int_leading_zeros = 0;
  while (i < text.size() && is_digit(text[i])) {
    // Counts zeros only until another digit appears: "0050" has four digits and two leading zeros.
    if (text[i] == '0' && int_digits == int_leading_zeros) ++int_leading_zeros;
    ++int_digits;
    ++i;
  }
  std::size_t frac_digits = 0;
  std::size_t frac_leading_zeros = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) {
      if (text[i] == '0' && frac_digits == frac_leading_zeros) ++frac_leading_zeros;
      ++frac_digits;
      ++i;
    }
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      exponent_negative = text[i] == '-';
      ++i;
    }
    if (i == text.size() || !is_digit(text[i])) return std::nullopt;
    while (i < text.size() && is_digit(text[i])) {
      // Saturates: beyond a few thousand the answer is infinity or zero either way.
      if (exponent < 100000) exponent = exponent * 10 + (text[i] - '0');
      ++i;
    }
    if (exponent_negative) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;

  double value = 0.0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // from_chars leaves `value` untouched here, so the result is rebuilt from the counts. "1e400"
  // gives 1 - 0 - 1 + 400 = 400, hence infinity; "0.001e-400" gives -2 - 1 - 400 = -403, hence
  // zero.
  if (ec == std::errc::result_out_of_range) {
    // The decimal exponent of the first significant digit tells overflow from underflow.
    const long magnitude = int_digits > int_leading_zeros
                               ? static_cast<long>(int_digits - int_leading_zeros) - 1 + exponent
                               : -static_cast<long>(frac_leading_zeros) - 1 + exponent;
    return sign(magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0);
  }
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return sign(value);
}

}  // namespace

DepthUpdate convert_depth_l2(const tws::DepthRowL2& row) {
  DepthUpdate update = convert_depth_l1(
      tws::DepthRow{row.req_id, row.position, row.operation, row.side, row.price, row.size});
  // Set after the finite check has run, so a row turned into a delete still carries its market
  // maker.
  update.market_maker = row.market_maker;
  return update;
}

DepthUpdate convert_depth_l1(const tws::DepthRow& row) {
  DepthUpdate update;
  update.price = row.price;
  update.size = size_to_int(row.size);
  update.position = row.position;
  // Side 1 is the bid and every other value the ask. Likewise an operation other than 0 or 2, even
  // an unknown one, becomes an update.
  update.side = row.side == 1 ? DepthSide::Bid : DepthSide::Ask;
  update.operation = row.operation == 0   ? DepthOperation::Insert
                     : row.operation == 2 ? DepthOperation::Delete
                                          : DepthOperation::Update;
  // Has to follow the operation's assignment, which would otherwise overwrite the delete it may
  // put there.
  keep_finite(update);
  return update;
}

TradeUpdate convert_trade(const tws::TickByTickLast& trade) {
  TradeUpdate update;
  update.time = utc_time_of_day(trade.time);
  update.exchange = trade.exchange;
  update.price = trade.price;
  update.size = size_to_int(trade.size);
  return update;
}

std::int64_t size_to_int(double size) {
  if (std::isnan(size)) return 0;
  // 2^63 is exactly representable; every double below it (and at or above -2^63) converts.
  constexpr double kLimit = 9223372036854775808.0;
  // Infinities are caught by these two checks as well; casting a value outside the range would be
  // undefined behaviour.
  if (size >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (size < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(size);
}

std::string utc_time_of_day(std::int64_t epoch_seconds) {
  constexpr std::int64_t kDay = 86400;
  // The remainder keeps the sign of its left operand, hence the added day: -1 gives -1 + 86400 =
  // 86399, shown as 23:59:59.
  const std::int64_t s = ((epoch_seconds % kDay) + kDay) % kDay;
  return fmt::format("{:02}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

std::optional<double> parse_rtvolume_vwap(std::string_view text) {
  // Fields are price; size; time; total volume; VWAP; single-trade flag. Only the VWAP is read,
  // so the text just needs four separators before it.
  std::size_t start = 0;
  for (int separators = 0; separators < 4; ++separators) {
    const auto at = text.find(';', start);
    if (at == std::string_view::npos) return std::nullopt;
    start = at + 1;
  }
  // In "10;2;0;50;9.5;true" `start` now points at 9.5 and the next separator ends it. Without one
  // the field runs to the end of the text; an empty field gives nullopt.
  const auto end = text.find(';', start);
  const auto field = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
  return parse_decimal(field);
}

}  // namespace quillmere::ibkr

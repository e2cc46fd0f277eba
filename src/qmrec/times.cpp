/*
 * Turns nanosecond times into fixed-width UTC text, and turns durations and times typed as text
 * back into nanoseconds. Formatting floors to the millisecond and then to the second, and rebuilds
 * the cached prefix only when the second changes. The parsers consume a view from the front
 * through small helpers and return a value or a message quoting the input. A bound with a leading
 * plus goes through the duration parser and stays an offset until `resolve` gets the recording's
 * start.
 */
#include "qmrec/times.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <limits>

namespace quillmere::qmrec {

namespace {

// Wide enough for a whole number of any unit plus its fraction, with no overflow checks between.
__extension__ typedef __int128 Wide;

using std::chrono::days;
using std::chrono::sys_days;

// Rounds towards minus infinity, which integer division does not for negative times.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  // With a = -1 and b = 1000 the quotient is 0 and the remainder -1, so the result is -1; -2000
  // leaves no remainder and stays -2.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Takes 0 to 99 only: from 100 up the first character would no longer be a digit.
void put2(char* out, unsigned value) {
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
}

// Reads exactly `count` digits.
bool take_digits(std::string_view& text, std::size_t count, std::int64_t& value) {
  if (text.size() < count) return false;
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  // Consumed only once every digit has passed, so a refusal leaves `text` as it was, though
  // `value` may hold part of a number.
  text.remove_prefix(count);
  return true;
}

bool take_char(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

void IsoTimeFormatter::write(std::int64_t time_ns, char* out) {
  const std::int64_t ms = floor_div(time_ns, kNsPerMs);
  const std::int64_t second = floor_div(ms, 1000);
  if (!valid_ || second != second_) {
    const std::int64_t day = floor_div(second, 86'400);
    // Flooring keeps this within 0 to 86,399 before 1970 too: second -1 is day -1 and 86,399,
    // written as 23:59:59.
    const std::int64_t in_day = second - day * 86'400;
    const std::chrono::year_month_day date{sys_days{days{day}}};
    // Nanoseconds in 64 bits span the years 1677 to 2262: always four digits.
    const auto year = static_cast<unsigned>(static_cast<int>(date.year()));
    put2(prefix_, year / 100);
    put2(prefix_ + 2, year % 100);
    prefix_[4] = '-';
    put2(prefix_ + 5, static_cast<unsigned>(date.month()));
    prefix_[7] = '-';
    put2(prefix_ + 8, static_cast<unsigned>(date.day()));
    prefix_[10] = 'T';
    put2(prefix_ + 11, static_cast<unsigned>(in_day / 3600));
    prefix_[13] = ':';
    put2(prefix_ + 14, static_cast<unsigned>(in_day / 60 % 60));
    prefix_[16] = ':';
    put2(prefix_ + 17, static_cast<unsigned>(in_day % 60));
    prefix_[19] = '.';
    second_ = second;
    valid_ = true;
  }
  std::memcpy(out, prefix_, sizeof prefix_);
  const auto milli = static_cast<unsigned>(ms - second * 1000);
  out[20] = static_cast<char>('0' + milli / 100);
  put2(out + 21, milli % 100);
  out[23] = 'Z';
}

std::string iso_time(std::int64_t time_ns) {
  std::string text(IsoTimeFormatter::kSize, '\0');
  IsoTimeFormatter().write(time_ns, text.data());
  return text;
}

tl::expected<std::int64_t, std::string> parse_duration(std::string_view text, bool allow_zero) {
  const auto refuse = [&] {
    return tl::unexpected(fmt::format(
        "{} is not a duration (a number and ms, s, m or h: 250ms, 1s, 1.5m, 2h)", text));
  };
  std::string_view rest = text;
  Wide whole = 0;
  std::size_t digits = 0;
  while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
    whole = whole * 10 + (rest.front() - '0');
    // Checked at each digit, so `whole` stays within 64 bits and its product with the largest
    // unit, 3.6e12, fits in `Wide`.
    if (whole > std::numeric_limits<std::int64_t>::max()) return refuse();
    rest.remove_prefix(1);
    ++digits;
  }
  Wide fraction = 0;
  Wide scale = 1;
  if (take_char(rest, '.')) {
    std::size_t fraction_digits = 0;
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
      // Digits past the ninth cannot make a whole millisecond of any unit differ.
      if (fraction_digits < 18) {
        fraction = fraction * 10 + (rest.front() - '0');
        scale *= 10;
      } else if (rest.front() != '0') {
        return refuse();
      }
      rest.remove_prefix(1);
      ++fraction_digits;
    }
    if (fraction_digits == 0) return refuse();
  }
  if (digits == 0) return refuse();
  std::int64_t unit = 0;
  if (rest == "ms") {
    unit = kNsPerMs;
  } else if (rest == "s") {
    unit = kNsPerSecond;
  } else if (rest == "m") {
    unit = 60 * kNsPerSecond;
  } else if (rest == "h") {
    unit = 3600 * kNsPerSecond;
  } else {
    return refuse();
  }
  // Multiplying before dividing leaves a remainder when part of a nanosecond would be cut. 1.5m
  // has fraction 5, scale 10 and unit 60e9: 300e9 / 10 adds 30e9 to 60e9. 0.0001s divides evenly
  // to 100,000 ns but fails the millisecond test.
  const Wide fraction_ns = fraction * unit;
  const Wide ns = whole * unit + fraction_ns / scale;
  if (fraction_ns % scale != 0 || ns % kNsPerMs != 0) {
    return tl::unexpected(fmt::format("{} is not a whole number of milliseconds", text));
  }
  if (ns > std::numeric_limits<std::int64_t>::max()) {
    return tl::unexpected(fmt::format("{} is too long", text));
  }
  if (ns == 0 && !allow_zero) return tl::unexpected(fmt::format("{} is not longer than 0", text));
  return static_cast<std::int64_t>(ns);
}

tl::expected<TimeBound, std::string> parse_time_bound(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    // Zero is allowed here, so +0s names the start itself.
    auto offset = parse_duration(text.substr(1), true);
    if (!offset) return tl::unexpected(offset.error());
    return TimeBound{true, *offset};
  }
  const auto refuse = [&] {
    return tl::unexpected(fmt::format(
        "{} is not a time (2026-12-17T14:03:05Z, or +DUR from the recording's start)", text));
  };
  std::string_view rest = text;
  std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!take_digits(rest, 4, year) || !take_char(rest, '-') || !take_digits(rest, 2, month) ||
      !take_char(rest, '-') || !take_digits(rest, 2, day)) {
    return refuse();
  }
  if (!take_char(rest, 'T') && !take_char(rest, ' ')) return refuse();
  if (!take_digits(rest, 2, hour) || !take_char(rest, ':') || !take_digits(rest, 2, minute)) {
    return refuse();
  }
  std::int64_t fraction_ns = 0;
  if (take_char(rest, ':')) {
    if (!take_digits(rest, 2, second)) return refuse();
    if (take_char(rest, '.')) {
      std::int64_t scale = kNsPerSecond;
      std::size_t count = 0;
      while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
        // The ninth digit is worth 1 ns, so a tenth is refused. For .25 the digits add 200,000,000
        // and 50,000,000.
        if (count == 9) return refuse();
        scale /= 10;
        fraction_ns += (rest.front() - '0') * scale;
        rest.remove_prefix(1);
        ++count;
      }
      if (count == 0) return refuse();
    }
  }
  // The result is ignored because the Z is optional; whatever follows it, such as a zone offset,
  // leaves `rest` non-empty and is refused.
  take_char(rest, 'Z');
  if (!rest.empty() || hour > 23 || minute > 59 || second > 59) return refuse();
  const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(year)},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // Catches days that the month does not have, such as 2026-02-30, before the conversion to a day
  // count.
  if (!date.ok()) return refuse();
  const std::int64_t days_since = sys_days{date}.time_since_epoch().count();
  const std::int64_t seconds = days_since * 86'400 + hour * 3600 + minute * 60 + second;
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(seconds, kNsPerSecond, &ns) ||
      __builtin_add_overflow(ns, fraction_ns, &ns)) {
    return tl::unexpected(fmt::format("{} is outside the years 1678 to 2261", text));
  }
  return TimeBound{false, ns};
}

std::int64_t TimeBound::resolve(std::int64_t start_ns) const {
  if (!from_start) return ns;
  std::int64_t at = 0;
  // A start near the top of the range plus a long offset ends at the latest time there is, instead
  // of wrapping round to a negative one.
  if (__builtin_add_overflow(start_ns, ns, &at)) return std::numeric_limits<std::int64_t>::max();
  return at;
}

}  // namespace quillmere::qmrec

// The times and durations of the exporter's command line and of its rows. Recorded times are
// UTC nanoseconds since 1970; the text is ISO 8601 in UTC with milliseconds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace quillmere::qmrec {

inline constexpr std::int64_t kNsPerMs = 1'000'000;
inline constexpr std::int64_t kNsPerSecond = 1'000'000'000;

// "2026-12-17T14:03:05.250Z". Cut to the millisecond, never rounded up, so that a row is never
// stamped later than the moment it describes.
std::string iso_time(std::int64_t time_ns);

// Writes the same 24 characters at `out`, reusing the date and clock of the previous call
// when the second is the same (rows come in time order, mostly within one second).
class IsoTimeFormatter {
 public:
  static constexpr std::size_t kSize = 24;
  void write(std::int64_t time_ns, char* out);

 private:
  std::int64_t second_ = 0;
  bool valid_ = false;
  char prefix_[20] = {};  // "2026-12-17T14:03:05."
};

// A DUR: a decimal number and a unit, ms, s, m or h ("250ms", "1.5s", "2m"), a whole number
// of milliseconds. Zero is refused unless `allow_zero`.
tl::expected<std::int64_t, std::string> parse_duration(std::string_view text, bool allow_zero);

// A T: an ISO 8601 time in UTC ("2026-12-17T14:03:05Z", seconds, fraction and the Z being
// optional, a space allowed for the T), or an offset from the recording's start written as
// "+" and a DUR ("+90s").
struct TimeBound {
  bool from_start = false;
  std::int64_t ns = 0;  // since 1970, or since the start

  std::int64_t resolve(std::int64_t start_ns) const;
};
tl::expected<TimeBound, std::string> parse_time_bound(std::string_view text);

}  // namespace quillmere::qmrec

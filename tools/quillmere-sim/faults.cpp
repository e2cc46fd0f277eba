/*
 * Decides when a simulated connection misbehaves and produces the broken bytes it sends. Random
 * faults come from FaultInjector, whose generator advances with each draw, so the order of calls
 * is part of what a seed reproduces. Drops and stalls are pure functions of the options and the
 * connection's age.
 */
#include "faults.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

namespace quillmere::sim {

namespace {

// The whole text must be one number: "2.5" passes, "2.5s" leaves ptr short of the end. from_chars
// also reads "inf" and "nan", hence the isfinite test.
std::optional<double> parse_seconds(std::string_view text) {
  double value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || !std::isfinite(value) || value <= 0) return std::nullopt;
  return value;
}

}  // namespace

// Splits at the first colon, so "30:2.5" gives 30 and 2.5, while "1:2:3" fails because "2:3" is
// not a number.
tl::expected<std::pair<Seconds, Seconds>, std::string> parse_stall(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    return tl::unexpected(std::string("expected S:D (stall D seconds every S seconds)"));
  }
  const auto every = parse_seconds(text.substr(0, colon));
  const auto length = parse_seconds(text.substr(colon + 1));
  if (!every || !length) {
    return tl::unexpected(std::string("S and D must be positive numbers of seconds"));
  }
  return std::pair{Seconds(*every), Seconds(*length)};
}

// The XOR gives this generator a different starting state from one seeded with the plain seed.
FaultInjector::FaultInjector(const FaultOptions& options, std::uint64_t seed)
    : options_(options), rng_(seed ^ 0xfa017ULL) {}

bool FaultInjector::corrupt_next() {
  // A share of 0 returns before drawing and leaves the generator untouched; a share of 1 is true
  // each time because unit stays below 1.
  return options_.corrupt > 0 && rng_.chance(options_.corrupt);
}

std::uint64_t FaultInjector::seq_skip() {
  if (options_.skip_seq <= 0 || !rng_.chance(options_.skip_seq)) return 0;
  return static_cast<std::uint64_t>(rng_.between(1, 5));
}

void FaultInjector::garbage(std::string& out) {
  const auto noise = [&](std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) out.push_back(static_cast<char>(rng_.below(256)));
  };
  switch (rng_.below(3)) {
    case 0:
      out.push_back(static_cast<char>(0xc1));  // a byte MessagePack never uses
      noise(rng_.between(0, 40));
      break;
    case 1:
      out.push_back(static_cast<char>(0x93));  // an array where a map must be
      noise(rng_.between(0, 40));
      break;
    // 0x89 announces nine entries, as encode_event does for depth, and 0xa3 a three-byte string.
    // The length is given explicitly as 5 bytes.
    default:
      // A depth envelope cut off after its first key.
      out.append("\x89\xa3seq", 5);
      break;
  }
}

bool drop_due(const FaultOptions& options, Seconds age) {
  return options.drop_every.count() > 0 && age >= options.drop_every;
}

std::optional<Seconds> stall_end(const FaultOptions& options, Seconds age) {
  const double every = options.stall_every.count();
  const double length = options.stall_for.count();
  if (every <= 0 || length <= 0 || age.count() < every) return std::nullopt;
  // Stalls start at every, 2*every, ...; with length >= every they merge into one.
  if (length >= every) return Seconds(std::numeric_limits<double>::infinity());
  // With every 10 and length 3, age 12 rounds down to a start of 10 and yields 13; age 14 is past
  // that end and yields nothing.
  const double start = std::floor(age.count() / every) * every;
  if (age.count() < start + length) return Seconds(start + length);
  return std::nullopt;
}

}  // namespace quillmere::sim

// What the simulator knows of an instrument before any market runs on it: a deterministic
// random source, the quoting venues, a made-up company and the price it trades around. All of
// it is a pure function of the symbol (and the seed handed to Rng), so every connection and
// every run agrees on it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillmere::sim {

// Deterministic on every platform (the standard distributions are not), cheap enough to call
// several times per message at full speed.
class Rng {
 public:
  explicit Rng(std::uint64_t seed);
  std::uint64_t next();
  std::uint64_t below(std::uint64_t n);                    // 0 .. n-1; n must be > 0
  std::int64_t between(std::int64_t lo, std::int64_t hi);  // lo .. hi inclusive
  double unit();                                           // [0, 1)
  bool chance(double p) { return unit() < p; }

 private:
  std::array<std::uint64_t, 4> s_{};
};

std::uint64_t symbol_hash(std::string_view symbol);

// One tick is one cent; prices are kept as whole ticks and only turned into floats on the way
// out, so equal prices are always bit-identical.
inline constexpr double kTicksPerDollar = 100.0;
inline double ticks_to_price(std::int64_t ticks) {
  return static_cast<double>(ticks) / kTicksPerDollar;
}

// The venues and market-maker ids that quote.
std::span<const std::string_view> market_makers();

struct ContractDetails {
  std::string long_name;
  std::string industry;
  std::string category;
};

// Made-up but stable descriptions: the same symbol always gets the same company.
ContractDetails contract_details(std::string_view symbol);

// The price the symbol's book is centred on and drawn back to; whole cents, at least $2.
std::int64_t reference_ticks(std::string_view symbol);

struct LuldBands {
  double limit_up = 0.0;
  double limit_down = 0.0;
};

// Bands of plus and minus five percent around the reference price, in whole cents.
LuldBands luld_bands(std::string_view symbol);

}  // namespace quillmere::sim

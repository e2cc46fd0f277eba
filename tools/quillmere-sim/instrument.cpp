/*
 * Derives an instrument's fixed properties from its symbol. symbol_hash turns the text into a
 * seed, Rng expands that into a repeatable sequence, and the sequence picks a company from the
 * tables or a price in ticks. Nothing is stored between calls, so results stay equal only while
 * the hash, the generator, the tables and the order of draws stay as they are.
 */
#include "instrument.hpp"

#include <bit>
#include <cmath>

namespace quillmere::sim {

namespace {

constexpr std::array<std::string_view, 20> kMakers = {
    "ARCA", "NSDQ", "EDGX", "BATS", "IEX",  "MEMX", "BYX",  "EDGA", "NYSE", "AMEX",
    "PHLX", "CINN", "LTSE", "PSX",  "CDEL", "VIRT", "SUSQ", "GSCO", "UBSS", "JPMS"};

struct Industry {
  std::string_view industry;
  std::string_view category;
  std::string_view noun;
};

// contract_details picks a row by index, so adding, removing or reordering rows gives existing
// symbols other companies; the same holds for the two name tables.
constexpr std::array<Industry, 12> kIndustries = {{
    {"Industrial", "Batteries", "Battery Technologies"},
    {"Consumer, Non-cyclical", "Biotechnology", "Therapeutics"},
    {"Technology", "Semiconductors", "Microsystems"},
    {"Energy", "Oil & Gas Exploration", "Petroleum"},
    {"Communications", "Internet Services", "Networks"},
    {"Financial", "Regional Banks", "Bancorp"},
    {"Basic Materials", "Specialty Chemicals", "Chemicals"},
    {"Consumer, Cyclical", "Apparel Retail", "Outfitters"},
    {"Utilities", "Electric Utilities", "Power & Light"},
    {"Technology", "Software", "Software"},
    {"Industrial", "Aerospace & Defense", "Aerospace"},
    {"Consumer, Non-cyclical", "Medical Devices", "Medical"},
}};

constexpr std::array<std::string_view, 16> kNamePrefixes = {
    "Northwind", "Bluestone",  "Silverline", "Harborview", "Crescent",  "Ironwood",
    "Redcliff",  "Summit",     "Granite",    "Lakeshore",  "Pinecrest", "Westbrook",
    "Starling",  "Copperleaf", "Evergreen",  "Tidewater"};

constexpr std::array<std::string_view, 4> kNameSuffixes = {"Inc", "Corp", "Holdings Inc",
                                                           "Group Ltd"};

// Advances the caller's state and returns a scrambled copy of it.
std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

Rng::Rng(std::uint64_t seed) {
  // Successive splitmix64 states differ and the scrambling is one-to-one, so the four words cannot
  // all be zero, a state xoshiro would never leave.
  for (auto& word : s_) word = splitmix64(seed);
}

std::uint64_t Rng::next() {
  // xoshiro256**
  const std::uint64_t result = std::rotl(s_[1] * 5, 7) * 9;
  // Taken before s_[1] is overwritten below; the order of these updates defines the sequence.
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = std::rotl(s_[3], 45);
  return result;
}

std::uint64_t Rng::below(std::uint64_t n) {
  // The modulo bias is below 2^-40 for every range used here.
  return next() % n;
}

// For 1 and 5, below(5) gives 0 to 4 and the result is 1 to 5. lo must not exceed hi: with hi one
// less than lo the range wraps to 0 and the modulo divides by zero.
std::int64_t Rng::between(std::int64_t lo, std::int64_t hi) {
  return lo + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(hi - lo) + 1));
}

double Rng::unit() {
  // Keeps the top 53 bits, as many as a double holds exactly, so the largest result is 1 - 2^-53
  // and never rounds up to 1.
  return static_cast<double>(next() >> 11) * 0x1.0p-53;
}

std::uint64_t symbol_hash(std::string_view symbol) {
  std::uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a
  // Reading bytes as unsigned keeps the hash the same where plain char is signed, even for bytes
  // above 0x7f.
  for (unsigned char c : symbol) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::span<const std::string_view> market_makers() {
  return kMakers;
}

ContractDetails contract_details(std::string_view symbol) {
  // The XOR separates these draws from those of reference_ticks, which seeds with the bare hash.
  Rng rng(symbol_hash(symbol) ^ 0xc0ffee);
  const auto& industry = kIndustries[rng.below(kIndustries.size())];
  const auto prefix = kNamePrefixes[rng.below(kNamePrefixes.size())];
  const auto suffix = kNameSuffixes[rng.below(kNameSuffixes.size())];
  std::string name;
  name.append(prefix).append(" ").append(industry.noun).append(" ").append(suffix);
  return {std::move(name), std::string(industry.industry), std::string(industry.category)};
}

std::int64_t reference_ticks(std::string_view symbol) {
  Rng rng(symbol_hash(symbol));
  // Mostly small and mid caps, now and then an expensive name.
  return rng.chance(0.2) ? rng.between(10000, 45000) : rng.between(200, 8000);
}

LuldBands luld_bands(std::string_view symbol) {
  // For 333 ticks the products 349.65 and 316.35 round to 350 and 316, giving bands of 3.50 and
  // 3.16.
  const auto ref = static_cast<double>(reference_ticks(symbol));
  return {ticks_to_price(static_cast<std::int64_t>(std::llround(ref * 1.05))),
          ticks_to_price(static_cast<std::int64_t>(std::llround(ref * 0.95)))};
}

}  // namespace quillmere::sim

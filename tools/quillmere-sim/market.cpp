#include "market.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <span>

namespace quillmere::sim {

namespace {

constexpr std::array<std::string_view, 20> kMakers = {
    "ARCA", "NSDQ", "EDGX", "BATS", "IEX",  "MEMX", "BYX",  "EDGA", "NYSE", "AMEX",
    "PHLX", "CINN", "LTSE", "PSX",  "CDEL", "VIRT", "SUSQ", "GSCO", "UBSS", "JPMS"};

constexpr std::array<std::string_view, 6> kStatusNotes = {
    "Depth feed delayed: NSDQ quotes are stale",
    "Partial book: EDGX depth unavailable",
    "Market maker quotes throttled by the exchange",
    "Depth subscription degraded, reconnecting upstream",
    "IEX depth temporarily unavailable",
    "Book rebuilding after an upstream gap"};

struct Industry {
  std::string_view industry;
  std::string_view category;
  std::string_view noun;
};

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

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::array<char, 8> clock_text(std::chrono::system_clock::time_point now) {
  const auto since_midnight =
      std::chrono::floor<std::chrono::seconds>(now - std::chrono::floor<std::chrono::days>(now));
  const auto secs = static_cast<int>(since_midnight.count());
  const int parts[3] = {secs / 3600, (secs / 60) % 60, secs % 60};
  std::array<char, 8> text{};
  for (int i = 0; i < 3; ++i) {
    text[static_cast<std::size_t>(i * 3)] = static_cast<char>('0' + parts[i] / 10);
    text[static_cast<std::size_t>(i * 3 + 1)] = static_cast<char>('0' + parts[i] % 10);
    if (i < 2) text[static_cast<std::size_t>(i * 3 + 2)] = ':';
  }
  return text;
}

}  // namespace

Rng::Rng(std::uint64_t seed) {
  for (auto& word : s_) word = splitmix64(seed);
}

std::uint64_t Rng::next() {
  // xoshiro256**
  const std::uint64_t result = std::rotl(s_[1] * 5, 7) * 9;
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

std::int64_t Rng::between(std::int64_t lo, std::int64_t hi) {
  return lo + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(hi - lo) + 1));
}

double Rng::unit() {
  return static_cast<double>(next() >> 11) * 0x1.0p-53;
}

std::uint64_t symbol_hash(std::string_view symbol) {
  std::uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a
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
  const auto ref = static_cast<double>(reference_ticks(symbol));
  return {ticks_to_price(static_cast<std::int64_t>(std::llround(ref * 1.05))),
          ticks_to_price(static_cast<std::int64_t>(std::llround(ref * 0.95)))};
}

Market::Market(std::string symbol, std::uint64_t seed, MarketMix mix)
    : symbol_(std::move(symbol)), rng_(seed ^ symbol_hash(symbol_)), mix_(mix) {
  levels_ = static_cast<int>(rng_.between(kMinLevels, kMaxLevels));
  reference_ = reference_ticks(symbol_);
  bid_top_ = reference_ - rng_.between(0, 1);
  ask_top_ = bid_top_ + rng_.between(1, 2);
  const auto positions = static_cast<std::size_t>(levels_ * kMaxMakersPerLevel);
  rows_[0].resize(positions);
  rows_[1].resize(positions);
  pending_.reserve(64);
  // Best levels first, so a fresh table reads top-down like a broker's.
  for (int i = 0; i < levels_; ++i) {
    populate_level(Side::Bid, level_price(Side::Bid, i));
    populate_level(Side::Ask, level_price(Side::Ask, i));
  }
  // The day so far: some volume already traded around the reference price.
  volume_ = static_cast<double>(rng_.between(500, 20000) * 100);
  notional_ = volume_ * ticks_to_price(reference_) * (1.0 + (rng_.unit() - 0.5) * 0.01);
  pending_.clear();
  pending_head_ = 0;
}

std::vector<SnapshotRow> Market::snapshot(Side side) const {
  std::vector<SnapshotRow> out;
  const auto& rows = side_rows(side);
  out.reserve(rows.size());
  for (std::size_t p = 0; p < rows.size(); ++p) {
    const auto& row = rows[p];
    SnapshotRow entry;
    entry.position = static_cast<std::int32_t>(p);
    entry.side = side;
    if (row.live) {
      entry.price = ticks_to_price(row.price);
      entry.size = row.size;
      entry.maker = kMakers[row.maker];
    }
    out.push_back(entry);
  }
  return out;
}

VolumeStats Market::volume() const {
  return {volume_, volume_ > 0 ? notional_ / volume_ : 0.0};
}

bool Market::in_range(Side side, std::int64_t price) const {
  return side == Side::Bid ? price <= bid_top_ && price > bid_top_ - levels_
                           : price >= ask_top_ && price < ask_top_ + levels_;
}

std::int64_t Market::level_price(Side side, int index) const {
  return side == Side::Bid ? bid_top_ - index : ask_top_ + index;
}

int Market::quotes_at(Side side, std::int64_t price) const {
  int n = 0;
  for (const auto& row : side_rows(side)) n += row.live && row.price == price;
  return n;
}

bool Market::maker_quotes_at(Side side, std::int64_t price, std::uint8_t maker) const {
  for (const auto& row : side_rows(side)) {
    if (row.live && row.price == price && row.maker == maker) return true;
  }
  return false;
}

int Market::random_live_row(Side side) {
  const auto& rows = side_rows(side);
  for (int attempt = 0; attempt < 8; ++attempt) {
    const auto p = rng_.below(rows.size());
    if (rows[p].live) return static_cast<int>(p);
  }
  for (std::size_t p = 0; p < rows.size(); ++p) {
    if (rows[p].live) return static_cast<int>(p);
  }
  return -1;
}

std::int64_t Market::quote_size() {
  // Round lots, mostly small, now and then a large block.
  return (rng_.chance(0.1) ? rng_.between(20, 100) : rng_.between(1, 20)) * 100;
}

void Market::insert_quote(Side side, std::int64_t price, std::uint8_t maker, std::int64_t size) {
  auto& rows = side_rows(side);
  const auto free = std::find_if(rows.begin(), rows.end(), [](const Row& r) { return !r.live; });
  if (free == rows.end()) return;  // cannot happen: a side has room for every level's makers
  *free = Row{.price = price, .size = size, .maker = maker, .live = true};
  push(DepthChange{.side = side,
                   .op = RowOp::Insert,
                   .position = static_cast<std::int32_t>(free - rows.begin()),
                   .price = ticks_to_price(price),
                   .size = size,
                   .maker = kMakers[maker]});
}

void Market::set_size(Side side, int position, std::int64_t size) {
  auto& row = side_rows(side)[static_cast<std::size_t>(position)];
  row.size = size;
  push(DepthChange{.side = side,
                   .op = RowOp::Update,
                   .position = position,
                   .price = ticks_to_price(row.price),
                   .size = size,
                   .maker = kMakers[row.maker]});
}

void Market::delete_row(Side side, int position) {
  auto& row = side_rows(side)[static_cast<std::size_t>(position)];
  row.live = false;
  push(DepthChange{.side = side,
                   .op = RowOp::Delete,
                   .position = position,
                   .price = ticks_to_price(row.price),
                   .size = 0,
                   .maker = kMakers[row.maker]});
}

void Market::populate_level(Side side, std::int64_t price) {
  const auto makers = rng_.between(1, 4);
  for (std::int64_t i = 0; i < makers; ++i) {
    std::uint8_t maker = 0;
    do {
      maker = static_cast<std::uint8_t>(rng_.below(kMakers.size()));
    } while (maker_quotes_at(side, price, maker));
    insert_quote(side, price, maker, quote_size());
  }
}

void Market::clear_level(Side side, std::int64_t price) {
  const auto& rows = side_rows(side);
  for (std::size_t p = 0; p < rows.size(); ++p) {
    if (rows[p].live && rows[p].price == price) delete_row(side, static_cast<int>(p));
  }
}

MarketEvent Market::next(std::chrono::system_clock::time_point now) {
  if (settled()) {
    pending_.clear();
    pending_head_ = 0;
    const double r = rng_.unit();
    const double status_chance = status_shown_ ? mix_.status_cleared : mix_.status_shown;
    if (r < status_chance) {
      status_shown_ = !status_shown_;
      push(DepthStatusText{status_shown_ ? kStatusNotes[rng_.below(kStatusNotes.size())]
                                         : std::string_view{}});
    } else if (r < status_chance + mix_.trade) {
      draw_trade(now);
    } else if (r < status_chance + mix_.trade + mix_.price_move) {
      draw_price_move();
    } else {
      draw_depth_change();
    }
  }
  return pending_[pending_head_++];
}

void Market::draw_depth_change() {
  const Side side = rng_.chance(0.5) ? Side::Bid : Side::Ask;
  const double kind = rng_.unit();
  if (kind >= 0.6) {
    const auto price =
        level_price(side, static_cast<int>(rng_.below(static_cast<std::uint64_t>(levels_))));
    if (kind < 0.8) {
      if (quotes_at(side, price) < kMaxMakersPerLevel) {
        std::uint8_t maker = 0;
        do {
          maker = static_cast<std::uint8_t>(rng_.below(kMakers.size()));
        } while (maker_quotes_at(side, price, maker));
        insert_quote(side, price, maker, quote_size());
        return;
      }
    } else {
      const int position = random_live_row(side);
      const auto& row = side_rows(side)[static_cast<std::size_t>(position)];
      // The last quote of a level stays, so every level in range keeps at least one row.
      if (quotes_at(side, row.price) > 1) {
        delete_row(side, position);
        return;
      }
    }
  }
  const int position = random_live_row(side);
  const auto old_size = side_rows(side)[static_cast<std::size_t>(position)].size;
  auto size = std::max<std::int64_t>(100, old_size + rng_.between(-5, 5) * 100);
  if (size == old_size) size += 100;
  set_size(side, position, size);
}

void Market::draw_price_move() {
  // Drawn back towards the reference price, so the book stays well inside the LULD bands.
  const double mid = static_cast<double>(bid_top_ + ask_top_) / 2.0;
  const double deviation =
      (mid - static_cast<double>(reference_)) / static_cast<double>(reference_);
  const double up_chance = std::clamp(0.5 - 8.0 * deviation, 0.15, 0.85);
  bool up = rng_.chance(up_chance);
  if (bid_top_ - levels_ < 1) up = true;  // keep every bid level above zero
  const auto spread = ask_top_ - bid_top_;
  const bool move_ask = up ? (spread == 1 || (spread < 3 && rng_.chance(0.5)))
                           : (spread >= 3 || (spread > 1 && rng_.chance(0.5)));
  if (move_ask && up) {
    clear_level(Side::Ask, ask_top_);
    ++ask_top_;
    populate_level(Side::Ask, level_price(Side::Ask, levels_ - 1));
  } else if (move_ask) {
    clear_level(Side::Ask, level_price(Side::Ask, levels_ - 1));
    --ask_top_;
    populate_level(Side::Ask, ask_top_);
  } else if (up) {
    clear_level(Side::Bid, level_price(Side::Bid, levels_ - 1));
    ++bid_top_;
    populate_level(Side::Bid, bid_top_);
  } else {
    clear_level(Side::Bid, bid_top_);
    --bid_top_;
    populate_level(Side::Bid, level_price(Side::Bid, levels_ - 1));
  }
}

void Market::draw_trade(std::chrono::system_clock::time_point now) {
  // A buyer lifts the best offer, a seller hits the best bid.
  const Side side = rng_.chance(0.5) ? Side::Ask : Side::Bid;
  const auto price = side == Side::Ask ? ask_top_ : bid_top_;
  int position = -1;
  int seen = 0;
  const auto& rows = side_rows(side);
  for (std::size_t p = 0; p < rows.size(); ++p) {
    if (rows[p].live && rows[p].price == price &&
        rng_.below(static_cast<std::uint64_t>(++seen)) == 0) {
      position = static_cast<int>(p);
    }
  }
  if (position < 0) return draw_depth_change();  // cannot happen: every level keeps a row
  const auto& row = rows[static_cast<std::size_t>(position)];
  const auto size = std::min(row.size, rng_.between(1, 10) * 100);
  push(TradePrint{.time = clock_text(now),
                  .price = ticks_to_price(price),
                  .size = size,
                  .exchange = kMakers[row.maker]});
  if (row.size > size) {
    set_size(side, position, row.size - size);
  } else {
    delete_row(side, position);
    if (quotes_at(side, price) == 0) populate_level(side, price);  // the level refills at once
  }
  volume_ += static_cast<double>(size);
  notional_ += static_cast<double>(size) * ticks_to_price(price);
  push(volume());
}

}  // namespace quillmere::sim

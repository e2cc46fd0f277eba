#include "market.hpp"

#include <algorithm>
#include <cmath>

namespace quillmere::sim {

namespace {

constexpr std::array<std::string_view, 6> kStatusNotes = {
    "Depth feed delayed: NSDQ quotes are stale",
    "Partial book: EDGX depth unavailable",
    "Market maker quotes throttled by the exchange",
    "Depth subscription degraded, reconnecting upstream",
    "IEX depth temporarily unavailable",
    "Book rebuilding after an upstream gap"};

// A feed slower than the market falls behind by at most this much: what it had no messages
// for is forgotten rather than delivered in one burst later.
constexpr double kBacklogSeconds = 1.0;
// A spread wider than a tick fills in within a fraction of a second per extra tick.
constexpr double kImprovementsPerSecond = 3.0;
// A fast feed trades a little more as well (each event may add one), but never more often
// than this gap, so a load test at millions of messages a second still has a market that
// rests.
constexpr double kExtraTradeChance = 0.004;
constexpr double kExtraTradeGapSeconds = 0.05;
constexpr int kMaxWalls = 2;
constexpr std::int64_t kLargestSweep = 5000;
// Fleeting quotes come and go at the best few levels, a few per side at a time.
constexpr std::uint64_t kFleetingDepth = 3;
constexpr std::size_t kFewestFleeting = 2;
constexpr std::size_t kMostFleeting = 6;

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

double uniform(Rng& rng, double lo, double hi) {
  return lo + (hi - lo) * rng.unit();
}

Side other(Side side) {
  return side == Side::Bid ? Side::Ask : Side::Bid;
}

std::string_view maker_name(std::uint8_t maker) {
  return market_makers()[maker];
}

}  // namespace

Market::Market(std::string symbol, std::uint64_t seed, MarketMix mix)
    : symbol_(std::move(symbol)), rng_(seed ^ symbol_hash(symbol_)), mix_(mix) {
  levels_ = static_cast<int>(rng_.between(kMinLevels, kMaxLevels));
  reference_ = reference_ticks(symbol_);
  // A percent inside the LULD bands, so that no touch ever sits on a band.
  const auto reach = std::max<std::int64_t>(2, reference_ * 4 / 100);
  highest_ask_ = reference_ + reach;
  lowest_bid_ = reference_ - reach;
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
  next_spell_ = uniform(rng_, 20.0, 60.0);
  next_trade_ = wait(mix_.trades_per_second);
  // Early enough that a demo shows one within its first minute.
  next_wall_ = uniform(rng_, 10.0, 60.0);
  if (ask_top_ - bid_top_ > 1) next_improve_ = wait(kImprovementsPerSecond);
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
      entry.maker = maker_name(row.maker);
    }
    out.push_back(entry);
  }
  return out;
}

VolumeStats Market::volume() const {
  return {volume_, volume_ > 0 ? notional_ / volume_ : 0.0};
}

std::int64_t Market::level_price(Side side, int index) const {
  return side == Side::Bid ? bid_top_ - index : ask_top_ + index;
}

int Market::level_index(Side side, std::int64_t price) const {
  return static_cast<int>(side == Side::Bid ? bid_top_ - price : price - ask_top_);
}

int Market::quotes_at(Side side, std::int64_t price) const {
  int n = 0;
  for (const auto& row : side_rows(side)) n += row.live && row.price == price;
  return n;
}

std::int64_t Market::size_at(Side side, std::int64_t price) const {
  std::int64_t total = 0;
  for (const auto& row : side_rows(side)) total += row.live && row.price == price ? row.size : 0;
  return total;
}

std::uint8_t Market::absent_maker(Side side, std::int64_t price) {
  const auto& rows = side_rows(side);
  for (;;) {
    const auto maker = static_cast<std::uint8_t>(rng_.below(market_makers().size()));
    const bool quoting = std::any_of(rows.begin(), rows.end(), [&](const Row& r) {
      return r.live && r.price == price && r.maker == maker;
    });
    if (!quoting) return maker;
  }
}

bool Market::can_give_way(Side side) const {
  // The bid also keeps its far level above zero.
  return side == Side::Ask ? ask_top_ < highest_ask_
                           : bid_top_ > lowest_bid_ && bid_top_ - levels_ >= 1;
}

double Market::buy_chance() const {
  // Drawn back towards the reference price, so the book stays well inside the LULD bands.
  const double mid = static_cast<double>(bid_top_ + ask_top_) / 2.0;
  const double deviation =
      (mid - static_cast<double>(reference_)) / static_cast<double>(reference_);
  return std::clamp(0.5 - 8.0 * deviation + drift_, 0.15, 0.85);
}

double Market::wait(double rate) {
  // Exponential, so events at this rate come as a Poisson stream.
  return -std::log(1.0 - rng_.unit()) / rate;
}

std::int64_t Market::resting_size() {
  // Pareto of shape 1.5: most quotes are a few lots, a few are dozens.
  const double lots = 1.5 * std::pow(1.0 - rng_.unit(), -1.0 / 1.5);
  return std::clamp<std::int64_t>(std::llround(lots), 1, 40) * 100;
}

double Market::resting_lifetime() {
  // Even odds on every order of magnitude from seconds to minutes.
  return std::exp(uniform(rng_, std::log(3.0), std::log(300.0)));
}

void Market::insert_quote(Side side, std::int64_t price, Quote kind, std::int64_t size,
                          double lifetime) {
  auto& rows = side_rows(side);
  const auto free = std::find_if(rows.begin(), rows.end(), [](const Row& r) { return !r.live; });
  if (free == rows.end()) return;  // cannot happen: a side has room for every level's makers
  const auto position = static_cast<std::int32_t>(free - rows.begin());
  const auto maker = absent_maker(side, price);
  *free = Row{.price = price,
              .size = size,
              .placed = clock_,
              .expires = kind == Quote::Fleeting ? kNever : clock_ + lifetime,
              .maker = maker,
              .kind = kind,
              .live = true};
  if (kind == Quote::Fleeting) {
    fleeting_[static_cast<int>(side)].push_back(position);
  } else {
    next_expiry_ = std::min(next_expiry_, free->expires);
  }
  push(DepthChange{.side = side,
                   .op = RowOp::Insert,
                   .position = position,
                   .price = ticks_to_price(price),
                   .size = size,
                   .maker = maker_name(maker)});
}

void Market::set_size(Side side, int position, std::int64_t size) {
  auto& row = side_rows(side)[static_cast<std::size_t>(position)];
  row.size = size;
  push(DepthChange{.side = side,
                   .op = RowOp::Update,
                   .position = position,
                   .price = ticks_to_price(row.price),
                   .size = size,
                   .maker = maker_name(row.maker)});
}

void Market::delete_row(Side side, int position) {
  auto& row = side_rows(side)[static_cast<std::size_t>(position)];
  row.live = false;
  if (row.kind == Quote::Fleeting) {
    auto& fleeting = fleeting_[static_cast<int>(side)];
    const auto it = std::find(fleeting.begin(), fleeting.end(), position);
    if (it != fleeting.end()) {
      *it = fleeting.back();
      fleeting.pop_back();
    }
  }
  push(DepthChange{.side = side,
                   .op = RowOp::Delete,
                   .position = position,
                   .price = ticks_to_price(row.price),
                   .size = 0,
                   .maker = maker_name(row.maker)});
}

void Market::populate_level(Side side, std::int64_t price) {
  const auto makers = rng_.between(1, 4);
  for (std::int64_t i = 0; i < makers; ++i) {
    insert_quote(side, price, Quote::Resting, resting_size(), resting_lifetime());
  }
}

void Market::clear_level(Side side, std::int64_t price) {
  const auto& rows = side_rows(side);
  for (std::size_t p = 0; p < rows.size(); ++p) {
    if (rows[p].live && rows[p].price == price) delete_row(side, static_cast<int>(p));
  }
}

void Market::arrive(Side side) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const auto price =
        level_price(side, static_cast<int>(rng_.below(static_cast<std::uint64_t>(levels_))));
    if (quotes_at(side, price) < kMaxMakersPerLevel) {
      insert_quote(side, price, Quote::Resting, resting_size(), resting_lifetime());
      return;
    }
  }
}

void Market::advance(std::chrono::system_clock::time_point now) {
  if (!started_) {
    started_ = true;
    origin_ = now;
  }
  clock_ = std::max(clock_, std::chrono::duration<double>(now - origin_).count());
}

MarketEvent Market::next(std::chrono::system_clock::time_point now) {
  advance(now);
  if (settled()) {
    pending_.clear();
    pending_head_ = 0;
    const double status_chance = status_shown_ ? mix_.status_cleared : mix_.status_shown;
    if (rng_.chance(status_chance)) {
      status_shown_ = !status_shown_;
      push(DepthStatusText{status_shown_ ? kStatusNotes[rng_.below(kStatusNotes.size())]
                                         : std::string_view{}});
    } else if (!draw_due(now)) {
      draw_fleeting();
    }
  }
  return pending_[pending_head_++];
}

bool Market::draw_due(std::chrono::system_clock::time_point now) {
  while (clock_ >= next_spell_) start_spell();
  if (clock_ >= next_trade_) {
    const double rate = mix_.trades_per_second * activity_;
    next_trade_ = std::max(next_trade_, clock_ - kBacklogSeconds) + wait(rate);
    if (draw_trade(now)) return true;
  }
  if (clock_ >= next_improve_ && improve()) return true;
  if (clock_ >= next_wall_) {
    const bool placed = place_wall();
    next_wall_ = clock_ + (placed ? uniform(rng_, 60.0, 180.0) : 5.0);
    if (placed) return true;
  }
  if (clock_ >= next_expiry_ && expire_one(now)) return true;
  if (clock_ >= next_extra_trade_ && rng_.chance(kExtraTradeChance)) {
    next_extra_trade_ = clock_ + kExtraTradeGapSeconds;
    if (draw_trade(now)) return true;
  }
  return false;
}

void Market::start_spell() {
  // Quiet, ordinary and busy spells take turns; a busy one often leans one way.
  const double r = rng_.unit();
  if (r < 0.3) {
    activity_ = 0.35;
    drift_ = 0.0;
    next_spell_ = clock_ + uniform(rng_, 20.0, 90.0);
  } else if (r < 0.75) {
    activity_ = 1.0;
    drift_ = uniform(rng_, -0.05, 0.05);
    next_spell_ = clock_ + uniform(rng_, 30.0, 120.0);
  } else {
    activity_ = 3.0;
    drift_ = uniform(rng_, -0.2, 0.2);
    next_spell_ = clock_ + uniform(rng_, 10.0, 45.0);
  }
}

bool Market::draw_trade(std::chrono::system_clock::time_point now) {
  // Buyers lift the offer, sellers hit the bid. Most trades are a lot or two; some sweep the
  // touch, unless a wall stands there, which only wears down. A touch that may not give way
  // any further keeps a lot, or the trade goes the other way.
  Side side = rng_.chance(buy_chance()) ? Side::Ask : Side::Bid;
  const bool sweep = rng_.chance(0.03 * activity_);
  const double lots = std::pow(1.0 - rng_.unit(), -1.0 / 1.3);
  const auto wanted = std::clamp<std::int64_t>(static_cast<std::int64_t>(lots), 1, 50) * 100;
  for (int attempt = 0; attempt < 2; ++attempt, side = other(side)) {
    const auto available = size_at(side, touch(side));
    auto size = std::min(sweep ? kLargestSweep : wanted, available);
    if (size == available && !can_give_way(side)) size = available - 100;
    if (size > 0) return take(now, side, size);
  }
  return false;
}

bool Market::take(std::chrono::system_clock::time_point now, Side side, std::int64_t size) {
  const auto price = touch(side);
  const auto& rows = side_rows(side);
  // Time priority: the oldest quote at the touch fills first.
  std::array<int, kMaxMakersPerLevel> queue{};
  std::size_t queued = 0;
  for (std::size_t p = 0; p < rows.size() && queued < queue.size(); ++p) {
    if (rows[p].live && rows[p].price == price) queue[queued++] = static_cast<int>(p);
  }
  if (queued == 0) return false;
  std::sort(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(queued), [&](int a, int b) {
    const auto& ra = rows[static_cast<std::size_t>(a)];
    const auto& rb = rows[static_cast<std::size_t>(b)];
    return ra.placed != rb.placed ? ra.placed < rb.placed : a < b;
  });
  push(TradePrint{.time = clock_text(now),
                  .price = ticks_to_price(price),
                  .size = size,
                  .exchange = maker_name(rows[static_cast<std::size_t>(queue[0])].maker)});
  auto left = size;
  for (std::size_t i = 0; i < queued && left > 0; ++i) {
    const auto row_size = rows[static_cast<std::size_t>(queue[i])].size;
    if (row_size <= left) {
      left -= row_size;
      delete_row(side, queue[i]);
    } else {
      set_size(side, queue[i], row_size - left);
      left = 0;
    }
  }
  if (quotes_at(side, price) == 0) give_way(side);
  volume_ += static_cast<double>(size);
  notional_ += static_cast<double>(size) * ticks_to_price(price);
  push(volume());
  return true;
}

void Market::give_way(Side side) {
  // The used-up touch is gone; the side keeps its depth with a new level at the far end.
  if (side == Side::Ask) {
    ++ask_top_;
  } else {
    --bid_top_;
  }
  populate_level(side, level_price(side, levels_ - 1));
  if (next_improve_ == kNever && ask_top_ - bid_top_ > 1) {
    next_improve_ = clock_ + wait(kImprovementsPerSecond * std::max(1.0, activity_));
  }
}

bool Market::improve() {
  const auto spread = ask_top_ - bid_top_;
  if (spread <= 1) {
    next_improve_ = kNever;
    return false;
  }
  // Whoever leans on the price steps in front: buyers raise the bid, sellers lower the offer.
  // A side whose far level holds a wall leaves the step to the other, so that a wall is not
  // lost off the end of the table while it stands.
  Side side = rng_.chance(buy_chance()) ? Side::Bid : Side::Ask;
  if (wall_at(side, level_price(side, levels_ - 1))) side = other(side);
  clear_level(side, level_price(side, levels_ - 1));
  if (side == Side::Bid) {
    ++bid_top_;
  } else {
    --ask_top_;
  }
  populate_level(side, touch(side));
  next_improve_ = spread > 2
                      ? clock_ + wait(kImprovementsPerSecond * static_cast<double>(spread - 2) *
                                      std::max(1.0, activity_))
                      : kNever;
  return true;
}

bool Market::wall_at(Side side, std::int64_t price) const {
  const auto& rows = side_rows(side);
  return std::any_of(rows.begin(), rows.end(), [&](const Row& r) {
    return r.live && r.price == price && r.kind == Quote::Wall;
  });
}

bool Market::place_wall() {
  int walls = 0;
  for (const auto& rows : rows_) {
    for (const auto& row : rows) walls += row.live && row.kind == Quote::Wall;
  }
  if (walls >= kMaxWalls) return false;
  const Side side = rng_.chance(0.5) ? Side::Bid : Side::Ask;
  // Measured against the side's typical level: the median of its level totals.
  std::array<std::int64_t, kMaxLevels> totals{};
  for (const auto& row : side_rows(side)) {
    const auto index = level_index(side, row.price);
    if (row.live && index >= 0 && index < levels_)
      totals[static_cast<std::size_t>(index)] += row.size;
  }
  const auto middle = totals.begin() + levels_ / 2;
  std::nth_element(totals.begin(), middle, totals.begin() + levels_);
  const auto lots = std::max<std::int64_t>(
      1, std::llround(static_cast<double>(*middle) * uniform(rng_, 10.0, 30.0) / 100.0));
  for (int attempt = 0; attempt < 4; ++attempt) {
    const auto price = level_price(side, static_cast<int>(rng_.between(1, 4)));
    if (quotes_at(side, price) < kMaxMakersPerLevel) {
      insert_quote(side, price, Quote::Wall, lots * 100, uniform(rng_, 70.0, 240.0));
      return true;
    }
  }
  return false;
}

bool Market::expire_one(std::chrono::system_clock::time_point now) {
  Side side = Side::Bid;
  int position = -1;
  double earliest = kNever;
  for (Side s : {Side::Bid, Side::Ask}) {
    const auto& rows = side_rows(s);
    for (std::size_t p = 0; p < rows.size(); ++p) {
      if (rows[p].live && rows[p].kind != Quote::Fleeting && rows[p].expires < earliest) {
        earliest = rows[p].expires;
        side = s;
        position = static_cast<int>(p);
      }
    }
  }
  next_expiry_ = earliest;
  if (position < 0 || earliest > clock_) return false;

  auto& row = side_rows(side)[static_cast<std::size_t>(position)];
  const auto price = row.price;
  if (row.kind == Quote::Wall) {
    // Now and then an aggressive order sweeps every level up to a wall near the touch and
    // the wall with them; otherwise its owner pulls it.
    if (level_index(side, price) <= 2 && rng_.chance(0.5)) {
      for (int level = 0; level <= 2 && row.live && row.kind == Quote::Wall && row.price == price &&
                          can_give_way(side);
           ++level) {
        take(now, side, size_at(side, touch(side)));
      }
    }
    if (row.live && row.kind == Quote::Wall && row.price == price) {
      delete_row(side, position);
      if (quotes_at(side, price) == 0) {
        insert_quote(side, price, Quote::Resting, resting_size(), resting_lifetime());
      }
    }
  } else if (rng_.chance(0.25)) {
    // The owner changes its mind about the size and keeps its place.
    auto size = resting_size();
    if (size == row.size) size += 100;
    row.expires = clock_ + resting_lifetime();
    set_size(side, position, size);
  } else {
    delete_row(side, position);
    if (quotes_at(side, price) > 0) {
      arrive(side);
    } else if (price == touch(side) && can_give_way(side) && rng_.chance(0.5)) {
      give_way(side);  // the last order at the touch went, and the price with it
    } else {
      insert_quote(side, price, Quote::Resting, resting_size(), resting_lifetime());
    }
  }
  next_expiry_ = kNever;
  for (const auto& rows : rows_) {
    for (const auto& r : rows) {
      if (r.live && r.kind != Quote::Fleeting) next_expiry_ = std::min(next_expiry_, r.expires);
    }
  }
  return true;
}

void Market::draw_fleeting() {
  const Side side = rng_.chance(0.5) ? Side::Bid : Side::Ask;
  const auto& fleeting = fleeting_[static_cast<int>(side)];
  const auto& rows = side_rows(side);
  const auto count = fleeting.size();
  const double r = rng_.unit();
  if (count < kFewestFleeting || (count < kMostFleeting && r < 0.3)) {
    const auto price = level_price(side, static_cast<int>(rng_.below(kFleetingDepth)));
    if (quotes_at(side, price) < kMaxMakersPerLevel) {
      insert_quote(side, price, Quote::Fleeting, rng_.between(1, 3) * 100, 0.0);
      return;
    }
  } else if (r < 0.6) {
    const auto position = fleeting[rng_.below(count)];
    // The last quote of a level stays, so every level in range keeps at least one row.
    if (quotes_at(side, rows[static_cast<std::size_t>(position)].price) > 1) {
      delete_row(side, position);
      return;
    }
  }
  if (!fleeting.empty()) {
    const auto position = fleeting[rng_.below(fleeting.size())];
    const auto old_size = rows[static_cast<std::size_t>(position)].size;
    auto size = rng_.between(1, 3) * 100;
    if (size == old_size) size = size == 300 ? 100 : size + 100;
    set_size(side, position, size);
    return;
  }
  // No fleeting quote on this side and no room for one near the touch: one joins deeper, or,
  // with every level full, the touch's first quote is touched up.
  for (int index = 0; index < levels_; ++index) {
    const auto price = level_price(side, index);
    if (quotes_at(side, price) < kMaxMakersPerLevel) {
      insert_quote(side, price, Quote::Fleeting, rng_.between(1, 3) * 100, 0.0);
      return;
    }
  }
  for (std::size_t p = 0; p < rows.size(); ++p) {
    if (rows[p].live && rows[p].price == touch(side)) {
      set_size(side, static_cast<int>(p), rows[p].size + 100);
      return;
    }
  }
}

}  // namespace quillmere::sim

// The synthetic market behind the simulator: one instrument's depth table, trades, day volume
// and the texts a relay sends about it. Everything is a pure function of the symbol, the seed
// and the wall-clock times handed in, so a run can be replayed and every property of the
// stream can be checked without a socket.
//
// The depth table is kept the way a broker's depth feed keeps it: every market maker's quote
// at a price is one row with a stable position on its side. A row keeps its position for as
// long as it lives; a freed position is reused by a later insert. Nothing ever shifts, so a
// consumer can mirror the table by position alone.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

enum class Side : std::uint8_t { Bid = 0, Ask = 1 };
enum class RowOp : std::uint8_t { Insert = 0, Update = 1, Delete = 2 };

// One tick is one cent; prices are kept as whole ticks and only turned into floats on the way
// out, so equal prices are always bit-identical.
inline constexpr double kTicksPerDollar = 100.0;
inline double ticks_to_price(std::int64_t ticks) {
  return static_cast<double>(ticks) / kTicksPerDollar;
}

// The venues and market-maker ids that quote.
std::span<const std::string_view> market_makers();

struct DepthChange {
  Side side = Side::Bid;
  RowOp op = RowOp::Insert;
  std::int32_t position = 0;
  double price = 0.0;
  std::int64_t size = 0;  // 0 for deletes
  std::string_view maker;
};

struct TradePrint {
  std::array<char, 8> time{};  // "HH:MM:SS", UTC
  double price = 0.0;
  std::int64_t size = 0;
  std::string_view exchange;
  std::string_view time_text() const { return {time.data(), time.size()}; }
};

struct VolumeStats {
  double total_volume = 0.0;
  double vwap = 0.0;
};

// A note about the depth subscription; an empty text withdraws the previous one.
struct DepthStatusText {
  std::string_view text;
};

using MarketEvent = std::variant<DepthChange, TradePrint, VolumeStats, DepthStatusText>;

// One position of a snapshot. A free position comes with size 0 and no maker, so that a
// consumer still holding rows from an earlier connection drops them.
struct SnapshotRow {
  std::int32_t position = 0;
  Side side = Side::Bid;
  double price = 0.0;
  std::int64_t size = 0;
  std::string_view maker;
};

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

// Shares of the events drawn when nothing else is pending; the rest are depth changes.
struct MarketMix {
  double trade = 0.04;
  double price_move = 0.08;
  double status_shown = 0.0002;   // chance per event that a status note appears
  double status_cleared = 0.001;  // chance per event that a shown note is withdrawn
};

class Market {
 public:
  static constexpr int kMinLevels = 10;
  static constexpr int kMaxLevels = 20;
  static constexpr int kMaxMakersPerLevel = 5;

  Market(std::string symbol, std::uint64_t seed, MarketMix mix = {});

  const std::string& symbol() const { return symbol_; }
  int levels_per_side() const { return levels_; }
  std::int32_t positions_per_side() const { return static_cast<std::int32_t>(rows_[0].size()); }

  // Every position of one side, in position order.
  std::vector<SnapshotRow> snapshot(Side side) const;
  VolumeStats volume() const;

  // The next change of the market. Some changes take several events (a price move deletes a
  // level and adds another); the table already holds the whole change while its events are
  // being handed out, so snapshots are taken between changes (see `settled`).
  MarketEvent next(std::chrono::system_clock::time_point now);
  bool settled() const { return pending_head_ == pending_.size(); }

  std::int64_t best_bid_ticks() const { return bid_top_; }
  std::int64_t best_ask_ticks() const { return ask_top_; }

 private:
  struct Row {
    std::int64_t price = 0;  // ticks
    std::int64_t size = 0;
    std::uint8_t maker = 0;
    bool live = false;
  };

  std::vector<Row>& side_rows(Side side) { return rows_[static_cast<int>(side)]; }
  const std::vector<Row>& side_rows(Side side) const { return rows_[static_cast<int>(side)]; }
  bool in_range(Side side, std::int64_t price) const;
  std::int64_t level_price(Side side, int index) const;
  int quotes_at(Side side, std::int64_t price) const;
  bool maker_quotes_at(Side side, std::int64_t price, std::uint8_t maker) const;
  int random_live_row(Side side);

  void insert_quote(Side side, std::int64_t price, std::uint8_t maker, std::int64_t size);
  void set_size(Side side, int position, std::int64_t size);
  void delete_row(Side side, int position);
  void populate_level(Side side, std::int64_t price);
  void clear_level(Side side, std::int64_t price);
  std::int64_t quote_size();

  void draw_depth_change();
  void draw_price_move();
  void draw_trade(std::chrono::system_clock::time_point now);
  void push(MarketEvent event) { pending_.push_back(event); }

  std::string symbol_;
  Rng rng_;
  MarketMix mix_;
  int levels_ = kMinLevels;
  std::int64_t reference_ = 0;
  std::int64_t bid_top_ = 0;
  std::int64_t ask_top_ = 0;
  std::array<std::vector<Row>, 2> rows_;
  double volume_ = 0.0;
  double notional_ = 0.0;
  bool status_shown_ = false;
  std::vector<MarketEvent> pending_;
  std::size_t pending_head_ = 0;
};

}  // namespace quillmere::sim

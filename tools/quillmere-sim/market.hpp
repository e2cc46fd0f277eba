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
#include <limits>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "instrument.hpp"

namespace quillmere::sim {

enum class Side : std::uint8_t { Bid = 0, Ask = 1 };
enum class RowOp : std::uint8_t { Insert = 0, Update = 1, Delete = 2 };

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

// How lively the market is. Rates are per second of the times handed to `next`, so the market
// looks the same at any message rate; only the status notes are drawn per event, as a feed's
// hiccups come with its traffic.
struct MarketMix {
  double trades_per_second = 4.0;  // in an ordinary spell; quiet and busy spells scale it
  double status_shown = 0.0002;    // chance per event that a status note appears
  double status_cleared = 0.001;   // chance per event that a shown note is withdrawn
};

// The market model. Most of the book is resting orders, each placed by one maker for seconds
// to minutes with a heavy-tailed size; now and then one maker shows a wall of many times a
// typical level, which stands for minutes and is then pulled or traded through. Trades take
// size at the touch (the tape and the book agree share for share), and a touch that is used up
// moves the price while a new level refills the far end. Whatever message rate is asked for
// beyond that is fleeting quotes near the touch coming and going, so a faster feed is a busier
// one, not a faster market. Quiet and busy spells change how often trades come.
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

  // The next change of the market as of `now`. Times that go backwards count as no time at
  // all. Some changes take several events (a trade prints, then takes its rows; a price move
  // deletes a level and adds another); the table already holds the whole change while its
  // events are being handed out, so snapshots are taken between changes (see `settled`).
  MarketEvent next(std::chrono::system_clock::time_point now);
  bool settled() const { return pending_head_ == pending_.size(); }

  std::int64_t best_bid_ticks() const { return bid_top_; }
  std::int64_t best_ask_ticks() const { return ask_top_; }

 private:
  enum class Quote : std::uint8_t { Resting, Fleeting, Wall };

  struct Row {
    std::int64_t price = 0;  // ticks
    std::int64_t size = 0;
    double placed = 0.0;   // market seconds, for time priority
    double expires = 0.0;  // market seconds; fleeting quotes are moved by traffic instead
    std::uint8_t maker = 0;
    Quote kind = Quote::Resting;
    bool live = false;
  };

  static constexpr double kNever = std::numeric_limits<double>::infinity();

  std::vector<Row>& side_rows(Side side) { return rows_[static_cast<int>(side)]; }
  const std::vector<Row>& side_rows(Side side) const { return rows_[static_cast<int>(side)]; }
  std::int64_t level_price(Side side, int index) const;
  int level_index(Side side, std::int64_t price) const;
  std::int64_t touch(Side side) const { return side == Side::Bid ? bid_top_ : ask_top_; }
  int quotes_at(Side side, std::int64_t price) const;
  std::int64_t size_at(Side side, std::int64_t price) const;
  std::uint8_t absent_maker(Side side, std::int64_t price);
  bool can_give_way(Side side) const;
  double buy_chance() const;
  double wait(double rate);  // seconds until the next of a stream of events at `rate`

  void insert_quote(Side side, std::int64_t price, Quote kind, std::int64_t size, double lifetime);
  void set_size(Side side, int position, std::int64_t size);
  void delete_row(Side side, int position);
  void populate_level(Side side, std::int64_t price);
  void clear_level(Side side, std::int64_t price);
  void arrive(Side side);  // a new resting order at a level with room
  std::int64_t resting_size();
  double resting_lifetime();

  void advance(std::chrono::system_clock::time_point now);
  bool draw_due(std::chrono::system_clock::time_point now);
  bool draw_trade(std::chrono::system_clock::time_point now);
  bool take(std::chrono::system_clock::time_point now, Side side, std::int64_t size);
  void give_way(Side side);
  bool improve();
  bool wall_at(Side side, std::int64_t price) const;
  bool place_wall();
  bool expire_one(std::chrono::system_clock::time_point now);
  void draw_fleeting();
  void start_spell();
  void push(MarketEvent event) { pending_.push_back(event); }

  std::string symbol_;
  Rng rng_;
  MarketMix mix_;
  int levels_ = kMinLevels;
  std::int64_t reference_ = 0;
  std::int64_t highest_ask_ = 0;  // the touch never leaves these, which keeps it inside LULD
  std::int64_t lowest_bid_ = 0;
  std::int64_t bid_top_ = 0;
  std::int64_t ask_top_ = 0;
  std::array<std::vector<Row>, 2> rows_;
  std::array<std::vector<std::int32_t>, 2> fleeting_;  // positions of the fleeting quotes
  double volume_ = 0.0;
  double notional_ = 0.0;
  bool status_shown_ = false;

  // Market time: seconds since the first `next`, never going back.
  bool started_ = false;
  std::chrono::system_clock::time_point origin_{};
  double clock_ = 0.0;
  double activity_ = 1.0;  // the spell's multiple of the ordinary trade rate
  double drift_ = 0.0;     // the spell's lean towards buyers (> 0) or sellers
  double next_spell_ = 0.0;
  double next_trade_ = 0.0;
  double next_improve_ = kNever;
  double next_wall_ = 0.0;
  double next_expiry_ = kNever;
  double next_extra_trade_ = 0.0;

  std::vector<MarketEvent> pending_;
  std::size_t pending_head_ = 0;
};

}  // namespace quillmere::sim

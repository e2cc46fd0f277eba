// Alert rules (`last >= 12.48`, `trade >= 5000`, ...) and the watch that fires them on the edge
// of their condition. Pure: the feed's own receive time is handed in, so that a replay fires the
// same alerts at the same recorded times as the live run it was recorded from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/book.hpp"
#include "model/feed_records.hpp"

namespace quillmere {

enum class AlertKind : std::uint8_t {
  LastAtLeast,    // last >= P: the last trade's price
  LastAtMost,     // last <= P
  TradeAtLeast,   // trade >= N: one trade of at least N shares
  LevelAtLeast,   // level >= N: a displayed price level on either side holding N shares
  SpreadAtLeast,  // spread >= X: best ask minus best bid, in dollars
};

struct AlertRule {
  AlertKind kind = AlertKind::LastAtLeast;
  double threshold = 0.0;
  // The rule as the user wrote it, spaced as `name op value` with the value's own digits, which
  // is how the log and the screen quote it.
  std::string text;
  // Digits after the point in the written value: prices that fired it are shown with at least
  // as many, so `last >= 12.485` is never quoted as fired by "12.48".
  int decimals = 0;

  bool operator==(const AlertRule&) const = default;
};

// A rule, or the reason the text is not one (for the start-up error).
std::variant<AlertRule, std::string> parse_alert_rule(std::string_view text);

// One rule that fired: `Alert: last 12.48 >= 12.48`.
struct AlertFired {
  std::string message;   // without the "Alert: " lead
  std::int64_t time_ns;  // the feed's receive time of what fired it (UTC nanoseconds)
  bool operator==(const AlertFired&) const = default;
};

// The rules of one run with their armed state: a rule fires when its condition turns true and
// is armed again once it has been false. Trade rules and book rules are kept apart because the
// trade and depth records arrive on different tasks; each task owns one watch.
class AlertWatch {
 public:
  AlertWatch() = default;
  // Keeps the rules of the trades (`for_trades`) or of the book; the others are ignored.
  AlertWatch(const std::vector<AlertRule>& rules, bool for_trades);

  bool empty() const { return rules_.empty(); }

  // After a trade: appends what fired to `out`.
  void on_trade(const TradeUpdate& trade, std::int64_t time_ns, std::vector<AlertFired>& out);
  // After the book changed, with the number of levels the screen shows per side.
  void on_book(const L2Book& book, std::size_t depth, std::int64_t time_ns,
               std::vector<AlertFired>& out);

 private:
  struct Armed {
    AlertRule rule;
    bool armed = true;
  };
  // The largest level shown on either side: its size, side and price.
  struct Level {
    std::int64_t size = 0;
    bool bid = true;
    double price = 0.0;
  };
  Level largest_level(const L2Book& book, std::size_t depth);

  std::vector<Armed> rules_;
  // Rows of one side as (price key, size), kept between calls so that a check allocates nothing
  // once the book has reached its usual size.
  std::vector<std::pair<std::int64_t, std::int64_t>> rows_;
};

// The alerts that fired lately, for the screen: the newest last, with the steady-clock time
// they fired at, by which the screen lets each go after a while.
struct AlertBoard {
  static constexpr std::size_t kMaxShown = 8;  // older ones go even before their time is up

  struct Shown {
    AlertFired alert;
    std::int64_t steady_ns = 0;
  };
  std::deque<Shown> recent;
  std::uint64_t fired = 0;  // every alert of the run, so the screen notices new ones

  void add(AlertFired alert, std::int64_t steady_ns) {
    recent.push_back({std::move(alert), steady_ns});
    if (recent.size() > kMaxShown) recent.pop_front();
    ++fired;
  }
};

}  // namespace quillmere

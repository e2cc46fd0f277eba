#include "model/alerts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

namespace quillmere {

namespace {

constexpr std::string_view kSpaces = " \t";
constexpr std::string_view kDigits = "0123456789";
// Prices arrive as binary floats (some relays send 32-bit ones), so a trade at the threshold
// may come as 12.4799995; nothing on the screen is finer than a ten-thousandth of a dollar.
constexpr double kDollarSlack = 1e-6;

std::string_view trim_spaces(std::string_view s) {
  const auto first = s.find_first_not_of(kSpaces);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpaces) - first + 1);
}

// Whole shares: plain decimal digits, as every other count of the program is written.
std::optional<std::int64_t> parse_shares(std::string_view text) {
  if (text.empty() || text.find_first_not_of(kDigits) != std::string_view::npos) return {};
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return {};
  return n;
}

// Dollars: digits with at most one point and digits after it ("12", "12.48", "0.05").
std::optional<double> parse_dollars(std::string_view text, int& decimals) {
  const auto point = text.find('.');
  const auto whole = text.substr(0, point);
  const auto fraction =
      point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
  if (whole.empty() || whole.find_first_not_of(kDigits) != std::string_view::npos) return {};
  if (point != std::string_view::npos &&
      (fraction.empty() || fraction.find_first_not_of(kDigits) != std::string_view::npos)) {
    return {};
  }
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return {};
  decimals = static_cast<int>(fraction.size());
  return value;
}

// A price the way the screen writes one, with at least the decimals the rule was written with.
std::string price_text(double value, int rule_decimals) {
  const int screen = std::abs(value) >= 1.0 ? 2 : 4;
  return fmt::format("{:.{}f}", value, std::max(screen, rule_decimals));
}

// A spread in cents, unless the rule was written finer.
std::string spread_text(double value, int rule_decimals) {
  return fmt::format("{:.{}f}", value, std::max(2, rule_decimals));
}

struct Name {
  std::string_view word;
  AlertKind at_least;
  std::optional<AlertKind> at_most;
  bool shares;
};

constexpr Name kNames[] = {
    {"last", AlertKind::LastAtLeast, AlertKind::LastAtMost, false},
    {"trade", AlertKind::TradeAtLeast, std::nullopt, true},
    {"level", AlertKind::LevelAtLeast, std::nullopt, true},
    {"spread", AlertKind::SpreadAtLeast, std::nullopt, false},
};

bool is_trade_rule(AlertKind kind) {
  return kind == AlertKind::LastAtLeast || kind == AlertKind::LastAtMost ||
         kind == AlertKind::TradeAtLeast;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

// Fires the rule when its condition holds and it is armed, re-arms it when the condition does
// not hold. `describe` is called only when it fires.
template <class Describe>
void edge(bool& armed, const AlertRule& rule, bool holds, std::int64_t time_ns,
          std::vector<AlertFired>& out, Describe describe) {
  if (!holds) {
    armed = true;
    return;
  }
  if (!armed) return;
  armed = false;
  out.push_back(AlertFired{describe(rule), time_ns});
}

}  // namespace

std::variant<AlertRule, std::string> parse_alert_rule(std::string_view text) {
  std::string_view rest = trim_spaces(text);
  if (rest.empty()) return std::string("the rule is empty (expected e.g. 'last >= 12.48')");

  const auto name_end = std::min(rest.find_first_not_of("abcdefghijklmnopqrstuvwxyz"), rest.size());
  const std::string_view word = rest.substr(0, name_end);
  const auto name = std::find_if(std::begin(kNames), std::end(kNames),
                                 [&](const Name& n) { return n.word == word; });
  if (word.empty() || name == std::end(kNames)) {
    const auto shown = rest.substr(0, std::min(rest.find_first_of(" \t<>=!"), rest.size()));
    return fmt::format("unknown name '{}' (expected last, trade, level or spread)", shown);
  }
  rest = trim_spaces(rest.substr(name_end));

  const auto op_end = std::min(rest.find_first_not_of("<>=!"), rest.size());
  const std::string_view op = rest.substr(0, op_end);
  const std::string_view value = trim_spaces(rest.substr(op_end));
  const char* expected = name->at_most ? ">= or <=" : ">=";
  if (op.empty())
    return fmt::format("an operator is missing after '{}' (expected {})", word, expected);
  std::optional<AlertKind> kind;
  if (op == ">=") kind = name->at_least;
  if (op == "<=") kind = name->at_most;
  if (!kind) return fmt::format("'{}' is not an operator for {} (expected {})", op, word, expected);

  AlertRule rule;
  rule.kind = *kind;
  if (value.empty()) {
    return fmt::format("a value is missing after '{} {}'", word, op);
  }
  if (name->shares) {
    const auto shares = parse_shares(value);
    if (!shares) {
      return fmt::format("'{}' is not a number of shares (a decimal integer, e.g. 5000)", value);
    }
    rule.threshold = static_cast<double>(*shares);
  } else {
    const auto dollars = parse_dollars(value, rule.decimals);
    if (!dollars) return fmt::format("'{}' is not a dollar amount (e.g. 12.48)", value);
    rule.threshold = *dollars;
  }
  rule.text = fmt::format("{} {} {}", word, op, value);
  return rule;
}

// The levels the screen shows (L2Book::aggregate cut to the depth), summed the same way, but
// without building them: this runs after every depth message while a level rule is set.
AlertWatch::Level AlertWatch::largest_level(const L2Book& book, std::size_t depth) {
  Level largest;
  for (const bool bid : {true, false}) {
    rows_.clear();
    (bid ? book.bids() : book.asks()).for_each([&](std::int32_t, const BookEntry& row) {
      // Sources never let a price that is not a number through.
      if (std::isfinite(row.price)) rows_.emplace_back(price_key(row.price), row.size);
    });
    std::sort(rows_.begin(), rows_.end(), [bid](const auto& a, const auto& b) {
      return bid ? a.first > b.first : a.first < b.first;
    });
    std::size_t levels = 0;
    for (std::size_t i = 0; i < rows_.size() && levels < depth; ++levels) {
      const std::int64_t key = rows_[i].first;
      std::int64_t total = 0;
      for (; i < rows_.size() && rows_[i].first == key; ++i)
        total = saturating_add(total, rows_[i].second);
      if (total > largest.size) largest = {total, bid, static_cast<double>(key) / 10000.0};
    }
  }
  return largest;
}

AlertWatch::AlertWatch(const std::vector<AlertRule>& rules, bool for_trades) {
  for (const auto& rule : rules) {
    if (is_trade_rule(rule.kind) == for_trades) rules_.push_back({rule, true});
  }
}

void AlertWatch::on_trade(const TradeUpdate& trade, std::int64_t time_ns,
                          std::vector<AlertFired>& out) {
  for (auto& [rule, armed] : rules_) {
    switch (rule.kind) {
      case AlertKind::LastAtLeast:
      case AlertKind::LastAtMost: {
        const bool holds = rule.kind == AlertKind::LastAtLeast
                               ? trade.price >= rule.threshold - kDollarSlack
                               : trade.price <= rule.threshold + kDollarSlack;
        edge(armed, rule, holds, time_ns, out, [&](const AlertRule& r) {
          return fmt::format("last {} {}", price_text(trade.price, r.decimals),
                             r.text.substr(r.text.find(' ') + 1));
        });
        break;
      }
      case AlertKind::TradeAtLeast:
        edge(armed, rule, static_cast<double>(trade.size) >= rule.threshold, time_ns, out,
             [&](const AlertRule& r) {
               return fmt::format("trade {} {} at {}", trade.size,
                                  r.text.substr(r.text.find(' ') + 1), price_text(trade.price, 0));
             });
        break;
      default:
        break;
    }
  }
}

void AlertWatch::on_book(const L2Book& book, std::size_t depth, std::int64_t time_ns,
                         std::vector<AlertFired>& out) {
  for (auto& [rule, armed] : rules_) {
    switch (rule.kind) {
      case AlertKind::LevelAtLeast: {
        const Level largest = largest_level(book, depth);
        edge(armed, rule, largest.size > 0 && static_cast<double>(largest.size) >= rule.threshold,
             time_ns, out, [&](const AlertRule& r) {
               return fmt::format("level {} {} ({} {})", largest.size,
                                  r.text.substr(r.text.find(' ') + 1), largest.bid ? "bid" : "ask",
                                  price_text(largest.price, 0));
             });
        break;
      }
      case AlertKind::SpreadAtLeast: {
        // No spread while a side is empty: a book filling up is not a blown-out spread.
        const auto spread = book.spread();
        edge(armed, rule, spread && *spread >= rule.threshold - kDollarSlack, time_ns, out,
             [&](const AlertRule& r) {
               return fmt::format("spread {} {}", spread_text(*spread, r.decimals),
                                  r.text.substr(r.text.find(' ') + 1));
             });
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace quillmere

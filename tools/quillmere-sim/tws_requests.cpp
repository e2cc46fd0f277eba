// A gateway speaking the broker's API socket protocol over the synthetic market, on loopback:
// what the viewer's direct mode connects to in the demo and in the tests.
//
// It behaves the way the broker's gateway does where a client can tell: the version hello,
// START_API with one connection per client id (a second one hears 326 and is closed 0.7 s
// later), the managed accounts, the next order id and the farm notices, then market depth
// rows, tick-by-tick trades, streaming ticks with RT Volume and contract details, with the
// broker's error codes for what it refuses. Each connection runs on its own strand as two
// coroutines: a reader that decodes requests and answers the immediate ones, and a writer
// that owns every byte going out and paces the market's events.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "core/logging.hpp"
#include "market.hpp"
#include "sim_net.hpp"
#include "sim_server.hpp"
#include "tws_wire.hpp"

namespace quillmere::sim {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;
using namespace asio::experimental::awaitable_operators;

template <class T = void>
using Task = asio::awaitable<T>;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kTarget = "quillmere_sim::tws_gateway";
constexpr std::size_t kBatchBytes = 64 * 1024;
// How often an idle writer looks at the shutdown flag.
constexpr auto kPoll = std::chrono::milliseconds(100);
// The broker closes a connection it refused a client id this long after saying so.
constexpr auto kRefusedLinger = std::chrono::milliseconds(700);
constexpr int kMaxDepthSubscriptions = 3;
constexpr std::string_view kAccounts = "DU1234567";
constexpr int kFirstOrderId = 1;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

struct TwsOptions {
  std::uint16_t port = 30401;
  bool disabled = false;
  std::string rate_text = "40";
  std::optional<int> refuse_depth;
  std::optional<int> refuse_trades;
};

// "max", or a non-negative number of events per second (0 also means as fast as possible).
std::optional<double> parse_rate(const std::string& text) {
  if (text == "max") return 0.0;
  double value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || !(value >= 0)) return std::nullopt;
  return value;
}

std::string_view error_text(int code) {
  switch (code) {
    case 200:
      return "No security definition has been found for the request";
    case 309:
      return "Max number of market depth requests has been reached";
    case 354:
      return "Requested market data is not subscribed.";
    case 10089:
      return "Requested market data requires additional subscription for API.";
    case 10092:
      return "Deep market data is not supported for this combination of security/exchange";
    case 10167:
      return "Requested market data is not subscribed. Displaying delayed market data.";
    case 10168:
      return "Requested market data is not subscribed. Delayed market data is not enabled.";
    case 10190:
      return "Max number of tick-by-tick requests has been reached.";
    case 10197:
      return "No market data during competing live session";
    default:
      return "Request refused by the gateway";
  }
}

// Client ids are claimed across every connection of the gateway, whatever strand runs them.
class ClientIds {
 public:
  bool claim(int id) {
    const std::lock_guard lock(mutex_);
    return ids_.insert(id).second;
  }
  void release(int id) {
    const std::lock_guard lock(mutex_);
    ids_.erase(id);
  }

 private:
  std::mutex mutex_;
  std::set<int> ids_;
};

struct ServerState {
  ServerState(asio::io_context& ioc, const CommonOptions& c, Lifetime& l, const TwsOptions& o,
              double r)
      : executor(ioc.get_executor()),
        acceptor(asio::make_strand(ioc)),
        common(c),
        lifetime(l),
        options(o),
        rate(r) {}

  asio::io_context::executor_type executor;
  tcp::acceptor acceptor;
  const CommonOptions& common;
  Lifetime& lifetime;
  TwsOptions options;
  double rate;  // market events per second per subscribed symbol; 0 = as fast as possible
  ClientIds client_ids;
};

// Spreads a symbol's events evenly over time; a backlog of more than a second (a slow reader)
// is forgotten rather than sent in one burst later.
class Pacer {
 public:
  explicit Pacer(double rate) : rate_(rate) {}

  void restart(Clock::time_point now) {
    base_ = now;
    sent_ = 0;
  }

  std::uint64_t due(Clock::time_point now) {
    if (rate_ <= 0) return std::numeric_limits<std::uint64_t>::max();
    const auto target =
        static_cast<std::uint64_t>(rate_ * std::chrono::duration<double>(now - base_).count());
    const auto second = static_cast<std::uint64_t>(std::max(1.0, rate_));
    if (target > sent_ + second) sent_ = target - second;
    return target > sent_ ? target - sent_ : 0;
  }

  void sent(std::uint64_t n) { sent_ += n; }

  Clock::time_point next(Clock::time_point now) const {
    if (rate_ <= 0) return now;
    return base_ + std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>(static_cast<double>(sent_ + 1) / rate_));
  }

 private:
  double rate_;
  Clock::time_point base_{};
  std::uint64_t sent_ = 0;
};

struct DepthSubscription {
  int req_id = 0;
  bool smart_depth = true;
};
struct TradeSubscription {
  int req_id = 0;
  int tick_type = tws::kTickByTickAllLast;
};
struct QuoteSubscription {
  int req_id = 0;
  bool rt_volume = false;
};

struct LastTrade {
  double price = 0.0;
  std::int64_t size = 0;
  std::int64_t epoch_ms = 0;
};

struct TopOfBook {
  std::int64_t ticks = -1;
  std::int64_t size = -1;
  bool operator==(const TopOfBook&) const = default;
};

// One symbol a connection subscribed to: its own market, and everyone listening to it.
struct Instrument {
  Instrument(std::string symbol, std::uint64_t seed, double rate)
      : market(std::move(symbol), seed), pacer(rate) {}

  bool idle() const { return depth.empty() && trades.empty() && quotes.empty(); }

  Market market;
  Pacer pacer;
  std::vector<DepthSubscription> depth;
  std::vector<TradeSubscription> trades;
  std::vector<QuoteSubscription> quotes;
  std::optional<LastTrade> last_trade;
  TopOfBook shown_bid;  // the top of book the quote subscribers last heard
  TopOfBook shown_ask;
};

enum class Stage { Hello, AwaitingStart, Ready, Refused };

// Everything the two coroutines of one connection share. Both run on the connection's strand,
// so nothing here needs a lock.
struct Session {
  Session(asio::any_io_executor ex, std::string p, std::uint64_t number, ServerState& s)
      : wake(std::move(ex)), peer(std::move(p)), id(number), server(s) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (client_id) server.client_ids.release(*client_id);
  }

  void poke() {
    poked = true;
    wake.cancel();
  }

  asio::steady_timer wake;  // the writer sleeps on it; the reader cancels it to wake the writer
  std::string peer;
  std::uint64_t id;
  ServerState& server;
  Stage stage = Stage::Hello;
  int version = 0;
  std::optional<int> client_id;  // held while the connection lives
  bool peer_gone = false;
  std::optional<Clock::time_point> close_at;  // the writer closes the socket then
  std::string control;  // frames the reader wants sent, in order, ahead of any market data
  std::map<std::string, Instrument, std::less<>> instruments;
  int next_order_id = kFirstOrderId;
  std::uint64_t messages = 0;
  bool poked = false;
};

tws::DepthSide wire_side(Side side) {
  return side == Side::Bid ? tws::DepthSide::Bid : tws::DepthSide::Ask;
}

tws::DepthOperation wire_operation(RowOp op) {
  switch (op) {
    case RowOp::Insert:
      return tws::DepthOperation::Insert;
    case RowOp::Update:
      return tws::DepthOperation::Update;
    case RowOp::Delete:
      return tws::DepthOperation::Delete;
  }
  return tws::DepthOperation::Update;
}

std::int64_t price_ticks(double price) {
  return std::llround(price * kTicksPerDollar);
}

TopOfBook top_of_book(const Market& market, Side side) {
  TopOfBook top;
  top.ticks = side == Side::Bid ? market.best_bid_ticks() : market.best_ask_ticks();
  top.size = 0;
  for (const auto& row : market.snapshot(side)) {
    if (row.size > 0 && price_ticks(row.price) == top.ticks) top.size += row.size;
  }
  return top;
}

// Tells the quote subscribers about a changed top of book; returns the frames written.
std::uint64_t refresh_top(Instrument& in, Side side, std::string& out) {
  auto& shown = side == Side::Bid ? in.shown_bid : in.shown_ask;
  const auto top = top_of_book(in.market, side);
  if (top == shown) return 0;
  shown = top;
  for (const auto& q : in.quotes) {
    tws::append_tick_price(out, q.req_id, side == Side::Bid ? tws::kTickBid : tws::kTickAsk,
                           ticks_to_price(top.ticks), static_cast<double>(top.size), 0);
  }
  return in.quotes.size();
}

// Hands one market event to every subscriber of the symbol; returns the frames written.
std::uint64_t dispatch(Instrument& in, const MarketEvent& event, WallClock::time_point wall,
                       std::string& out) {
  std::uint64_t frames = 0;
  std::visit(Overloaded{
                 [&](const DepthChange& c) {
                   for (const auto& d : in.depth) {
                     tws::append_depth_row(out, {.req_id = d.req_id,
                                                 .position = c.position,
                                                 .market_maker = c.maker,
                                                 .operation = wire_operation(c.op),
                                                 .side = wire_side(c.side),
                                                 .price = c.price,
                                                 .size = static_cast<double>(c.size),
                                                 .smart_depth = d.smart_depth});
                   }
                   frames += in.depth.size();
                   if (in.quotes.empty()) return;
                   const auto& shown = c.side == Side::Bid ? in.shown_bid : in.shown_ask;
                   const auto best = c.side == Side::Bid ? in.market.best_bid_ticks()
                                                         : in.market.best_ask_ticks();
                   if (best != shown.ticks || price_ticks(c.price) == best) {
                     frames += refresh_top(in, c.side, out);
                   }
                 },
                 [&](const TradePrint& t) {
                   const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       wall.time_since_epoch())
                                       .count();
                   in.last_trade = LastTrade{t.price, t.size, ms};
                   for (const auto& s : in.trades) {
                     tws::append_tick_by_tick_trade(out, {.req_id = s.req_id,
                                                          .tick_type = s.tick_type,
                                                          .time = ms / 1000,
                                                          .price = t.price,
                                                          .size = static_cast<double>(t.size),
                                                          .attributes = 0,
                                                          .exchange = t.exchange,
                                                          .special_conditions = ""});
                   }
                   for (const auto& q : in.quotes) {
                     tws::append_tick_price(out, q.req_id, tws::kTickLast, t.price,
                                            static_cast<double>(t.size), 0);
                   }
                   frames += in.trades.size() + in.quotes.size();
                 },
                 [&](const VolumeStats& v) {
                   for (const auto& q : in.quotes) {
                     tws::append_tick_size(out, q.req_id, tws::kTickVolume, v.total_volume);
                     ++frames;
                     if (q.rt_volume && in.last_trade) {
                       const auto& t = *in.last_trade;
                       tws::append_tick_string(
                           out, q.req_id, tws::kTickRtVolume,
                           tws::rt_volume_text(t.price, static_cast<double>(t.size), t.epoch_ms,
                                               v.total_volume, v.vwap, false));
                       ++frames;
                     }
                   }
                 },
                 [&](const DepthStatusText&) {},
             },
             event);
  return frames;
}

// Finishes a market change in progress, so a newcomer's first view is a settled book.
void settle(Session& s, Instrument& in, std::string& out) {
  const auto wall = WallClock::now();
  while (!in.market.settled()) s.messages += dispatch(in, in.market.next(wall), wall, out);
}

Instrument& instrument(Session& s, const std::string& symbol) {
  auto it = s.instruments.find(symbol);
  if (it == s.instruments.end()) {
    it = s.instruments
             .try_emplace(symbol, symbol, s.server.common.seed + s.id * 0x9e3779b97f4a7c15ULL,
                          s.server.rate)
             .first;
  }
  return it->second;
}

bool known_stock(const tws::Contract& c) {
  return !c.symbol.empty() && !c.symbol.starts_with("ZZ") &&
         (c.sec_type == "STK" || c.sec_type.empty());
}

bool req_id_in_use(const Session& s, int req_id) {
  for (const auto& [symbol, in] : s.instruments) {
    for (const auto& d : in.depth) {
      if (d.req_id == req_id) return true;
    }
    for (const auto& t : in.trades) {
      if (t.req_id == req_id) return true;
    }
    for (const auto& q : in.quotes) {
      if (q.req_id == req_id) return true;
    }
  }
  return false;
}

void send_error(Session& s, int id, int code, std::string_view text) {
  tws::append_error(s.control, s.version, id, code, text);
  ++s.messages;
}

// The checks every subscription shares; false when the request has been answered with an
// error instead.
bool accept_subscription(Session& s, int req_id, const tws::Contract& contract,
                         std::string_view what) {
  if (!known_stock(contract)) {
    logging::warn(kTarget, "{}: {} {} for unknown {} {}", s.peer, what, req_id, contract.sec_type,
                  contract.symbol);
    send_error(s, req_id, 200, error_text(200));
    return false;
  }
  if (req_id_in_use(s, req_id)) {
    logging::warn(kTarget, "{}: {} {} reuses a live request id", s.peer, what, req_id);
    send_error(s, req_id, 322,
               fmt::format("Error processing request. Duplicate ticker id {}", req_id));
    return false;
  }
  return true;
}

void restart_if_idle(Instrument& in, bool was_idle) {
  if (was_idle) in.pacer.restart(Clock::now());
}

void handle(Session& s, const tws::DepthRequest& r) {
  if (const auto code = s.server.options.refuse_depth) {
    logging::info(kTarget, "{}: refusing market depth {} for {} with {}", s.peer, r.req_id,
                  r.contract.symbol, *code);
    send_error(s, r.req_id, *code, error_text(*code));
    return;
  }
  if (!accept_subscription(s, r.req_id, r.contract, "market depth")) return;
  std::size_t live = 0;
  for (const auto& [symbol, in] : s.instruments) live += in.depth.size();
  if (live >= kMaxDepthSubscriptions) {
    logging::warn(kTarget, "{}: market depth {} is one too many", s.peer, r.req_id);
    send_error(s, r.req_id, 309, error_text(309));
    return;
  }
  auto& in = instrument(s, r.contract.symbol);
  const bool was_idle = in.idle();
  settle(s, in, s.control);
  // The book as it stands, one insert per quote, before any change to it.
  for (const auto side : {Side::Bid, Side::Ask}) {
    for (const auto& row : in.market.snapshot(side)) {
      if (row.size <= 0) continue;
      tws::append_depth_row(s.control, {.req_id = r.req_id,
                                        .position = row.position,
                                        .market_maker = row.maker,
                                        .operation = tws::DepthOperation::Insert,
                                        .side = wire_side(side),
                                        .price = row.price,
                                        .size = static_cast<double>(row.size),
                                        .smart_depth = r.smart_depth});
      ++s.messages;
    }
  }
  in.depth.push_back({r.req_id, r.smart_depth});
  restart_if_idle(in, was_idle);
  logging::info(kTarget, "{}: market depth {} for {} ({} rows asked, smart depth {})", s.peer,
                r.req_id, r.contract.symbol, r.rows, r.smart_depth);
}

void handle(Session& s, const tws::TickByTickRequest& r) {
  if (const auto code = s.server.options.refuse_trades) {
    logging::info(kTarget, "{}: refusing tick-by-tick {} for {} with {}", s.peer, r.req_id,
                  r.contract.symbol, *code);
    send_error(s, r.req_id, *code, error_text(*code));
    return;
  }
  int type = 0;
  if (r.tick_type == "AllLast") {
    type = tws::kTickByTickAllLast;
  } else if (r.tick_type == "Last") {
    type = tws::kTickByTickLast;
  } else {
    logging::warn(kTarget, "{}: tick-by-tick {} of type '{}' is not served", s.peer, r.req_id,
                  r.tick_type);
    send_error(s, r.req_id, 321,
               fmt::format("Error validating request. Tick-by-tick type '{}' is not served "
                           "here (Last, AllLast)",
                           r.tick_type));
    return;
  }
  if (!accept_subscription(s, r.req_id, r.contract, "tick-by-tick")) return;
  auto& in = instrument(s, r.contract.symbol);
  const bool was_idle = in.idle();
  settle(s, in, s.control);
  in.trades.push_back({r.req_id, type});
  restart_if_idle(in, was_idle);
  logging::info(kTarget, "{}: tick-by-tick {} {} for {}", s.peer, r.tick_type, r.req_id,
                r.contract.symbol);
}

bool asks_rt_volume(std::string_view generic_ticks) {
  while (!generic_ticks.empty()) {
    const auto comma = generic_ticks.find(',');
    if (generic_ticks.substr(0, comma) == "233") return true;
    if (comma == std::string_view::npos) break;
    generic_ticks.remove_prefix(comma + 1);
  }
  return false;
}

void handle(Session& s, const tws::MarketDataRequest& r) {
  if (!accept_subscription(s, r.req_id, r.contract, "market data")) return;
  auto& in = instrument(s, r.contract.symbol);
  const bool was_idle = in.idle();
  settle(s, in, s.control);
  auto& out = s.control;
  tws::append_tick_req_params(out, r.req_id, 0.01, "9c0001", 3);
  tws::append_market_data_type(out, r.req_id, 1);
  in.shown_bid = top_of_book(in.market, Side::Bid);
  in.shown_ask = top_of_book(in.market, Side::Ask);
  tws::append_tick_price(out, r.req_id, tws::kTickBid, ticks_to_price(in.shown_bid.ticks),
                         static_cast<double>(in.shown_bid.size), 0);
  tws::append_tick_price(out, r.req_id, tws::kTickAsk, ticks_to_price(in.shown_ask.ticks),
                         static_cast<double>(in.shown_ask.size), 0);
  s.messages += 4;
  if (in.last_trade) {
    tws::append_tick_price(out, r.req_id, tws::kTickLast, in.last_trade->price,
                           static_cast<double>(in.last_trade->size), 0);
    ++s.messages;
  }
  tws::append_tick_size(out, r.req_id, tws::kTickVolume, in.market.volume().total_volume);
  ++s.messages;
  if (r.snapshot || r.regulatory_snapshot) {
    tws::append_tick_snapshot_end(out, r.req_id);
    ++s.messages;
    logging::info(kTarget, "{}: market data snapshot {} for {}", s.peer, r.req_id,
                  r.contract.symbol);
    return;
  }
  in.quotes.push_back({r.req_id, asks_rt_volume(r.generic_ticks)});
  restart_if_idle(in, was_idle);
  logging::info(kTarget, "{}: market data {} for {} (generic ticks '{}')", s.peer, r.req_id,
                r.contract.symbol, r.generic_ticks);
}

// Removes the subscription with `req_id` from whichever symbol holds it.
template <class Member>
bool cancel(Session& s, Member member, int req_id) {
  for (auto& [symbol, in] : s.instruments) {
    auto& list = in.*member;
    const auto it =
        std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.req_id == req_id; });
    if (it != list.end()) {
      list.erase(it);
      logging::info(kTarget, "{}: request {} for {} cancelled", s.peer, req_id, symbol);
      return true;
    }
  }
  return false;
}

std::string yyyymmdd(WallClock::time_point t) {
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(t)};
  return fmt::format("{:04}{:02}{:02}", static_cast<int>(day.year()),
                     static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
}

tws::StockDetails stock_details(const std::string& symbol) {
  static constexpr std::string_view kExchanges[] = {
      "SMART", "AMEX", "NYSE",  "CBOE", "PHLX", "ISE",  "CHX",  "ARCA", "NASDAQ", "DRCTEDGE",
      "BEX",   "BATS", "EDGEA", "BYX",  "IEX",  "EDGX", "MEMX", "LTSE", "PEARL",  "PSX"};
  const auto company = contract_details(symbol);
  const auto hash = symbol_hash(symbol);
  tws::StockDetails d;
  d.symbol = symbol;
  d.long_name = company.long_name;
  d.industry = company.industry;
  d.category = company.category;
  d.con_id = static_cast<int>(hash % 700000000u) + 10000000;
  d.order_types =
      "ACTIVETIM,AD,ADJUST,ALERT,ALGO,ALLOC,AVGCOST,BASKET,COND,CONDORDER,DAY,DEACT,GAT,GTC,GTD,"
      "GTT,HID,IOC,LIT,LMT,LOC,MIT,MKT,MOC,MTL,OCA,OPG,PEGMID,REL,RTH,SNAPMID,STP,STPLMT,TRAIL,"
      "TRAILLIMIT,WHATIF";
  for (const auto exchange : kExchanges) {
    if (!d.valid_exchanges.empty()) {
      d.valid_exchanges += ',';
      d.market_rule_ids += ',';
    }
    d.valid_exchanges += exchange;
    d.market_rule_ids += "26";
  }
  const auto now = WallClock::now();
  const auto today = yyyymmdd(now);
  const auto tomorrow = yyyymmdd(now + std::chrono::days(1));
  d.trading_hours = fmt::format("{0}:0400-{0}:2000;{1}:0400-{1}:2000", today, tomorrow);
  d.liquid_hours = fmt::format("{0}:0930-{0}:1600;{1}:0930-{1}:1600", today, tomorrow);
  d.sec_ids = {{"ISIN", fmt::format("US{:010}", hash % 10000000000ULL)}};
  return d;
}

void handle(Session& s, const tws::ContractDetailsRequest& r) {
  if (!known_stock(r.contract)) {
    logging::info(kTarget, "{}: contract details {} for unknown {}", s.peer, r.req_id,
                  r.contract.symbol);
    send_error(s, r.req_id, 200, error_text(200));
    return;
  }
  tws::append_contract_data(s.control, s.version, r.req_id, stock_details(r.contract.symbol));
  tws::append_contract_data_end(s.control, r.req_id);
  s.messages += 2;
  logging::info(kTarget, "{}: contract details {} for {}", s.peer, r.req_id, r.contract.symbol);
}

void handle_request(Session& s, const tws::Request& request) {
  std::visit(
      Overloaded{
          [&](const tws::StartApi& r) {
            logging::debug(kTarget, "{}: START_API again (client id {}), ignored", s.peer,
                           r.client_id);
          },
          [&](const tws::DepthRequest& r) { handle(s, r); },
          [&](const tws::TickByTickRequest& r) { handle(s, r); },
          [&](const tws::MarketDataRequest& r) { handle(s, r); },
          [&](const tws::ContractDetailsRequest& r) { handle(s, r); },
          [&](const tws::CancelDepth& r) {
            if (!cancel(s, &Instrument::depth, r.req_id)) {
              send_error(
                  s, r.req_id, 310,
                  fmt::format("Can't find the subscribed market depth with tickerId:{}", r.req_id));
            }
          },
          [&](const tws::CancelTickByTick& r) {
            if (!cancel(s, &Instrument::trades, r.req_id)) {
              send_error(s, r.req_id, 300,
                         fmt::format("Can't find EId with tickerId:{}", r.req_id));
            }
          },
          [&](const tws::CancelMarketData& r) {
            if (!cancel(s, &Instrument::quotes, r.req_id)) {
              send_error(s, r.req_id, 300,
                         fmt::format("Can't find EId with tickerId:{}", r.req_id));
            }
          },
          [&](const tws::CurrentTimeRequest&) {
            tws::append_current_time(s.control, std::chrono::duration_cast<std::chrono::seconds>(
                                                    WallClock::now().time_since_epoch())
                                                    .count());
            ++s.messages;
          },
          [&](const tws::IdsRequest&) {
            tws::append_next_valid_id(s.control, s.next_order_id);
            ++s.messages;
          },
          [&](const tws::OtherMessage& m) {
            logging::debug(kTarget, "{}: message id {} ignored", s.peer, m.id);
          },
      },
      request);
}

void start_api(Session& s, const tws::StartApi& start) {
  if (!s.server.client_ids.claim(start.client_id)) {
    logging::warn(kTarget, "{}: client id {} is already connected, refusing", s.peer,
                  start.client_id);
    send_error(s, -1, 326,
               "Unable to connect as the client id is already in use. Retry with a unique "
               "client id.");
    s.stage = Stage::Refused;
    s.close_at = Clock::now() + kRefusedLinger;
    return;
  }
  s.client_id = start.client_id;
  s.stage = Stage::Ready;
  tws::append_managed_accounts(s.control, kAccounts);
  tws::append_next_valid_id(s.control, s.next_order_id);
  send_error(s, -1, 2104, "Market data farm connection is OK:usfarm");
  send_error(s, -1, 2106, "HMDS data farm connection is OK:ushmds");
  send_error(s, -1, 2158, "Sec-def data farm connection is OK:secdefnj");
  s.messages += 2;
  logging::info(kTarget, "{}: API started for client id {} (server version {})", s.peer,
                start.client_id, s.version);
}

void handle_frame(Session& s, std::string_view payload) {
  if (s.stage == Stage::Refused) return;
  auto request = tws::decode_request(payload, s.version);
  if (s.stage == Stage::AwaitingStart) {
    if (request && std::holds_alternative<tws::StartApi>(*request)) {
      start_api(s, std::get<tws::StartApi>(*request));
    } else {
      // The broker does not serve anything before START_API.
      logging::debug(kTarget, "{}: message dropped before START_API", s.peer);
    }
    return;
  }
  if (!request) {
    logging::warn(kTarget, "{}: unreadable request: {}", s.peer, request.error());
    send_error(s, -1, 320,
               fmt::format("Error reading request. Unable to parse field: {}", request.error()));
    return;
  }
  handle_request(s, *request);
}

// Takes what it can from `buffer`; false when the connection has to go.
bool consume(Session& s, std::string& buffer) {
  std::size_t used = 0;
  bool keep = true;
  if (s.stage == Stage::Hello) {
    auto hello = tws::parse_hello(buffer);
    if (!hello) {
      logging::warn(kTarget, "{}: {}, closing", s.peer, hello.error());
      return false;
    }
    if (!*hello) return true;
    const auto& h = **hello;
    const auto version = tws::negotiate(h.min_version, h.max_version);
    if (!version) {
      logging::warn(kTarget, "{}: offers v{}..{}, which holds none of v{}..{}, closing", s.peer,
                    h.min_version, h.max_version, tws::kOldestServerVersion, tws::kServerVersion);
      return false;
    }
    s.version = *version;
    tws::append_server_hello(s.control, s.version, WallClock::now());
    ++s.messages;
    s.stage = Stage::AwaitingStart;
    used = h.consumed;
    logging::info(kTarget, "{}: hello v{}..{}{}{}, answering {}", s.peer, h.min_version,
                  h.max_version, h.options.empty() ? "" : " ", h.options, s.version);
  }
  for (;;) {
    auto frame = tws::next_frame(std::string_view(buffer).substr(used));
    if (!frame) {
      logging::warn(kTarget, "{}: {}, closing", s.peer, frame.error());
      keep = false;
      break;
    }
    if (!*frame) break;
    handle_frame(s, (*frame)->payload);
    used += (*frame)->consumed;
  }
  buffer.erase(0, used);
  return keep;
}

Task<void> read_loop(tcp::socket& socket, Session& s) {
  std::string buffer;
  std::array<char, 4096> chunk;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
    if (ec) {
      if (!s.peer_gone) logging::debug(kTarget, "{}: read ended: {}", s.peer, ec.message());
      s.peer_gone = true;
      s.poke();
      co_return;
    }
    buffer.append(chunk.data(), n);
    if (!consume(s, buffer)) {
      s.close_at = Clock::now();
      s.poke();
      co_return;
    }
    if (!s.control.empty()) s.poke();
  }
}

Task<void> sleep_until(Session& s, Clock::time_point when) {
  if (std::exchange(s.poked, false)) co_return;
  s.wake.expires_at(when);
  co_await s.wake.async_wait(use_tuple);
  s.poked = false;
}

// Appends the market events due now; returns when the writer should look again.
Clock::time_point generate(Session& s, Clock::time_point now, std::string& out) {
  auto wanted = now + kPoll;
  const auto wall = WallClock::now();
  for (auto& [symbol, in] : s.instruments) {
    if (in.idle()) continue;
    const auto due = in.pacer.due(now);
    std::uint64_t n = 0;
    while (n < due && out.size() < kBatchBytes) {
      s.messages += dispatch(in, in.market.next(wall), wall, out);
      ++n;
    }
    in.pacer.sent(n);
    wanted = std::min(wanted, n < due ? now : in.pacer.next(now));
  }
  return wanted;
}

Task<void> write_loop(tcp::socket& socket, Session& s, const Lifetime& lifetime) {
  std::string out;
  out.reserve(kBatchBytes + 4096);
  const auto start = Clock::now();
  for (;;) {
    out += s.control;
    s.control.clear();
    if (!out.empty()) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out), use_tuple);
      out.clear();
      if (ec) {
        logging::debug(kTarget, "{}: write failed: {}", s.peer, ec.message());
        break;
      }
      continue;
    }
    if (s.peer_gone || lifetime.stopping()) break;
    const auto now = Clock::now();
    if (s.close_at && now >= *s.close_at) break;
    auto wanted = now + kPoll;
    if (s.close_at) wanted = std::min(wanted, *s.close_at);
    if (s.stage == Stage::Ready) wanted = std::min(wanted, generate(s, now, out));
    if (out.empty()) co_await sleep_until(s, wanted);
  }
  const std::chrono::duration<double> lived = Clock::now() - start;
  logging::info(kTarget, "closed {}{}: {} messages in {:.1f}s", s.peer,
                s.client_id ? fmt::format(" (client id {})", *s.client_id) : std::string(),
                s.messages, lived.count());
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

Task<void> serve(std::shared_ptr<ServerState> server, tcp::socket socket) {
  const Lifetime::Guard guard(server->lifetime);
  error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  socket.set_option(tcp::no_delay(true), ec);
  const auto executor = co_await asio::this_coro::executor;
  Session session(executor, ec ? std::string("unknown peer") : endpoint_text(remote),
                  server->lifetime.next_connection_id(), *server);
  logging::info(kTarget, "{} connected", session.peer);
  co_await (read_loop(socket, session) && write_loop(socket, session, server->lifetime));
}

class TwsGateway final : public SimServer {
 public:
  void add_options(CLI::App& app) override {
    auto* group = app.add_option_group("TWS gateway");
    group->add_option("--tws-port", options_.port, "TCP port of the TWS API gateway (0 = any free)")
        ->capture_default_str();
    group
        ->add_option("--tws-rate", options_.rate_text,
                     "Market events per second per subscribed symbol, or max (also 0)")
        ->capture_default_str()
        ->check(CLI::Validator(
            [](std::string& s) {
              return parse_rate(s) ? std::string() : "expected a number >= 0 or max";
            },
            "RATE|max"));
    group
        ->add_option("--refuse-depth", options_.refuse_depth,
                     "Answer every market depth request with this error code (e.g. 354)")
        ->check(CLI::PositiveNumber);
    group
        ->add_option("--refuse-trades", options_.refuse_trades,
                     "Answer every tick-by-tick request with this error code (e.g. 10190)")
        ->check(CLI::PositiveNumber);
    group->add_flag("--no-tws", options_.disabled, "Do not serve the TWS API");
  }

  bool enabled() const override { return !options_.disabled; }

  void start(asio::io_context& ioc, const CommonOptions& common, Lifetime& lifetime) override {
    server_ = std::make_shared<ServerState>(ioc, common, lifetime, options_,
                                            *parse_rate(options_.rate_text));
    auto& acceptor = server_->acceptor;
    bound_ = listen_on(acceptor, tcp::endpoint(host_address(common.host), options_.port),
                       "TWS API clients");
    asio::co_spawn(acceptor.get_executor(), accept_loop(server_, serve, kTarget),
                   [](std::exception_ptr e) { log_failure(kTarget, "accept loop", e); });
    logging::info(kTarget, "serving the TWS API (server version {}) on {}, {} events/s",
                  tws::kServerVersion, endpoint_text(bound_),
                  server_->rate > 0 ? options_.rate_text : "max");
  }

  std::string listening() const override {
    return fmt::format("listening on tws://{}", endpoint_text(bound_));
  }

  void stop() override {
    asio::post(server_->acceptor.get_executor(), [server = server_] {
      error_code ec;
      server->acceptor.close(ec);
    });
  }

 private:
  TwsOptions options_;
  std::shared_ptr<ServerState> server_;
  tcp::endpoint bound_;
};

}  // namespace

std::unique_ptr<SimServer> make_tws_gateway() {
  return std::make_unique<TwsGateway>();
}

}  // namespace quillmere::sim

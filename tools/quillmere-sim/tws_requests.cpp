// What the TWS gateway answers: the hello, START_API, and every request after it, written to
// the connection's control buffer for its writer to send ahead of any market data.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <variant>

#include "core/logging.hpp"
#include "tws_session.hpp"

namespace quillmere::sim::tws_gateway {

namespace {

// The broker closes a connection it refused a client id this long after saying so.
constexpr auto kRefusedLinger = std::chrono::milliseconds(700);
// Counted per connection and over all its symbols together: with three depth subscriptions live, a
// fourth request hears 309 whichever symbol it names.
constexpr int kMaxDepthSubscriptions = 3;
constexpr std::string_view kAccounts = "DU1234567";

// The refuse options accept any positive code, so the default branch gives a code without a text
// of its own, say 999, a generic sentence instead of an empty one.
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

// Finishes a market change in progress, so a newcomer's first view is a settled book.
void settle(Session& s, Instrument& in, std::string& out) {
  // One wall time stamps the whole run of events. They go through dispatch, so earlier subscribers
  // of the symbol hear them as usual; the newcomer is not in any list yet and does not.
  const auto wall = WallClock::now();
  while (!in.market.settled()) s.messages += dispatch(in, in.market.next(wall), wall, out);
}

// Finds the connection's own market for the symbol, or creates it on first use. The reference
// stays valid while other symbols are added, because std::map does not move its elements. Callers
// create it only after their checks pass, so a refused request leaves no entry behind.
Instrument& instrument(Session& s, const std::string& symbol) {
  auto it = s.instruments.find(symbol);
  if (it == s.instruments.end()) {
    // The symbol appears twice because the first is the map key and the second the Instrument's
    // own constructor argument. The connection's number goes into the seed, so two connections
    // watching one symbol are seeded differently.
    it = s.instruments
             .try_emplace(symbol, symbol, s.server.common.seed + s.id * 0x9e3779b97f4a7c15ULL,
                          s.server.rate)
             .first;
  }
  return it->second;
}

// An empty security type passes as a stock. A symbol starting with ZZ counts as unknown, so a
// request for ZZQ is a sure way to get error 200.
bool known_stock(const tws::Contract& c) {
  return !c.symbol.empty() && !c.symbol.starts_with("ZZ") &&
         (c.sec_type == "STK" || c.sec_type.empty());
}

// Ids share one space across depth, trades and quotes and across all symbols, so depth on one
// symbol with id 5 blocks a quote on another with id 5. Snapshots and contract details are not
// recorded in these lists, so they do not hold an id.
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

// Queues the frame for the writer and counts it, so callers must not add it to the message count
// again. An id of -1 marks a message that belongs to the connection and not to a request.
void send_error(Session& s, int id, int code, std::string_view text) {
  tws::append_error(s.control, s.version, id, code, text);
  ++s.messages;
}

// The checks every subscription shares; false when the request has been answered with an
// error instead.
bool accept_subscription(Session& s, int req_id, const tws::Contract& contract,
                         std::string_view what) {
  // The contract is checked before the id, so a request that fails on both counts hears only 200.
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

// The writer skips idle symbols, so their pacer falls behind. Without a restart, the first
// subscriber after a pause would get up to a second's backlog at once, 40 events at a rate of 40.
// A symbol that already has listeners keeps its rhythm. Callers must read idle() before adding
// their subscription, or this would see a busy symbol.
void restart_if_idle(Instrument& in, bool was_idle) {
  if (was_idle) in.pacer.restart(Clock::now());
}

void handle(Session& s, const tws::DepthRequest& r) {
  // The configured refusal comes before all other checks, so even an unknown symbol or a reused id
  // hears this code.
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
  // Must come before the snapshot, which would otherwise show a half-finished change. The events
  // go to the control buffer too, so earlier subscribers receive them in order with what follows.
  settle(s, in, s.control);
  // The book as it stands, one insert per quote, before any change to it.
  for (const auto side : {Side::Bid, Side::Ask}) {
    for (const auto& row : in.market.snapshot(side)) {
      // A quote with no size left is not announced; the other rows keep the positions the market
      // gave them.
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
  // Added only after the snapshot is written, so the newcomer's first rows are the inserts.
  // Nothing here suspends and the writer runs on the same strand, so no market event can fall
  // between the snapshot and the subscription.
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
  // The type is validated before the contract: an unserved type for an unknown symbol hears 321,
  // not 200. The number chosen is stored with the subscription.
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
  // No past trades are replayed; settling only makes the new subscriber start between two market
  // changes and not inside one.
  settle(s, in, s.control);
  in.trades.push_back({r.req_id, type});
  restart_if_idle(in, was_idle);
  logging::info(kTarget, "{}: tick-by-tick {} {} for {}", s.peer, r.tick_type, r.req_id,
                r.contract.symbol);
}

// Compares whole comma-separated items. For "100,233" the first pass sees "100" and drops it with
// its comma, the second sees "233" and answers true. "2330" or an item with a space in it does not
// match, and an empty list gives false.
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
  // One remembered top of book serves all quote subscribers of the symbol. It is taken after
  // settling, and the bid and ask ticks are built from it, so the record matches what was sent.
  in.shown_bid = top_of_book(in.market, Side::Bid);
  in.shown_ask = top_of_book(in.market, Side::Ask);
  tws::append_tick_price(out, r.req_id, tws::kTickBid, ticks_to_price(in.shown_bid.ticks),
                         static_cast<double>(in.shown_bid.size), 0);
  tws::append_tick_price(out, r.req_id, tws::kTickAsk, ticks_to_price(in.shown_ask.ticks),
                         static_cast<double>(in.shown_ask.size), 0);
  // Counts the four frames above: request parameters, data type, bid and ask. The later ones are
  // counted where they are written.
  s.messages += 4;
  if (in.last_trade) {
    tws::append_tick_price(out, r.req_id, tws::kTickLast, in.last_trade->price,
                           static_cast<double>(in.last_trade->size), 0);
    ++s.messages;
  }
  tws::append_tick_size(out, r.req_id, tws::kTickVolume, in.market.volume().total_volume);
  ++s.messages;
  // A snapshot ends here, before the subscription is stored: nothing more follows, the id can be
  // used again at once and a symbol without listeners stays idle.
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
  // The member pointer picks one of the three lists, so cancelling depth cannot remove a quote
  // that has the same id. Ids are unique among live subscriptions, so the first match is the only
  // one. The Instrument stays in the map even when its last listener goes, and a later
  // subscription continues the same market.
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

// The day is the UTC one, since the system clock is cut to whole days without a time zone. Month
// and day are padded, so the seventh of March ends in 0307.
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
  // The remainder is at most 699,999,999, so ids run from 10,000,000 to 709,999,999 and fit an
  // int. A hash of 1,400,000,005 leaves 5 and gives 10,000,005.
  d.con_id = static_cast<int>(hash % 700000000u) + 10000000;
  d.order_types =
      "ACTIVETIM,AD,ADJUST,ALERT,ALGO,ALLOC,AVGCOST,BASKET,COND,CONDORDER,DAY,DEACT,GAT,GTC,GTD,"
      "GTT,HID,IOC,LIT,LMT,LOC,MIT,MKT,MOC,MTL,OCA,OPG,PEGMID,REL,RTH,SNAPMID,STP,STPLMT,TRAIL,"
      "TRAILLIMIT,WHATIF";
  // The two lists are built in step, one rule id for each exchange, because clients pair them by
  // position: "SMART,AMEX" goes with "26,26".
  for (const auto exchange : kExchanges) {
    if (!d.valid_exchanges.empty()) {
      d.valid_exchanges += ',';
      d.market_rule_ids += ',';
    }
    d.valid_exchanges += exchange;
    d.market_rule_ids += "26";
  }
  // The clock is read once, so the two dates are consecutive even if midnight passes during the
  // call.
  const auto now = WallClock::now();
  const auto today = yyyymmdd(now);
  const auto tomorrow = yyyymmdd(now + std::chrono::days(1));
  d.trading_hours = fmt::format("{0}:0400-{0}:2000;{1}:0400-{1}:2000", today, tomorrow);
  d.liquid_hours = fmt::format("{0}:0930-{0}:1600;{1}:0930-{1}:1600", today, tomorrow);
  // Ten digits with leading zeros after the country code make the usual twelve characters; a
  // remainder of 42 gives US0000000042.
  d.sec_ids = {{"ISIN", fmt::format("US{:010}", hash % 10000000000ULL)}};
  return d;
}

// A one-off answer of one data frame and its end marker. It creates no market and does not check
// the id against live subscriptions.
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

// Reached only once the API has started. The visitor needs a case for every alternative of the
// request variant, so a new request type does not compile until it is handled here.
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
            // A successful cancel sends nothing back; only an id that is not found is answered,
            // with 310 for depth and 300 for the other two kinds.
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
            // Answering does not advance the number, so asking again gives the same id.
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
  // Claiming tests and takes the id in one locked step, so of two connections racing for the same
  // id exactly one wins.
  if (!s.server.client_ids.claim(start.client_id)) {
    logging::warn(kTarget, "{}: client id {} is already connected, refusing", s.peer,
                  start.client_id);
    send_error(s, -1, 326,
               "Unable to connect as the client id is already in use. Retry with a unique "
               "client id.");
    // The client id stays unset here, so ending this session does not release the id its rightful
    // holder is using. The writer sends the error first and closes the socket once close_at has
    // passed.
    s.stage = Stage::Refused;
    s.close_at = Clock::now() + kRefusedLinger;
    return;
  }
  s.client_id = start.client_id;
  // From this stage on the writer also generates market events.
  s.stage = Stage::Ready;
  tws::append_managed_accounts(s.control, kAccounts);
  tws::append_next_valid_id(s.control, s.next_order_id);
  send_error(s, -1, 2104, "Market data farm connection is OK:usfarm");
  send_error(s, -1, 2106, "HMDS data farm connection is OK:ushmds");
  send_error(s, -1, 2158, "Sec-def data farm connection is OK:secdefnj");
  // Only the accounts and order id frames; send_error has counted the three notices.
  s.messages += 2;
  logging::info(kTarget, "{}: API started for client id {} (server version {})", s.peer,
                start.client_id, s.version);
}

void handle_frame(Session& s, std::string_view payload) {
  // While a refused connection waits to be closed, its frames are still taken from the buffer but
  // thrown away unread.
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
  // The frame's bounds were sound even though its content was not, so the connection can go on
  // with the next one.
  if (!request) {
    logging::warn(kTarget, "{}: unreadable request: {}", s.peer, request.error());
    send_error(s, -1, 320,
               fmt::format("Error reading request. Unable to parse field: {}", request.error()));
    return;
  }
  handle_request(s, *request);
}

}  // namespace

bool consume(Session& s, std::string& buffer) {
  std::size_t used = 0;
  bool keep = true;
  if (s.stage == Stage::Hello) {
    // Three outcomes: an error closes the connection, an empty result means the hello is still
    // incomplete, and a value is a whole hello. On an incomplete one the buffer is left as it is,
    // and parsing starts again from its beginning after the next read.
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
    // Set before the frame loop below, because decoding and several replies depend on the version.
    s.version = *version;
    tws::append_server_hello(s.control, s.version, WallClock::now());
    ++s.messages;
    s.stage = Stage::AwaitingStart;
    // Frames may arrive in the same read as the hello, so the loop starts right behind it and does
    // not wait for more data.
    used = h.consumed;
    logging::info(kTarget, "{}: hello v{}..{}{}{}, answering {}", s.peer, h.min_version,
                  h.max_version, h.options.empty() ? "" : " ", h.options, s.version);
  }
  for (;;) {
    // Handles each complete frame and stops at a partial one. Since frames are read in place, the
    // buffer must not change inside the loop.
    auto frame = tws::next_frame(std::string_view(buffer).substr(used));
    if (!frame) {
      logging::warn(kTarget, "{}: {}, closing", s.peer, frame.error());
      // Replies to the frames before the bad one are still sent, as the writer empties the control
      // buffer before it looks at close_at.
      keep = false;
      break;
    }
    if (!*frame) break;
    handle_frame(s, (*frame)->payload);
    used += (*frame)->consumed;
  }
  // Removes everything handled in one go and keeps the unfinished tail for the next read. With a
  // 12-byte hello and a 10-byte frame in a 30-byte buffer, used is 22 and 8 bytes stay.
  buffer.erase(0, used);
  return keep;
}

}  // namespace quillmere::sim::tws_gateway

// The market's events as each subscriber of a symbol hears them: depth rows, tick-by-tick
// trades and the streaming ticks of quote subscribers.
#include <chrono>
#include <cmath>
#include <variant>

#include "tws_session.hpp"

namespace quillmere::sim::tws_gateway {

namespace {

tws::DepthOperation wire_operation(RowOp op) {
  switch (op) {
    case RowOp::Insert:
      return tws::DepthOperation::Insert;
    case RowOp::Update:
      return tws::DepthOperation::Update;
    case RowOp::Delete:
      return tws::DepthOperation::Delete;
  }
  // Reached only by a value outside the enumerators above; it gives such a value a defined result.
  return tws::DepthOperation::Update;
}

std::int64_t price_ticks(double price) {
  // Rounds instead of truncating, since a decimal price is rarely exact in binary. With 100 ticks
  // to the dollar, 1.15 * 100 comes out just below 115 and truncation would give 114.
  return std::llround(price * kTicksPerDollar);
}

// Tells the quote subscribers about a changed top of book; returns the frames written.
std::uint64_t refresh_top(Instrument& in, Side side, std::string& out) {
  // One remembered top serves all quote subscribers of the instrument, so they are told together
  // or not at all. A change of size at the same price counts as a change too.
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

}  // namespace

tws::DepthSide wire_side(Side side) {
  return side == Side::Bid ? tws::DepthSide::Bid : tws::DepthSide::Ask;
}

TopOfBook top_of_book(const Market& market, Side side) {
  TopOfBook top;
  top.ticks = side == Side::Bid ? market.best_bid_ticks() : market.best_ask_ticks();
  top.size = 0;
  for (const auto& row : market.snapshot(side)) {
    // Several rows may share the best price, so their sizes are added: 300 and 200 at the best bid
    // show as 500. Prices are compared as whole ticks, which avoids comparing doubles for
    // equality.
    if (row.size > 0 && price_ticks(row.price) == top.ticks) top.size += row.size;
  }
  return top;
}

// Appends to `out` without clearing it and returns the number of frames added, not bytes.
// `in.market` must already include the event, because the new top is read from the market and not
// from the event.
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
                   // Leaves only this handler; the depth frames are already counted. Without quote
                   // subscribers the remembered top is not refreshed here.
                   if (in.quotes.empty()) return;
                   const auto& shown = c.side == Side::Bid ? in.shown_bid : in.shown_ask;
                   const auto best = c.side == Side::Bid ? in.market.best_bid_ticks()
                                                         : in.market.best_ask_ticks();
                   // Skips the scan of the book for changes deeper down. The first test catches a
                   // best price that moved, as when its last row is deleted; the second catches a
                   // new size at an unchanged best. With the best bid at tick 1000, a change at
                   // 995 passes neither.
                   if (best != shown.ticks || price_ticks(c.price) == best) {
                     frames += refresh_top(in, c.side, out);
                   }
                 },
                 [&](const TradePrint& t) {
                   const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       wall.time_since_epoch())
                                       .count();
                   // Stored even when nobody is subscribed, so that a later volume event has a
                   // trade to report.
                   in.last_trade = LastTrade{t.price, t.size, ms};
                   for (const auto& s : in.trades) {
                     // The frame carries whole seconds, while the stored trade keeps milliseconds:
                     // 1700000000123 ms goes out as 1700000000.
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
                   // Frames are counted one by one here, since a subscriber gets one or two: the
                   // volume, then the combined text if it asked for that and a trade has been
                   // seen. Before the first trade there is no price to put in it.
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
  // Stays 0 when nobody listens, and for a DepthStatusText, whose empty handler is there because
  // std::visit needs one for each alternative.
  return frames;
}

}  // namespace quillmere::sim::tws_gateway

/*
 * Fans each decoded relay message out to the channel for its kind. The message is tested against
 * the alternatives one at a time; the text fields passed on are moved out of it and the record is
 * awaited into the matching sender. Live depth rows and snapshot rows share the depth channel, a
 * snapshot's rows all becoming inserts.
 */
#include "l2_dispatch.hpp"

#include <utility>

namespace quillmere {
namespace {

// Only the exact lower-case text is the bid side; the relay's other spellings are asks.
DepthSide side_of(const std::string& side) { return side == "bid" ? DepthSide::Bid : DepthSide::Ask; }

// Codes other than 0 and 2, negative ones included, count as an update, so an unknown code is
// never refused.
DepthOperation operation_of(std::int32_t code) {
  switch (code) {
    case 0: return DepthOperation::Insert;
    case 2: return DepthOperation::Delete;
    default: return DepthOperation::Update;
  }
}

DepthUpdate depth_update(L2Depth&& d) {
  return DepthUpdate{.market_maker = std::move(d.exchange),
                     .price = d.price,
                     .size = d.size,
                     .position = d.position,
                     .side = side_of(d.side),
                     .operation = operation_of(d.operation)};
}

DepthUpdate snapshot_update(SnapshotEntry&& e) {
  return DepthUpdate{.market_maker = std::move(e.exchange),
                     .price = e.price,
                     .size = e.size,
                     .position = e.position,
                     .side = side_of(e.side),
                     .operation = DepthOperation::Insert};
}

}  // namespace

// `message` is taken by value so that it lives in the coroutine frame across every suspension;
// `senders` is only a reference and must outlive the task.
Task<bool> dispatch_l2_message(L2Message message, L2Senders& senders) {
  // A plain chain of get_if rather than std::visit: every branch awaits, and lambdas cannot.
  if (auto* d = std::get_if<L2Depth>(&message)) {
    // The negation makes the result true when `send` yields false; trades and volume follow the
    // same rule.
    co_return !co_await senders.depth.send(depth_update(std::move(*d)));
  }
  if (auto* t = std::get_if<L2Trade>(&message)) {
    co_return !co_await senders.trades.send(TradeUpdate{.time = std::move(t->time),
                                                        .exchange = std::move(t->exchange),
                                                        .price = t->price,
                                                        .size = t->size});
  }
  if (auto* v = std::get_if<L2RtVolume>(&message)) {
    co_return !co_await senders.rt_volume.send(
        RtVolumeUpdate{.total_volume = v->total_volume, .vwap = v->vwap});
  }
  if (auto* c = std::get_if<L2ContractInfo>(&message)) {
    static_cast<void>(co_await senders.company.send(CompanyItem(CompanyInfo{
        .long_name = std::move(c->long_name),
        .industry = std::move(c->industry),
        .category = std::move(c->category)})));
    co_return false;
  }
  if (auto* s = std::get_if<L2Snapshot>(&message)) {
    // Bids go out before asks, each row awaited before the next, so the channel receives them in
    // the relay's order.
    for (auto* rows : {&s->bids, &s->asks}) {
      for (auto& entry : *rows) {
        if (!co_await senders.depth.send(snapshot_update(std::move(entry)))) co_return false;
      }
    }
    co_return false;
  }
  if (auto* st = std::get_if<L2DepthStatus>(&message)) {
    static_cast<void>(co_await senders.status.send(std::move(st->message)));
  }
  co_return false;
}

}  // namespace quillmere

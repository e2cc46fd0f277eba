#include "relay/l2_dispatch.hpp"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "model/finite.hpp"

namespace quillmere {
namespace {

// Only the exact lower-case text is the bid side; the relay's other spellings are asks.
DepthSide side_of(const std::string& side) {
  return side == "bid" ? DepthSide::Bid : DepthSide::Ask;
}

DepthOperation operation_of(std::int32_t code) {
  switch (code) {
    case 0:
      return DepthOperation::Insert;
    case 2:
      return DepthOperation::Delete;
    default:
      return DepthOperation::Update;
  }
}

DepthUpdate depth_update(L2Depth&& d) {
  DepthUpdate update{.market_maker = std::move(d.exchange),
                     .price = d.price,
                     .size = d.size,
                     .position = d.position,
                     .side = side_of(d.side),
                     .operation = operation_of(d.operation)};
  keep_finite(update);
  return update;
}

DepthUpdate snapshot_update(SnapshotEntry&& e) {
  DepthUpdate update{.market_maker = std::move(e.exchange),
                     .price = e.price,
                     .size = e.size,
                     .position = e.position,
                     .side = side_of(e.side),
                     .operation = DepthOperation::Insert};
  keep_finite(update);
  return update;
}

std::optional<TradeUpdate> trade_update(L2Trade&& t) {
  TradeUpdate trade{.time = std::move(t.time),
                    .exchange = std::move(t.exchange),
                    .price = t.price,
                    .size = t.size};
  if (!has_finite_price(trade)) return std::nullopt;
  return trade;
}

RtVolumeUpdate volume_update(const L2RtVolume& v) {
  RtVolumeUpdate volume{.total_volume = v.total_volume, .vwap = v.vwap};
  keep_finite(volume);
  return volume;
}

CompanyItem company_item(L2ContractInfo&& c) {
  return CompanyInfo{.long_name = std::move(c.long_name),
                     .industry = std::move(c.industry),
                     .category = std::move(c.category)};
}

}  // namespace

void L2Batch::add(L2Message message) {
  if (auto* d = std::get_if<L2Depth>(&message)) {
    depth_.push_back(depth_update(std::move(*d)));
    depth_message_ = true;
  } else if (auto* t = std::get_if<L2Trade>(&message)) {
    if (auto trade = trade_update(std::move(*t))) trades_.push_back(std::move(*trade));
  } else if (auto* v = std::get_if<L2RtVolume>(&message)) {
    rt_volume_.push_back(volume_update(*v));
  } else if (auto* c = std::get_if<L2ContractInfo>(&message)) {
    company_.push_back(company_item(std::move(*c)));
  } else if (auto* s = std::get_if<L2Snapshot>(&message)) {
    // Bids before asks, so a consumer applying them in order sees the bid side complete first.
    for (std::vector<SnapshotEntry>* rows : std::array{&s->bids, &s->asks}) {
      for (auto& entry : *rows) depth_.push_back(snapshot_update(std::move(entry)));
    }
  } else if (auto* st = std::get_if<L2DepthStatus>(&message)) {
    status_.push_back(std::move(st->message));
  }
}

Task<bool> L2Batch::flush(L2Senders& senders) {
  bool stop = false;
  if (!depth_.empty() && !co_await senders.depth.send_all(depth_) && depth_message_) stop = true;
  depth_message_ = false;
  if (!trades_.empty() && !co_await senders.trades.send_all(trades_)) stop = true;
  if (!rt_volume_.empty() && !co_await senders.rt_volume.send_all(rt_volume_)) stop = true;
  if (!company_.empty()) static_cast<void>(co_await senders.company.send_all(company_));
  if (!status_.empty()) static_cast<void>(co_await senders.status.send_all(status_));
  co_return stop;
}

// Each record is built into a named local before it is awaited on: GCC 12 mishandles the
// lifetime of non-trivial temporaries inside co_await expressions.
Task<bool> dispatch_l2_message(L2Message message, L2Senders& senders) {
  if (auto* d = std::get_if<L2Depth>(&message)) {
    DepthUpdate update = depth_update(std::move(*d));
    const bool sent = co_await senders.depth.send(std::move(update));
    co_return !sent;
  }
  if (auto* t = std::get_if<L2Trade>(&message)) {
    TradeUpdate trade{.time = std::move(t->time),
                      .exchange = std::move(t->exchange),
                      .price = t->price,
                      .size = t->size};
    if (!has_finite_price(trade)) co_return false;
    const bool sent = co_await senders.trades.send(std::move(trade));
    co_return !sent;
  }
  if (auto* v = std::get_if<L2RtVolume>(&message)) {
    RtVolumeUpdate volume{.total_volume = v->total_volume, .vwap = v->vwap};
    keep_finite(volume);
    const bool sent = co_await senders.rt_volume.send(volume);
    co_return !sent;
  }
  if (auto* c = std::get_if<L2ContractInfo>(&message)) {
    CompanyItem company = CompanyInfo{.long_name = std::move(c->long_name),
                                      .industry = std::move(c->industry),
                                      .category = std::move(c->category)};
    static_cast<void>(co_await senders.company.send(std::move(company)));
    co_return false;
  }
  if (auto* s = std::get_if<L2Snapshot>(&message)) {
    // Bids before asks, so a consumer applying them in order sees the bid side complete first.
    for (std::vector<SnapshotEntry>* rows : std::array{&s->bids, &s->asks}) {
      for (auto& entry : *rows) {
        DepthUpdate update = snapshot_update(std::move(entry));
        const bool sent = co_await senders.depth.send(std::move(update));
        if (!sent) co_return false;
      }
    }
    co_return false;
  }
  if (auto* st = std::get_if<L2DepthStatus>(&message)) {
    std::string text = std::move(st->message);
    static_cast<void>(co_await senders.status.send(std::move(text)));
  }
  co_return false;
}

}  // namespace quillmere

/*
 * Converts decoded relay messages into feed records, gathers them in one vector per channel, and
 * sends each vector with a single channel operation. `add` only appends and never waits; `flush`
 * does the waiting and reports whether the client must stop. Both `flush` overloads run the same
 * `flush_to`, which differs only in the record type the depth channel takes. `dispatch_l2_message`
 * is the shortcut for a single message.
 */
#include "relay/l2_dispatch.hpp"

#include <array>
#include <iterator>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/overloaded.hpp"
#include "model/finite.hpp"

namespace quillmere {
namespace {

// Only the exact lower-case text is the bid side; the relay's other spellings are asks.
DepthSide side_of(const std::string& side) {
  return side == "bid" ? DepthSide::Bid : DepthSide::Ask;
}

// Codes other than 0 and 2 count as updates, so 1 and an unexpected 7 are treated alike.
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

// Snapshot entries carry no operation code; each row enters the book as an insert.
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
  // A trade without a finite price yields no record, and the rest of the batch is unaffected.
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

// One branch per kind and no catch-all: a kind added to L2Message without a branch here does
// not compile, instead of being decoded and then dropped.
void L2Batch::add(L2Message message, std::int64_t received_ns) {
  // The sizes before the append mark where this message's rows begin, so the stamping below leaves
  // earlier messages' times alone. With 2 depth rows already held, a snapshot of 3 bids and 2 asks
  // gets its time on indexes 2 to 6.
  const std::size_t depth_before = depth_.size();
  const std::size_t trades_before = trades_.size();
  std::visit(Overloaded{
                 [&](L2Depth& d) {
                   depth_.push_back(depth_update(std::move(d)));
                   // Set for depth messages only; `flush_to` needs it to tell a lost depth
                   // consumer from an abandoned snapshot.
                   depth_message_ = true;
                 },
                 [&](L2Trade& t) {
                   auto trade = trade_update(std::move(t));
                   if (trade) trades_.push_back(std::move(*trade));
                 },
                 [&](L2RtVolume& v) { rt_volume_.push_back(volume_update(v)); },
                 [&](L2ContractInfo& c) { company_.push_back(company_item(std::move(c))); },
                 [&](L2Snapshot& s) {
                   // Bids before asks, so a consumer applying them in order sees the bid side
                   // complete first.
                   for (std::vector<SnapshotEntry>* rows : std::array{&s.bids, &s.asks}) {
                     for (auto& entry : *rows) depth_.push_back(snapshot_update(std::move(entry)));
                   }
                 },
                 [&](L2DepthStatus& st) { status_.push_back(std::move(st.message)); },
             },
             message);
  // Zero means no receive time was given, so the records keep their default.
  if (received_ns == 0) return;
  for (std::size_t i = depth_before; i < depth_.size(); ++i) depth_[i].received_ns = received_ns;
  for (std::size_t i = trades_before; i < trades_.size(); ++i) {
    trades_[i].received_ns = received_ns;
  }
}

// A failed send does not end the flush: the remaining channels are still served, and `stop`
// collects the verdict. An empty vector is not sent, so a vanished consumer goes unnoticed until
// there is something for it.
template <class DepthRecord>
Task<bool> L2Batch::flush_to(L2Senders& senders, Sender<DepthRecord>& depth) {
  bool stop = false;
  if (!depth_.empty()) {
    bool sent = false;
    if constexpr (std::is_same_v<DepthRecord, DepthUpdate>) {
      sent = co_await depth.send_all(depth_);
    } else {
      depth_items_.assign(std::make_move_iterator(depth_.begin()),
                          std::make_move_iterator(depth_.end()));
      // Moving the rows out leaves the emptied elements behind; without this clear they would
      // count in `size()` and go out again with the next flush.
      depth_.clear();
      sent = co_await depth.send_all(depth_items_);
    }
    // With only snapshot rows gathered, a failed send leaves `stop` false; one depth message among
    // them makes it true.
    if (!sent && depth_message_) stop = true;
  }
  // Reset on every flush, even without depth rows, so the flag describes only the next batch.
  depth_message_ = false;
  if (!trades_.empty() && !co_await senders.trades.send_all(trades_)) stop = true;
  if (!rt_volume_.empty() && !co_await senders.rt_volume.send_all(rt_volume_)) stop = true;
  // The result is dropped because losing the company or status consumer must not end the feed.
  if (!company_.empty()) static_cast<void>(co_await senders.company.send_all(company_));
  if (!status_.empty()) static_cast<void>(co_await senders.status.send_all(status_));
  co_return stop;
}

Task<bool> L2Batch::flush(L2Senders& senders) {
  return flush_to(senders, senders.depth);
}

Task<bool> L2Batch::flush(L2Senders& senders, Sender<DepthItem>& depth) {
  return flush_to(senders, depth);
}

// No receive time is passed on, so these records go out unstamped. `senders` is held by reference
// and must outlive the task.
Task<bool> dispatch_l2_message(L2Message message, L2Senders& senders) {
  L2Batch batch;
  batch.add(std::move(message));
  co_return co_await batch.flush(senders);
}

}  // namespace quillmere

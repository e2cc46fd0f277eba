// The feed records a decoded relay message stands for, in the order a run applies them. Every
// reader of relay messages goes through here (the live clients and the replay through
// L2Batch, the recording exporter directly), so a message means the same records everywhere.
// Free of the async runtime, like l2_types.hpp.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/overloaded.hpp"
#include "model/feed_records.hpp"
#include "relay/l2_types.hpp"

namespace quillmere {

// Where a depth record came from: a depth message (one row changed) or a snapshot's rows.
enum class DepthOrigin { Message, Snapshot };

// Only the exact lower-case text is the bid side; the relay's other spellings are asks.
DepthUpdate depth_record(L2Depth&& depth);
DepthUpdate depth_record(SnapshotEntry&& entry);
// Nothing for a print without a usable price.
std::optional<TradeUpdate> trade_record(L2Trade&& trade);
RtVolumeUpdate rt_volume_record(const L2RtVolume& volume);
CompanyItem company_record(L2ContractInfo&& info);

// Calls `sink` once per record of `message`: sink(DepthUpdate&&, DepthOrigin),
// sink(TradeUpdate&&), sink(RtVolumeUpdate&&), sink(CompanyItem&&) and, for a depth status,
// sink(std::string&&). One branch per kind and no catch-all: a kind added to L2Message without
// a branch here does not compile, instead of being decoded and then dropped.
template <class Sink>
void for_each_record(L2Message&& message, Sink&& sink) {
  std::visit(Overloaded{
                 [&](L2Depth& d) { sink(depth_record(std::move(d)), DepthOrigin::Message); },
                 [&](L2Trade& t) {
                   if (auto trade = trade_record(std::move(t))) sink(std::move(*trade));
                 },
                 [&](L2RtVolume& v) { sink(rt_volume_record(v)); },
                 [&](L2ContractInfo& c) { sink(company_record(std::move(c))); },
                 [&](L2Snapshot& s) {
                   // Bids before asks, so a consumer applying them in order sees the bid side
                   // complete first.
                   for (std::vector<SnapshotEntry>* rows : std::array{&s.bids, &s.asks}) {
                     for (auto& entry : *rows) {
                       sink(depth_record(std::move(entry)), DepthOrigin::Snapshot);
                     }
                   }
                 },
                 [&](L2DepthStatus& st) { sink(std::move(st.message)); },
             },
             message);
}

}  // namespace quillmere

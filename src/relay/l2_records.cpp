/*
 * Maps each decoded relay struct to the feed record it stands for, moving the texts out of the
 * source and passing numbers through the finite checks. `for_each_record` in the header picks the
 * function by message kind and hands the result to its sink.
 */
#include "relay/l2_records.hpp"

#include "model/finite.hpp"

namespace quillmere {

namespace {

DepthSide side_of(const std::string& side) {
  return side == "bid" ? DepthSide::Bid : DepthSide::Ask;
}

// 0 inserts, 2 deletes, and everything else, such as 1 or -1, updates.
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

}  // namespace

DepthUpdate depth_record(L2Depth&& d) {
  DepthUpdate update{.market_maker = std::move(d.exchange),
                     .price = d.price,
                     .size = d.size,
                     .position = d.position,
                     .side = side_of(d.side),
                     .operation = operation_of(d.operation)};
  keep_finite(update);
  return update;
}

// A snapshot row has no operation of its own, so it is always an insert.
DepthUpdate depth_record(SnapshotEntry&& e) {
  DepthUpdate update{.market_maker = std::move(e.exchange),
                     .price = e.price,
                     .size = e.size,
                     .position = e.position,
                     .side = side_of(e.side),
                     .operation = DepthOperation::Insert};
  keep_finite(update);
  return update;
}

// The caller must test the result: a non-finite price gives nullopt, and the texts have been moved
// out of `t` even then.
std::optional<TradeUpdate> trade_record(L2Trade&& t) {
  TradeUpdate trade{.time = std::move(t.time),
                    .exchange = std::move(t.exchange),
                    .price = t.price,
                    .size = t.size};
  if (!has_finite_price(trade)) return std::nullopt;
  return trade;
}

// Takes a const reference because only numbers are copied, leaving `v` untouched.
RtVolumeUpdate rt_volume_record(const L2RtVolume& v) {
  RtVolumeUpdate volume{.total_volume = v.total_volume, .vwap = v.vwap};
  keep_finite(volume);
  return volume;
}

CompanyItem company_record(L2ContractInfo&& c) {
  return CompanyInfo{.long_name = std::move(c.long_name),
                     .industry = std::move(c.industry),
                     .category = std::move(c.category)};
}

}  // namespace quillmere

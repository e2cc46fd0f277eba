#include "relay/l2_dispatch.hpp"

#include <array>
#include <iterator>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/overloaded.hpp"
#include "relay/l2_records.hpp"

namespace quillmere {

void L2Batch::add(L2Message message, std::int64_t received_ns) {
  for_each_record(std::move(message),
                  Overloaded{
                      [&](DepthUpdate&& update, DepthOrigin origin) {
                        update.received_ns = received_ns;
                        depth_.push_back(std::move(update));
                        depth_message_ = depth_message_ || origin == DepthOrigin::Message;
                      },
                      [&](TradeUpdate&& trade) {
                        trade.received_ns = received_ns;
                        trades_.push_back(std::move(trade));
                      },
                      [&](RtVolumeUpdate&& volume) { rt_volume_.push_back(volume); },
                      [&](CompanyItem&& company) { company_.push_back(std::move(company)); },
                      [&](std::string&& status) { status_.push_back(std::move(status)); },
                  });
}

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
      depth_.clear();
      sent = co_await depth.send_all(depth_items_);
    }
    if (!sent && depth_message_) stop = true;
  }
  depth_message_ = false;
  if (!trades_.empty() && !co_await senders.trades.send_all(trades_)) stop = true;
  if (!rt_volume_.empty() && !co_await senders.rt_volume.send_all(rt_volume_)) stop = true;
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

Task<bool> dispatch_l2_message(L2Message message, L2Senders& senders) {
  L2Batch batch;
  batch.add(std::move(message));
  co_return co_await batch.flush(senders);
}

}  // namespace quillmere

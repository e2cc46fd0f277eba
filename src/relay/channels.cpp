/*
 * Builds the bounded channels between a relay reader and its symbol run, with the health counters
 * and frame clock both ends share, and clones the producing side.
 */
#include "relay/channels.hpp"

namespace quillmere {

std::pair<L2Senders, RelayChannels> make_relay_channels() {
  auto [depth_tx, depth_rx] = channel<DepthUpdate>(1000);
  auto [trades_tx, trades_rx] = channel<TradeUpdate>(1000);
  auto [rtv_tx, rtv_rx] = channel<RtVolumeUpdate>(200);
  auto [company_tx, company_rx] = channel<CompanyItem>(4);
  auto [status_tx, status_rx] = channel<std::string>(16);
  // The empty braces are the tap, so payloads pass unrecorded until a caller sets one.
  L2Senders senders{std::move(depth_tx),
                    std::move(trades_tx),
                    std::move(rtv_tx),
                    std::move(company_tx),
                    std::move(status_tx),
                    {},
                    std::make_shared<FeedHealth>(),
                    std::make_shared<FramePace>()};
  // `health` and `pace` are copied out of `senders` here, so this must come before `senders` is
  // moved into the result.
  RelayChannels channels{std::move(depth_rx),  std::move(trades_rx),
                         std::move(rtv_rx),    std::move(company_rx),
                         std::move(status_rx), std::make_shared<std::atomic<bool>>(false),
                         senders.health,       senders.pace};
  return {std::move(senders), std::move(channels)};
}

L2Senders clone_senders(const L2Senders& s) {
  // The tap is copied, while health and pace still point to the same objects, so all clones update
  // one set of counters.
  return L2Senders{s.depth.clone(),
                   s.trades.clone(),
                   s.rt_volume.clone(),
                   s.company.clone(),
                   s.status.clone(),
                   s.tap,
                   s.health,
                   s.pace};
}

}  // namespace quillmere

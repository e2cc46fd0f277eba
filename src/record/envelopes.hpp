// The broker's records written as relay envelopes, so that a recording of a direct run reads
// (and replays) like one of a relay run.
#pragma once

#include <cstdint>
#include <string>

#include "model/feed_records.hpp"

namespace quillmere::record {

// Each appends one envelope to `out`.
void encode_depth(std::string& out, std::uint64_t seq, const std::string& symbol,
                  const DepthUpdate& update);
void encode_trade(std::string& out, std::uint64_t seq, const std::string& symbol,
                  const TradeUpdate& trade);
void encode_rt_volume(std::string& out, std::uint64_t seq, const std::string& symbol,
                      const RtVolumeUpdate& update);
void encode_contract_info(std::string& out, std::uint64_t seq, const std::string& symbol,
                          const CompanyInfo& info);
void encode_depth_status(std::string& out, std::uint64_t seq, const std::string& symbol,
                         const std::string& message);

}  // namespace quillmere::record

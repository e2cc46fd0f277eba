// What the relay puts on the wire for the market's events: one MessagePack map per message
// with the sequence number, the "type" tag and the kind's fields, all keys as strings; plus
// the small JSON texts of the relay and the band service. Shared by every transport the
// simulator serves, so they all say the same thing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "market.hpp"

namespace quillmere::sim {

// Each appends one complete envelope to `out`.
void encode_snapshot(std::string& out, std::uint64_t seq, std::string_view symbol,
                     std::span<const SnapshotRow> bids, std::span<const SnapshotRow> asks);
void encode_contract_info(std::string& out, std::uint64_t seq, std::string_view symbol,
                          const ContractDetails& details);
void encode_event(std::string& out, std::uint64_t seq, std::string_view symbol,
                  const MarketEvent& event);

// The relay's application keep-alive; the client answers {"action":"pong"}.
inline constexpr std::string_view kPingText = R"({"type":"Ping"})";

std::string luld_text(const LuldBands& bands);
// Sent once after a subscription is accepted.
std::string status_text(std::string_view symbol);

// The symbol of a {"action":"subscribe","symbol":S} text, or empty when the text is anything
// else.
std::string parse_subscribe(std::string_view text);
// Whether a text is the client's {"action":"pong"}.
bool is_pong(std::string_view text);

}  // namespace quillmere::sim

// The LULD band feed: a WebSocket client of the API service that keeps the symbol's Limit Up /
// Limit Down bands current, follows the user's on/off switch and reconnects by itself.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/async.hpp"
#include "core/locked.hpp"
#include "model/feed_records.hpp"

namespace quillmere::luld {

inline constexpr std::size_t kChannelCapacity = 50;
// The pause after a lost or failed connection before the next attempt.
inline constexpr std::chrono::seconds kReconnectDelay{5};
// How often a switched-off task looks at the switch again.
inline constexpr std::chrono::seconds kSwitchPoll{1};

// Starts the band task in the background and returns the receiving end of its channel. The
// task ends once that receiving end is gone.
Receiver<LuldUpdate> subscribe(Executor ex, std::string url, std::string symbol,
                               SharedAtomic<bool> luld_connected, SharedAtomic<bool> luld_enabled,
                               std::optional<std::string> api_key);

// A band message's update, or nothing for frames that carry none. Sets `ping` for a Ping.
std::optional<LuldUpdate> parse_band_message(std::string_view text, bool& ping);

}  // namespace quillmere::luld

// The relay client over WebSocket: one background task per symbol run that connects,
// subscribes, turns binary messages into feed records, answers keep-alives, reconnects every
// 5 seconds after a failure and stops at the run's shutdown signal.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/async.hpp"
#include "relay/channels.hpp"

namespace quillmere::ws_client {

// The pause after a lost or failed connection before the next attempt.
inline constexpr std::chrono::seconds kReconnectDelay{5};

// Returns at once; the connection is made in the background. `tap`, when given, sees every
// binary payload as received.
RelayChannels subscribe(Executor ex, std::string url, std::string symbol,
                        std::optional<std::string> api_key, ShutdownReceiver shutdown,
                        PayloadTap tap = {});

}  // namespace quillmere::ws_client

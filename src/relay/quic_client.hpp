// The relay client over QUIC: one background task per symbol run that connects with TLS 1.3,
// authenticates and subscribes with two JSON lines on a bidirectional stream, turns datagrams
// and length-prefixed unidirectional streams into feed records, reconnects every 3 seconds
// after a disconnect and stops at the run's shutdown signal.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "core/async.hpp"
#include "relay/channels.hpp"
#include "relay/l2_dispatch.hpp"

namespace quillmere::quic_client {

// The pause after a lost or failed connection before the next attempt.
inline constexpr std::chrono::seconds kReconnectDelay{3};

// Returns at once; the connection is made in the background. The API key travels in the auth
// line, never in the URL. `tap`, when given, sees every payload as received.
RelayChannels subscribe(Executor ex, std::string url, std::string symbol,
                        std::optional<std::string> api_key, ShutdownReceiver shutdown,
                        PayloadTap tap = {});

struct QuicTarget {
  asio::ip::udp::endpoint remote;
  std::string host;  // the TLS server name: the URL's host, or the address's text
};

// quic://host:port, quic://1.2.3.4:port or quic://[v6]:port. A host name is resolved with the
// system resolver and its first address taken.
Task<tl::expected<QuicTarget, std::string>> parse_quic_url(std::string_view url);

// The largest message body a unidirectional stream may announce.
inline constexpr std::uint32_t kMaxStreamMessage = 1'000'000;
// The longest auth reply, line feed not counted.
inline constexpr std::size_t kMaxReplyLine = 4096;

// One connection from URL parsing to its end: success for a clean end (shutdown, or a consumer
// that went away), otherwise the error text. `connected` is true only while subscribed.
Task<tl::expected<void, std::string>> connect_and_run(
    const std::string& url, const std::string& symbol, const std::optional<std::string>& api_key,
    const SharedAtomic<bool>& connected, L2Senders& senders, ShutdownReceiver& shutdown);

// The control lines, each with its line feed. The values are written as JSON strings, so a
// quote or backslash in them cannot break the line; ordinary keys and symbols come out as the
// plain text between the quotes.
std::string auth_line(const std::optional<std::string>& api_key);
std::string subscribe_line(const std::string& symbol);

}  // namespace quillmere::quic_client

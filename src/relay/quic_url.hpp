// The parts of a quic:// URL, read before any name is looked up: pure, so it can be tested and
// fuzzed without a resolver.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace quillmere::quic_client {

struct QuicUrl {
  // Set for a literal address (quic://1.2.3.4:port, quic://[v6]:port); host and port are then
  // unused.
  std::optional<boost::asio::ip::udp::endpoint> literal;
  std::string host;
  std::uint16_t port = 0;
};

// The errors name the offending text masked, as they are logged.
tl::expected<QuicUrl, std::string> split_quic_url(std::string_view url);

}  // namespace quillmere::quic_client

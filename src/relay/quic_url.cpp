#include "relay/quic_url.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include "core/logging.hpp"

namespace quillmere::quic_client {

namespace {

constexpr std::string_view kScheme = "quic://";
using boost::asio::ip::udp;
namespace asio = boost::asio;

// An unsigned 16-bit number in decimal with an optional leading plus sign, read left to right
// so that the first fault found is the one reported.
tl::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
  if (text.empty()) return tl::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return tl::unexpected(std::string("invalid digit found in string"));
  }
  std::uint32_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return tl::unexpected(std::string("invalid digit found in string"));
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps the value at 65535 or less before the next multiplication,
    // so 32 bits cannot overflow however long the input: "65536" is refused at its last digit,
    // while "00443" gives 443.
    if (value > 65535) return tl::unexpected(std::string("number too large to fit in target type"));
  }
  return static_cast<std::uint16_t>(value);
}

// The port of a literal socket address: digits only.
std::optional<std::uint16_t> literal_port(std::string_view text) {
  if (text.empty() || text.front() == '+') return std::nullopt;
  auto port = parse_port(text);
  if (!port) return std::nullopt;
  return *port;
}

// "1.2.3.4:443" or "[::1]:443" (with an optional numeric scope, "[fe80::1%2]:443").
std::optional<udp::endpoint> parse_socket_address(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // The one-character substr is empty when nothing follows the bracket, so "[::1]" is refused
    // here and the port's substr below stays in range.
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return std::nullopt;
    std::string address(text.substr(1, close - 1));
    const auto port = literal_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    unsigned long scope = 0;
    if (const auto percent = address.find('%'); percent != std::string::npos) {
      const std::string scope_text = address.substr(percent + 1);
      // Ten digits hold every 32-bit scope; 4294967296 also has ten, so the value itself is
      // checked after conversion.
      if (scope_text.empty() || scope_text.find_first_not_of("0123456789") != std::string::npos ||
          scope_text.size() > 10) {
        return std::nullopt;
      }
      scope = std::stoul(scope_text);
      if (scope > 0xffffffffUL) return std::nullopt;
      address.resize(percent);
    }
    asio::ip::address_v6::bytes_type bytes{};
    if (::inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1) return std::nullopt;
    return udp::endpoint(asio::ip::address_v6(bytes, static_cast<asio::ip::scope_id_type>(scope)),
                         *port);
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string address(text.substr(0, colon));
  const auto port = literal_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  asio::ip::address_v4::bytes_type bytes{};
  // inet_pton needs a terminated string, hence the copy of the view, and writes the bytes in
  // network order, as address_v4 expects them.
  if (::inet_pton(AF_INET, address.c_str(), bytes.data()) != 1) return std::nullopt;
  return udp::endpoint(asio::ip::address_v4(bytes), *port);
}

}  // namespace

tl::expected<QuicUrl, std::string> split_quic_url(std::string_view url) {
  if (url.substr(0, kScheme.size()) != kScheme) {
    return tl::unexpected(std::string("QUIC URL must start with quic://"));
  }
  const std::string_view rest = url.substr(kScheme.size());
  if (auto literal = parse_socket_address(rest)) return QuicUrl{*literal, {}, 0};
  // These errors are logged: a key pasted into the URL as a query must not travel with them.
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) {
    return tl::unexpected(fmt::format("QUIC URL must include port: {}", logging::mask_url(rest)));
  }
  const std::string_view port_text = rest.substr(colon + 1);
  const auto port = parse_port(port_text);
  if (!port) {
    return tl::unexpected(
        fmt::format("Invalid port '{}': {}", logging::mask_url(port_text), port.error()));
  }
  return QuicUrl{std::nullopt, std::string(rest.substr(0, colon)), *port};
}

}  // namespace quillmere::quic_client

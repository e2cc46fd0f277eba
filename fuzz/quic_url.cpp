// Feeds arbitrary text to the quic:// URL reader. Beyond "no crash", it holds the reader to its
// contract: a refusal carries a reason, an accepted URL gives either a literal address or a
// non-empty port text's host, and the same text reads the same way twice.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "relay/quic_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  const auto first = quillmere::quic_client::split_quic_url(url);
  const auto second = quillmere::quic_client::split_quic_url(url);
  if (first.has_value() != second.has_value()) __builtin_trap();
  if (!first) {
    if (first.error().empty() || first.error() != second.error()) __builtin_trap();
    return 0;
  }
  if (first->literal != second->literal || first->host != second->host ||
      first->port != second->port) {
    __builtin_trap();
  }
  if (!first->literal && url.find(first->host) == std::string_view::npos) __builtin_trap();
  return 0;
}

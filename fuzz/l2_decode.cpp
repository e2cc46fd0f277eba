// Feeds arbitrary bytes to the relay message decoder. Beyond "no crash, no read outside the
// payload, no unbounded recursion", it holds the decoder to its contract: every refusal
// carries a non-empty one-line reason, and what it accepts decodes the same way twice.
#include <cstddef>
#include <cstdint>
#include <span>

#include "relay/l2_types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> payload(data, size);
  const auto first = quillmere::decode_l2_envelope(payload);
  if (!first) {
    if (first.error().empty() || first.error().find('\n') != std::string::npos) __builtin_trap();
    return 0;
  }
  const auto second = quillmere::decode_l2_envelope(payload);
  if (!second || second->seq != first->seq || second->message.index() != first->message.index()) {
    __builtin_trap();
  }
  return 0;
}

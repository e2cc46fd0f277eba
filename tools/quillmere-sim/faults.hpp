// The failures a connection of the simulator can be told to show, so that clients can be
// watched recovering: dropped connections, undecodable frames, sequence gaps and stalls. The
// decisions are drawn from a seeded generator and the connection's age, never from a clock of
// their own, so they can be tested without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "market.hpp"

namespace quillmere::sim {

using Seconds = std::chrono::duration<double>;

struct FaultOptions {
  Seconds drop_every{0};   // close each connection this long after it opened; 0 = never
  double corrupt = 0.0;    // share of frames preceded by a frame of garbage
  double skip_seq = 0.0;   // share of messages whose sequence number jumps ahead
  Seconds stall_every{0};  // every this long, stop sending ...
  Seconds stall_for{0};    // ... for this long
};

// Parses "S:D" (seconds, fractions allowed, both positive).
tl::expected<std::pair<Seconds, Seconds>, std::string> parse_stall(std::string_view text);

// Whether a connection of age `age` is due to be dropped.
bool drop_due(const FaultOptions& options, Seconds age);
// When a stall covers a connection of age `age`, the age at which the stall ends (infinite
// when stalls are as long as the pause between them).
std::optional<Seconds> stall_end(const FaultOptions& options, Seconds age);

class FaultInjector {
 public:
  FaultInjector(const FaultOptions& options, std::uint64_t seed);

  // Whether a garbage frame goes out before the next message.
  bool corrupt_next();
  // How many sequence numbers to leave out before the next message (0 most of the time).
  std::uint64_t seq_skip();
  // A payload no relay client can decode: it does not start with a map, or breaks off in the
  // middle of one. Appended to `out`.
  void garbage(std::string& out);

 private:
  FaultOptions options_;
  Rng rng_;
};

}  // namespace quillmere::sim

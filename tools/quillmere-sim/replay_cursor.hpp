// A recording served to one connection in place of the market: its messages in order,
// renumbered from 1, each due at its recorded offset from the first divided by the replay
// speed (all at once at speed 0), counted from when the connection began to play it; with
// --loop it starts over at the end. The WebSocket and the QUIC relay both play through it, so
// they pace a recording, and get over a stall, the same way. Time is handed in, never read.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "record/format.hpp"
#include "sim_server.hpp"

namespace quillmere::sim {

class ReplayCursor {
 public:
  using Clock = std::chrono::steady_clock;

  // `peer` names the connection in the log.
  ReplayCursor(const CommonOptions& common, std::string peer);

  // The next message, renumbered, if it is due by `now`; otherwise nothing, and next_due()
  // says when to ask again. The same message comes back until sent() is called.
  const std::string* due(Clock::time_point now);
  // The message due() gave has gone out.
  void sent();
  // When the message due() held back falls due; nothing once the recording is over for good.
  std::optional<Clock::time_point> next_due() const;
  // A stall ended at `now`. What it held back is not made up in a burst, nor is the recording
  // started over: the next message goes out now and the rest keep their recorded spacing.
  void resume(Clock::time_point now);

 private:
  // Reads up to the next message; false once there is none and never will be.
  bool read(Clock::time_point now);

  std::string path_;
  double speed_;
  bool loop_;
  std::string peer_;
  std::optional<record::Reader> reader_;
  bool finished_ = false;
  bool pending_ = false;  // envelope_ holds a message not yet sent
  std::string envelope_;
  std::uint64_t seq_ = 0;
  std::int64_t first_ns_ = -1;  // receive time of the pass's first message
  Clock::time_point base_{};    // when the pass's first message was due, shifted by stalls
  Clock::time_point due_{};
};

// Nothing when `path` is a recording with at least one message to serve; otherwise why not,
// as "PATH: reason".
tl::expected<void, std::string> check_replayable(const std::string& path);

}  // namespace quillmere::sim

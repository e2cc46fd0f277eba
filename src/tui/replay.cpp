/*
 * Links the keyboard and the header to a playing recording through one shared ReplayControl: key
 * presses change its pause flag and speed, and the header text is built afresh from its current
 * values.
 */
#include "tui/replay.hpp"

#include <fmt/format.h>

#include <chrono>

namespace quillmere::tui {

bool replay_key(ReplayControl& replay, const term::KeyEvent& key) {
  // A key refused here stays free for the caller's other bindings.
  if (key.code != term::KeyCode::Char || (key.modifiers & term::key_modifier::kControl) != 0)
    return false;
  switch (key.ch) {
    case U' ':
      replay.paused.store(!replay.paused.load());
      return true;
    case U'>':
      replay.faster();
      return true;
    case U'<':
      replay.slower();
      return true;
    default:
      return false;
  }
}

std::string replay_text(const ReplayControl& replay) {
  const std::int64_t ns = replay.clock_ns.load();
  // Milliseconds since midnight: 52,325,120 splits into 14, 32, 5 and 120, shown as 14:32:05.120.
  // A clock of exactly 0 shows dashes instead.
  const std::int64_t ms_of_day = (ns / 1'000'000) % 86'400'000;
  const std::string clock =
      ns == 0 ? std::string("--:--:--.---")
              : fmt::format("{:02}:{:02}:{:02}.{:03}", ms_of_day / 3'600'000,
                            ms_of_day / 60'000 % 60, ms_of_day / 1000 % 60, ms_of_day % 1000);
  // An ended replay returns here, so its text carries neither speed nor PAUSED.
  switch (replay.end.load()) {
    case ReplayControl::End::Finished:
      return fmt::format("REPLAY {} END", clock);
    case ReplayControl::End::Truncated:
      return fmt::format("REPLAY {} END (file truncated)", clock);
    case ReplayControl::End::Playing:
      break;
  }
  // Zero or less reads as xMAX; 2.0 gives "x2" and 0.5 "x0.5".
  const double speed = replay.speed.load();
  std::string text = speed <= 0.0 ? fmt::format("REPLAY {} xMAX", clock)
                                  : fmt::format("REPLAY {} x{:g}", clock, speed);
  if (replay.paused.load()) text += " PAUSED";
  return text;
}

}  // namespace quillmere::tui

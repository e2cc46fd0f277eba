#include "core/frame_pace.hpp"

#include <algorithm>

namespace quillmere {

std::int64_t ReadPacer::wait_after(std::size_t messages, std::int64_t now_ns) {
  if (!pace_) return 0;
  if (now_ns - window_start_ns_ >= kWindowNs) {
    // A window that ended longer than a window ago saw nothing after it.
    last_window_ = now_ns - window_start_ns_ < 2 * kWindowNs ? in_window_ : 0;
    window_start_ns_ = now_ns;
    in_window_ = 0;
  }
  in_window_ += messages;
  if (messages == 0) return 0;
  if (in_window_ > kMaxPerWindow || last_window_ > kMaxPerWindow) return 0;
  const std::int64_t due = pace_->next_frame_ns();
  // Before the first frame the reader keeps up on its own.
  if (due == 0) return 0;
  // Frames overdue by more than a frame (a terminal that does not take its output, say): the
  // reader keeps up on its own.
  if (due + FramePace::kFrameGapNs <= now_ns) return 0;
  if (due - now_ns > kLeadNs) {
    // Read again just before that frame falls due, so that what comes meanwhile is in it.
    return std::min(due - now_ns, FramePace::kFrameGapNs) - kLeadNs;
  }
  // The frame due now, or in a moment, is drawn with what this read brought (the screen takes
  // it from the change bell). The next read is for the frame after it, just after that one falls
  // due: the screen, with nothing new since its last frame, then draws at once with what the
  // read brings, and each side wakes once a frame. Reading just before it instead would wake
  // the screen early to wait out its gap, and leave a moment's arrivals for yet another read.
  return std::max(due, now_ns) + FramePace::kFrameGapNs + kLateNs - now_ns;
}

}  // namespace quillmere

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
  std::int64_t due = pace_->next_frame_ns();
  // Before the first frame the reader keeps up on its own.
  if (due == 0) return 0;
  // A frame due already is being drawn now, with what this read brought (the screen takes it
  // from the change bell): what comes next is for the frame after.
  if (due <= now_ns) due += FramePace::kFrameGapNs;
  // Frames are overdue (a terminal that does not take its output, say): the reader keeps up on
  // its own.
  if (due <= now_ns) return 0;
  return std::min(due - now_ns, FramePace::kFrameGapNs);
}

}  // namespace quillmere

// Wakes a thread blocked in poll() when something it shows has changed. Ringing again before
// the last ring was taken costs one atomic exchange and no system call, so producers can ring
// after every batch they apply.
#pragma once

#include <atomic>
#include <memory>

namespace quillmere {

class ChangeBell {
 public:
  ChangeBell();
  ~ChangeBell();
  ChangeBell(const ChangeBell&) = delete;
  ChangeBell& operator=(const ChangeBell&) = delete;

  // From any thread.
  void ring();
  // Readable (for poll) while a ring is waiting to be taken; -1 when it could not be set up,
  // in which case rings are only seen through take().
  int fd() const { return read_fd_; }
  // Takes the waiting ring, if any, and empties fd(); the next ring() makes fd() readable again.
  bool take();
  // Whether a ring waits, without taking it: a false here needs no take() before waiting on
  // fd(), which a ring from now on makes readable.
  bool rung() const { return rung_.load(std::memory_order_acquire); }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::atomic<bool> rung_{false};
};

using SharedChangeBell = std::shared_ptr<ChangeBell>;

}  // namespace quillmere

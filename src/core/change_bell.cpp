#include "core/change_bell.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace quillmere {

ChangeBell::ChangeBell() {
  int fds[2];
  if (::pipe(fds) != 0) return;
  for (int fd : fds) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  read_fd_ = fds[0];
  write_fd_ = fds[1];
}

ChangeBell::~ChangeBell() {
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
}

void ChangeBell::ring() {
  if (rung_.exchange(true, std::memory_order_acq_rel)) return;
  if (write_fd_ < 0) return;
  const char byte = 1;
  // A full pipe already wakes the reader; nothing else can fail here that a retry would fix.
  [[maybe_unused]] auto n = ::write(write_fd_, &byte, 1);
}

bool ChangeBell::take() {
  // Drain first, then clear: a ring in between is not lost, it is taken with this one.
  if (read_fd_ >= 0) {
    // A ring writes one byte and only when none was waiting, so one read nearly always
    // empties the pipe.
    char sink[64];
    while (::read(read_fd_, sink, sizeof sink) == static_cast<ssize_t>(sizeof sink)) {
    }
  }
  return rung_.exchange(false, std::memory_order_acq_rel);
}

}  // namespace quillmere

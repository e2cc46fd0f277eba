/*
 * Wakes one coroutine from a plain thread through an eventfd held under two descriptors, so each
 * side closes its own without disturbing the other.
 */
#include "core/abandonable.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <system_error>

namespace quillmere {

namespace detail {

Doorbell make_doorbell() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    // The close below may overwrite errno, so fcntl's error is kept first.
    const int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "dup");
  }
  return Doorbell{fd, copy};
}

void discard_doorbell(const Doorbell& bell) {
  ::close(bell.wait_fd);
  ::close(bell.ring_fd);
}

void ring_doorbell(int fd) {
  // The counter stays raised after this descriptor closes, so a wait begun later still ends at
  // once.
  static_cast<void>(::eventfd_write(fd, 1));
  ::close(fd);
}

Task<void> await_doorbell(int fd) {
  asio::posix::stream_descriptor bell(co_await asio::this_coro::executor, fd);
  auto [ec] = co_await bell.async_wait(asio::posix::stream_descriptor::wait_read,
                                       asio::as_tuple(asio::use_awaitable));
  // A cancelled wait leaves here as an operation_aborted exception; unwinding closes fd.
  if (ec) throw boost::system::system_error(ec);
}

}  // namespace detail

}  // namespace quillmere

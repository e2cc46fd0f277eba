#include "term/terminal.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace quillmere::term {

namespace {
std::error_code last_error() {
  return {errno, std::system_category()};
}
}  // namespace

tl::expected<RawMode, std::error_code> RawMode::enable(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return tl::unexpected(last_error());
  termios raw = saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) return tl::unexpected(last_error());
  return RawMode(fd, saved);
}

RawMode::RawMode(RawMode&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), saved_(other.saved_) {}

RawMode::~RawMode() {
  (void)restore();
}

std::error_code RawMode::restore() {
  if (fd_ < 0) return {};
  int fd = std::exchange(fd_, -1);
  if (::tcsetattr(fd, TCSANOW, &saved_) != 0) return last_error();
  return {};
}

tl::expected<Rect, std::error_code> window_size(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return tl::unexpected(last_error());
  return Rect{0, 0, ws.ws_col, ws.ws_row};
}

tl::expected<bool, std::error_code> wait_readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  int ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 0));
  int n = ::poll(&p, 1, ms);
  if (n < 0) {
    if (errno == EINTR) return false;  // a signal (a resize, say): go round and draw
    return tl::unexpected(last_error());
  }
  if (n == 0) return false;
  if (p.revents & POLLNVAL)
    return tl::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  return true;
}

tl::expected<std::size_t, std::error_code> read_some(int fd, std::span<char> into) {
  for (;;) {
    ssize_t n = ::read(fd, into.data(), into.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return tl::unexpected(std::make_error_code(std::errc::io_error));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return tl::unexpected(last_error());
  }
}

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return last_error();
      continue;
    }
    return n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
  }
  return {};
}

}  // namespace quillmere::term

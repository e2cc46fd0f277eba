/*
 * Wraps the POSIX terminal calls and hands failures back as std::error_code values instead of
 * throwing. A RawMode object holds the duty to put the saved modes back; fd_ at -1 means that duty
 * has been moved away or already carried out. The input and output functions differ on signals:
 * waiting for input returns early so the caller's loop can run, while reading and writing retry at
 * once.
 */
#include "term/terminal.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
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
  // With ISIG off, Ctrl-C arrives as the byte 0x03 instead of raising SIGINT, so the program has
  // to handle it as a key.
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  // On a blocking descriptor, a read waits for at least one byte, then returns without waiting for
  // more.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) return tl::unexpected(last_error());
  return RawMode(fd, saved, raw);
}

// Taking the descriptor out of `other` leaves its destructor nothing to do, so the modes are
// restored once, by the new owner.
RawMode::RawMode(RawMode&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), saved_(other.saved_), raw_(other.raw_) {}

RawMode::~RawMode() {
  (void)restore();
}

std::error_code RawMode::restore() {
  if (fd_ < 0) return {};
  // Cleared before the call, so a restore that fails is reported once and not tried again by the
  // destructor.
  int fd = std::exchange(fd_, -1);
  if (::tcsetattr(fd, TCSANOW, &saved_) != 0) return last_error();
  return {};
}

namespace {
class TerminalErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "terminal"; }
  std::string message(int ev) const override {
    switch (static_cast<TerminalError>(ev)) {
      case TerminalError::InputNotATerminal:
        return "standard input is not a terminal";
      case TerminalError::OutputNotATerminal:
        return "standard output is not a terminal";
    }
    return "not a terminal";
  }
  // Lets callers test for the generic errc condition without knowing this category; both enum
  // values match it.
  bool equivalent(int, const std::error_condition& condition) const noexcept override {
    return condition == std::errc::inappropriate_io_control_operation;
  }
};
}  // namespace

std::error_code make_error_code(TerminalError e) {
  // Error codes keep a pointer to their category and compare it by address, so there must be one
  // long-lived instance.
  static const TerminalErrorCategory category;
  return {static_cast<int>(e), category};
}

std::error_code require_terminals(int in_fd, int out_fd) {
  if (!::isatty(in_fd)) return TerminalError::InputNotATerminal;
  if (!::isatty(out_fd)) return TerminalError::OutputNotATerminal;
  return {};
}

tl::expected<Rect, std::error_code> window_size(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return tl::unexpected(last_error());
  return Rect{0, 0, ws.ws_col, ws.ws_row};
}

tl::expected<bool, std::error_code> wait_readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  // A negative timeout would make poll wait forever; it is raised to 0, which only checks.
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
    // `into` must not be empty, since a zero-length read also returns 0 and would be taken for end
    // of input.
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
      // A non-blocking descriptor is full: sleep until it drains rather than spin, then retry the
      // remaining bytes.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return last_error();
      continue;
    }
    return n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
  }
  return {};
}

}  // namespace quillmere::term

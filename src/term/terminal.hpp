// The few system calls the terminal interface needs: raw mode, the window size, waiting for
// and reading input, and writing a frame.
#pragma once

#include <termios.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>

#include "term/geometry.hpp"

namespace quillmere::term {

// Raw mode on one terminal for as long as the object lives (or until restore()): no echo, no
// line editing, no signal keys, no flow control keys, bytes as typed. Output processing is left
// as it was, so a stray newline from elsewhere still returns the carriage.
class RawMode {
 public:
  static tl::expected<RawMode, std::error_code> enable(int fd);

  RawMode(RawMode&& other) noexcept;
  RawMode& operator=(RawMode&&) = delete;
  ~RawMode();

  // Puts the terminal back as it was found; later calls do nothing.
  std::error_code restore();

  // The modes found, and the ones set.
  const termios& saved() const { return saved_; }
  const termios& raw() const { return raw_; }

 private:
  RawMode(int fd, const termios& saved, const termios& raw) : fd_(fd), saved_(saved), raw_(raw) {}
  int fd_ = -1;
  termios saved_{};
  termios raw_{};
};

// Why the interface cannot run on the streams it was given. Each compares equal to
// std::errc::inappropriate_io_control_operation, the system's own word for it.
enum class TerminalError { InputNotATerminal = 1, OutputNotATerminal };
std::error_code make_error_code(TerminalError e);

// Both streams must be terminals: keys come from one, frames go to the other.
std::error_code require_terminals(int in_fd, int out_fd);

// The window size as a rectangle at the origin.
tl::expected<Rect, std::error_code> window_size(int fd);

// Waits until `fd` has input or `timeout` has passed: true when there is input (or the other
// end has hung up, which the next read reports).
tl::expected<bool, std::error_code> wait_readable(int fd, std::chrono::milliseconds timeout);

// Reads what is available; an end of input is an error, as a terminal never ends by itself.
tl::expected<std::size_t, std::error_code> read_some(int fd, std::span<char> into);

// Writes all of `bytes`, normally in a single write call.
std::error_code write_all(int fd, std::string_view bytes);

}  // namespace quillmere::term

template <>
struct std::is_error_code_enum<quillmere::term::TerminalError> : std::true_type {};

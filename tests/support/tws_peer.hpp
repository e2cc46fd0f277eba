// A TWS API peer for tests: a real TCP server on 127.0.0.1, run on its own thread, that speaks
// the framing and the handshake and otherwise sends what the test tells it to. Its framing is
// written by hand here, apart from the client's codec, so that the two check each other.
//
// Frames are written in pipe notation: "9|1|1|" is the fields 9, 1, 1, each NUL-terminated.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::testing {

// "a|b|" → "a\0b\0".
std::string nul(std::string_view pipes);
// nul(pipes) behind its 4-byte big-endian length.
std::string framed(std::string_view pipes);

struct TwsPeerOptions {
  // The answer to the hello, in pipe notation; empty sends nothing.
  std::string hello_reply = "176|20240102 09:30:00 EST|";
  // Sent in order once START_API arrives.
  std::vector<std::string> after_start_api = {"15|1|DU123,DU456|", "9|1|1|"};
  // Close the connection 100 ms after sending after_start_api (the server's answer to a client
  // id in use).
  bool close_after_start_api = false;
  // Client ids taken by other API clients: a START_API naming one is answered with the 326
  // rejection alone, and the connection is closed 100 ms later, as the broker does.
  std::set<int> busy_client_ids;
};

class TwsPeer {
 public:
  explicit TwsPeer(TwsPeerOptions options = {});
  ~TwsPeer();
  TwsPeer(const TwsPeer&) = delete;
  TwsPeer& operator=(const TwsPeer&) = delete;

  std::uint16_t port() const;

  // The bytes of the client's hello: the 4 raw bytes and the framed version range.
  std::string hello() const;
  // Every payload received after the hello (START_API included), in order.
  std::vector<std::string> received() const;
  // Waits at most `timeout` for at least `count` payloads and returns what has arrived.
  std::vector<std::string> wait_received(
      std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Waits at most `timeout` for a payload beginning with `prefix` (pipe notation, e.g. "10|5|")
  // and returns the first one.
  std::optional<std::string> wait_frame(
      std::string_view prefix, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // How many connections the peer has taken so far.
  std::size_t accepted() const;
  // Waits at most `timeout` for the client to close its side; true when it did.
  bool wait_client_gone(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // Sends one frame given in pipe notation; returns once it is written.
  void send(std::string_view pipes);
  // Sends raw bytes as separate writes cut at `cuts` (offsets), pausing between them so that
  // each piece reaches the client in a read of its own.
  void send_in_pieces(const std::string& bytes, const std::vector<std::size_t>& cuts);
  // Closes the connection from the server's side.
  void close_connection();
  // Forgets every payload received so far, so that the waits above see only later ones.
  void clear_received();
  // Changes the options for the connections that come later, e.g. to play a restarted broker.
  void reconfigure(const std::function<void(TwsPeerOptions&)>& change);

  struct State;  // the peer's insides, shared with its thread

 private:
  std::shared_ptr<State> state_;
};

// The fields of a payload: "a\0b\0" → {"a", "b"}.
std::vector<std::string> fields(std::string_view payload);

// A port on 127.0.0.1 on which nothing listens (bound once, then released).
std::uint16_t unused_port();

}  // namespace quillmere::testing

// WebSocket framing on the server side of an established connection. Beast does the opening
// handshake; the data path frames by hand because the relay's load runs need many small
// messages per socket write, which a one-message-per-write stream cannot give.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace quillmere::sim {

enum class Opcode : std::uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xa,
};

// Appends one unfragmented, unmasked frame (servers never mask).
void append_frame(std::string& out, Opcode opcode, std::string_view payload);
void append_close_frame(std::string& out, std::uint16_t code, std::string_view reason);

// A whole message from the client: a text or binary message with its fragments joined, or a
// control frame.
struct ClientMessage {
  Opcode opcode = Opcode::Text;
  std::string payload;
};

// Reassembles client messages from the bytes read off the socket.
class FrameParser {
 public:
  static constexpr std::size_t kMaxMessage = 1 << 20;

  void feed(std::string_view bytes) { buffer_.append(bytes); }
  // The next complete message, nothing while more bytes are needed, or a protocol error after
  // which the connection is beyond repair.
  tl::expected<std::optional<ClientMessage>, std::string> next();

 private:
  std::string buffer_;
  std::size_t consumed_ = 0;
  std::optional<ClientMessage> partial_;  // a fragmented message waiting for its last frame
};

}  // namespace quillmere::sim

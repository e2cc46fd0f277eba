/*
 * Writes WebSocket frames and rebuilds a client's messages from buffered bytes. Both append
 * functions produce single, unmasked frames, the close frame by way of `append_frame`.
 * `FrameParser::next` reads from `buffer_` at `consumed_`, unmasks each payload and joins
 * fragments in `partial_`, which survives between calls. It returns at most one message, so a
 * caller repeats it until it gives nothing.
 */
#include "ws_framing.hpp"

namespace quillmere::sim {

void append_frame(std::string& out, Opcode opcode, std::string_view payload) {
  // The 0x80 bit marks the frame as final: a message is never split here.
  out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
  const auto n = payload.size();
  // The smallest length form that fits is used: 125 takes one byte, 300 becomes 126, 0x01, 0x2c,
  // and anything above 65535 takes eight bytes after 127.
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>(static_cast<std::uint64_t>(n) >> shift));
    }
  }
  out.append(payload);
}

void append_close_frame(std::string& out, std::uint16_t code, std::string_view reason) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xff));
  payload.append(reason.substr(0, 123));  // control frames carry at most 125 bytes
  append_frame(out, Opcode::Close, payload);
}

tl::expected<std::optional<ClientMessage>, std::string> FrameParser::next() {
  for (;;) {
    const std::string_view data = std::string_view(buffer_).substr(consumed_);
    // Nothing is consumed until the whole frame is there, so an incomplete header is simply parsed
    // again on the next call.
    if (data.size() < 2) break;
    const auto b0 = static_cast<std::uint8_t>(data[0]);
    const auto b1 = static_cast<std::uint8_t>(data[1]);
    const bool fin = (b0 & 0x80) != 0;
    const auto opcode = static_cast<Opcode>(b0 & 0x0f);
    const bool masked = (b1 & 0x80) != 0;
    std::size_t header = 2;
    std::uint64_t length = b1 & 0x7f;
    if (length == 126 || length == 127) {
      const std::size_t bytes = length == 126 ? 2 : 8;
      if (data.size() < header + bytes) break;
      length = 0;
      for (std::size_t i = 0; i < bytes; ++i) {
        length = (length << 8) | static_cast<std::uint8_t>(data[header + i]);
      }
      header += bytes;
    }
    if ((b0 & 0x70) != 0) return tl::unexpected(std::string("reserved bits set"));
    const bool control = (b0 & 0x08) != 0;
    if (control && (!fin || length > 125)) {
      return tl::unexpected(std::string("fragmented or oversized control frame"));
    }
    if (!control && opcode != Opcode::Continuation && opcode != Opcode::Text &&
        opcode != Opcode::Binary) {
      return tl::unexpected(std::string("unknown opcode"));
    }
    // Checked before the length is added to anything, so a huge 64-bit value cannot wrap the sums
    // below.
    if (length > kMaxMessage) return tl::unexpected(std::string("message too large"));
    std::array<std::uint8_t, 4> mask{};
    if (masked) {
      if (data.size() < header + 4) break;
      for (std::size_t i = 0; i < 4; ++i) mask[i] = static_cast<std::uint8_t>(data[header + i]);
      header += 4;
    }
    if (data.size() < header + length) break;
    // Copied out because the erase below invalidates `data`.
    std::string payload(data.substr(header, length));
    if (masked) {
      for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    }
    consumed_ += header + length;
    // Erasing moves the remaining bytes, so it waits until the buffer is used up or more than
    // 65536 bytes are spent.
    if (consumed_ == buffer_.size() || consumed_ > (1u << 16)) {
      buffer_.erase(0, consumed_);
      consumed_ = 0;
    }

    // Control frames may arrive between fragments, so they are returned at once and `partial_` is
    // left alone.
    if (control) return ClientMessage{opcode, std::move(payload)};
    if (opcode == Opcode::Continuation) {
      if (!partial_) return tl::unexpected(std::string("continuation without a message"));
      if (partial_->payload.size() + payload.size() > kMaxMessage) {
        return tl::unexpected(std::string("message too large"));
      }
      partial_->payload += payload;
    } else {
      if (partial_) return tl::unexpected(std::string("new message inside a fragmented one"));
      partial_ = ClientMessage{opcode, std::move(payload)};
    }
    // Text "Hel" without the final bit, then a final continuation "lo", gives one Text message
    // "Hello"; the opcode is the first frame's.
    if (fin) {
      auto message = std::move(*partial_);
      partial_.reset();
      return message;
    }
  }
  return std::optional<ClientMessage>{};
}

}  // namespace quillmere::sim

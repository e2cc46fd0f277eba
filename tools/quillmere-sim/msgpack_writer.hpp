// A small MessagePack encoder for the relay envelopes the simulator sends. It appends to a
// caller-owned byte string, so a connection can reuse one buffer for every message, and it
// always picks the shortest encoding of each value, as a careful producer would.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillmere::sim {

class MsgpackWriter {
 public:
  explicit MsgpackWriter(std::string& out) : out_(out) {}

  void map_header(std::uint32_t entries);
  void array_header(std::uint32_t elements);
  void nil();
  void boolean(bool value);
  // Non-negative values take the unsigned forms, negative ones the shortest signed form.
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void float64(double value);
  void float32(float value);
  void str(std::string_view text);
  void bin(std::span<const std::uint8_t> bytes);

  // A str key followed by its value, the shape of every envelope entry.
  void key(std::string_view name) { str(name); }

 private:
  void byte(std::uint8_t b) { out_.push_back(static_cast<char>(b)); }
  void big_endian(std::uint64_t value, int bytes);

  std::string& out_;
};

}  // namespace quillmere::sim

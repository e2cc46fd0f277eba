// A small MessagePack encoder: recordings write their header, their gap marks and, in direct
// mode, the broker's records as relay envelopes. It appends to a caller-owned byte string and
// always picks the shortest encoding of each value, as the relay does.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillmere::record {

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

}  // namespace quillmere::record

/*
 * Encodes values as MessagePack: a tag byte, then any length or number through big_endian, then
 * the raw bytes of strings and binary data. Small values and lengths sit inside the tag itself.
 * Nothing tracks nesting, so after a map or array head the caller must write exactly the announced
 * entries, or a decoder takes whatever follows for the rest.
 */
#include "record/msgpack_writer.hpp"

#include <bit>
#include <limits>

namespace quillmere::record {

// Highest byte first: 0x1234 in 2 bytes gives shifts 8 and 0, so 0x12 then 0x34. The cast drops
// bits above the requested width, which integer() relies on for negative values.
void MsgpackWriter::big_endian(std::uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
    byte(static_cast<std::uint8_t>(value >> shift));
  }
}

// An entry is a key and its value, so 3 entries (tag 0x83) call for six values after it.
void MsgpackWriter::map_header(std::uint32_t entries) {
  if (entries < 16) {
    byte(static_cast<std::uint8_t>(0x80 | entries));
  } else if (entries <= 0xffff) {
    byte(0xde);
    big_endian(entries, 2);
  } else {
    byte(0xdf);
    big_endian(entries, 4);
  }
}

void MsgpackWriter::array_header(std::uint32_t elements) {
  if (elements < 16) {
    byte(static_cast<std::uint8_t>(0x90 | elements));
  } else if (elements <= 0xffff) {
    byte(0xdc);
    big_endian(elements, 2);
  } else {
    byte(0xdd);
    big_endian(elements, 4);
  }
}

void MsgpackWriter::nil() {
  byte(0xc0);
}

void MsgpackWriter::boolean(bool value) {
  byte(value ? 0xc3 : 0xc2);
}

void MsgpackWriter::unsigned_integer(std::uint64_t value) {
  if (value < 0x80) {
    byte(static_cast<std::uint8_t>(value));
  } else if (value <= 0xff) {
    byte(0xcc);
    big_endian(value, 1);
  } else if (value <= 0xffff) {
    byte(0xcd);
    big_endian(value, 2);
  } else if (value <= 0xffffffff) {
    byte(0xce);
    big_endian(value, 4);
  } else {
    byte(0xcf);
    big_endian(value, 8);
  }
}

void MsgpackWriter::integer(std::int64_t value) {
  if (value >= 0) {
    unsigned_integer(static_cast<std::uint64_t>(value));
    return;
  }
  // Sign-extended two's complement, so the low bytes alone are the narrower encoding: -33 ends in
  // 0xdf and goes out as d0 df.
  const auto bits = static_cast<std::uint64_t>(value);
  if (value >= -32) {
    byte(static_cast<std::uint8_t>(bits));  // negative fixint is the value's own low byte
  } else if (value >= std::numeric_limits<std::int8_t>::min()) {
    byte(0xd0);
    big_endian(bits, 1);
  } else if (value >= std::numeric_limits<std::int16_t>::min()) {
    byte(0xd1);
    big_endian(bits, 2);
  } else if (value >= std::numeric_limits<std::int32_t>::min()) {
    byte(0xd2);
    big_endian(bits, 4);
  } else {
    byte(0xd3);
    big_endian(bits, 8);
  }
}

void MsgpackWriter::float64(double value) {
  byte(0xcb);
  big_endian(std::bit_cast<std::uint64_t>(value), 8);
}

void MsgpackWriter::float32(float value) {
  byte(0xca);
  big_endian(std::bit_cast<std::uint32_t>(value), 4);
}

void MsgpackWriter::str(std::string_view text) {
  const auto n = text.size();
  if (n < 32) {
    byte(static_cast<std::uint8_t>(0xa0 | n));
  } else if (n <= 0xff) {
    byte(0xd9);
    big_endian(n, 1);
  } else if (n <= 0xffff) {
    byte(0xda);
    big_endian(n, 2);
  } else {
    byte(0xdb);
    big_endian(n, 4);
  }
  out_.append(text);
}

// Binary has no form with the length in the tag, so even an empty span writes c4 00.
void MsgpackWriter::bin(std::span<const std::uint8_t> bytes) {
  const auto n = bytes.size();
  if (n <= 0xff) {
    byte(0xc4);
    big_endian(n, 1);
  } else if (n <= 0xffff) {
    byte(0xc5);
    big_endian(n, 2);
  } else {
    byte(0xc6);
    big_endian(n, 4);
  }
  out_.append(reinterpret_cast<const char*>(bytes.data()), n);
}

}  // namespace quillmere::record

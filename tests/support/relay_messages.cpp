/*
 * Appends the MessagePack bytes of one trade map in a fixed key order, with optional filler at the
 * end to reach a requested size.
 */
#include "support/relay_messages.hpp"

#include <cstring>
#include <stdexcept>
#include <string_view>

namespace quillmere::test {

std::vector<std::uint8_t> trade_envelope(std::uint64_t seq, double price, std::size_t total_size) {
  std::vector<std::uint8_t> out;
  auto str = [&](std::string_view s) {
    // The length shares the tag byte, so strings must stay under 32 bytes; "seq" starts with 0xa3.
    out.push_back(static_cast<std::uint8_t>(0xa0 | s.size()));  // fixstr
    out.insert(out.end(), s.begin(), s.end());
  };
  auto big_endian = [&](std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  // The count must match the keys written below, so a new key means raising both values.
  out.push_back(total_size ? 0x87 : 0x86);  // fixmap of 7 or 6 entries
  str("seq");
  out.push_back(0xcf);  // uint 64
  big_endian(seq, 8);
  str("type");
  str("trade");
  str("symbol");
  str("ABAT");
  str("time");
  str("09:30:00");
  str("price");
  out.push_back(0xcb);  // float 64
  std::uint64_t bits = 0;
  std::memcpy(&bits, &price, sizeof bits);
  big_endian(bits, 8);
  str("size");
  out.push_back(0xd3);  // int 64
  big_endian(100, 8);
  if (total_size) {
    str("pad");
    const std::size_t header = 5;  // bin 32 tag and length
    if (total_size < out.size() + header) throw std::invalid_argument("total_size too small");
    // The message is 80 bytes unpadded and 84 once the "pad" key is in. With the 5-byte header the
    // smallest total is 89, and a total of 100 leaves 11 filler bytes.
    const std::size_t pad = total_size - out.size() - header;
    out.push_back(0xc6);
    big_endian(pad, 4);
    out.insert(out.end(), pad, 0x55);
  }
  return out;
}

}  // namespace quillmere::test

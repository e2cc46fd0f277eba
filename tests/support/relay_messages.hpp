// Relay messages for tests and benchmarks, spelled out byte by byte rather than produced by the
// decoder's own code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillmere::test {

// A "trade" envelope {seq, type, symbol ABAT, time 09:30:00, price, size 100}. With a
// `total_size`, an unknown "pad" key (bin 32) makes the whole message exactly that long.
std::vector<std::uint8_t> trade_envelope(std::uint64_t seq, double price,
                                         std::size_t total_size = 0);

}  // namespace quillmere::test

// Feeds arbitrary bytes to the simulator's TWS gateway reader: as a client hello, then as a
// run of frames whose payloads are decoded as requests at the oldest, a middle and the newest
// layout; and the same bytes through the text escaper.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quillmere-sim/tws_wire.hpp"

namespace tws = quillmere::sim::tws;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string_view rest = bytes;
  if (const auto hello = tws::parse_hello(bytes); hello && *hello) {
    rest.remove_prefix((*hello)->consumed);
  }
  for (;;) {
    const auto frame = tws::next_frame(rest);
    if (!frame || !*frame) break;
    for (const int version : {tws::kOldestServerVersion, 170, tws::kServerVersion}) {
      (void)tws::decode_request((*frame)->payload, version);
    }
    rest.remove_prefix((*frame)->consumed);
  }
  (void)tws::escape_text(bytes);
  return 0;
}

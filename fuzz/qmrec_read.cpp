// Feeds arbitrary bytes to the recording reader as if they were a file. Beyond "no crash, no
// read outside its buffers, memory bounded", it holds the reader to its contract: a refusal
// names the file, and every frame comes out with a payload within the size cap.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "record/format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t pos = 0;
  auto reader = quillmere::record::Reader::open(
      [&](std::uint8_t* out, std::size_t room) -> std::ptrdiff_t {
        // Odd read sizes so that frames straddle every boundary.
        const std::size_t n = std::min({room, size - pos, std::size_t{1 + pos % 97}});
        std::memcpy(out, data + pos, n);
        pos += n;
        return static_cast<std::ptrdiff_t>(n);
      },
      "fuzz.qmrec");
  if (!reader) {
    if (reader.error().message.rfind("fuzz.qmrec: ", 0) != 0) __builtin_trap();
    return 0;
  }
  while (auto frame = reader->next()) {
    if (frame->payload.size() > quillmere::record::kMaxPayload) __builtin_trap();
    if (frame->kind == quillmere::record::FrameKind::Gap) {
      static_cast<void>(quillmere::record::decode_gap(frame->payload));
    }
  }
  static_cast<void>(reader->truncated());
  return 0;
}

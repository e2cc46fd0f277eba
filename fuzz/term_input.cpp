// Terminal input decoder: arbitrary bytes, split into reads at arbitrary times.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "term/input.hpp"

using quillmere::term::InputDecoder;
using quillmere::term::InputEvent;
using quillmere::term::InputKind;
using quillmere::term::KeyCode;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputDecoder decoder;
  std::vector<InputEvent> events;
  InputDecoder::Clock::time_point now{};
  std::size_t pos = 0;
  // Each read: one control byte (low nibble + 1 = read length, high nibble × 10 ms = the
  // time since the previous read), then the bytes themselves.
  while (pos < size) {
    const std::uint8_t control = data[pos++];
    const std::size_t len = std::min<std::size_t>((control & 0x0f) + 1u, size - pos);
    now += std::chrono::milliseconds(10 * (control >> 4));
    decoder.flush_stale(now, events);
    decoder.feed(std::string_view(reinterpret_cast<const char*>(data + pos), len), now, events);
    pos += len;
  }
  decoder.flush_stale(now + std::chrono::seconds(1), events);
  if (decoder.deadline()) std::abort();  // nothing may stay kept once every time-out has passed
  for (const auto& e : events) {
    if (e.kind == InputKind::Key && e.key.code == KeyCode::Char &&
        (e.key.ch > 0x10FFFF || (e.key.ch >= 0xD800 && e.key.ch <= 0xDFFF))) {
      std::abort();  // characters are always valid code points
    }
  }
  return 0;
}

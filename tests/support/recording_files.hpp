// Recording files written by tests, frame by frame, for whatever reads or serves them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "record/format.hpp"

namespace quillmere::test {

// One frame after the header: its kind, how long after the header it was received, its payload.
struct RecordingFrame {
  record::FrameKind kind = record::FrameKind::Message;
  std::chrono::nanoseconds at{0};
  std::vector<std::uint8_t> payload;
};

// Writes a properly closed recording of ABAT from the relay: the header, then `frames`, with a
// flush (the end of a zstd frame, as the recorder makes at least once a second) after every
// `flush_every` frames when it is not 0. Throws when the file cannot be written.
void write_recording(const std::filesystem::path& path, const std::vector<RecordingFrame>& frames,
                     std::size_t flush_every = 0);

// `count` trade envelopes received `spacing` apart, each at its own price.
std::vector<RecordingFrame> recorded_trades(int count, std::chrono::nanoseconds spacing);

}  // namespace quillmere::test

// Recording files written by tests, frame by frame, for whatever reads or serves them.
#pragma once

#include <chrono>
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

// Writes a properly closed recording of ABAT from the relay: the header, then `frames`.
// Throws when the file cannot be written.
void write_recording(const std::filesystem::path& path, const std::vector<RecordingFrame>& frames);

// `count` trade envelopes received `spacing` apart, each at its own price.
std::vector<RecordingFrame> recorded_trades(int count, std::chrono::nanoseconds spacing);

}  // namespace quillmere::test

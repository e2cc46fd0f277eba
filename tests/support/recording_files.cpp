/*
 * Writes recordings through the same record::Writer interface that the record module offers,
 * turning error codes into exceptions that name the file. recorded_trades() builds a list of
 * frames that write_recording() can then store behind a header.
 */
#include "support/recording_files.hpp"

#include <stdexcept>
#include <string>

#include "support/relay_messages.hpp"

namespace quillmere::test {

void write_recording(const std::filesystem::path& path, const std::vector<RecordingFrame>& frames,
                     std::size_t flush_every) {
  auto writer = record::Writer::create(path.string());
  if (!writer) throw std::runtime_error(path.string() + ": " + writer.error().message());
  const auto check = [&](std::error_code ec) {
    if (ec) throw std::runtime_error(path.string() + ": " + ec.message());
  };
  // A fixed start time keeps the time stamps the same from run to run.
  const std::int64_t start = 1'700'000'000'000'000'000;
  record::Header header;
  header.symbol = "ABAT";
  header.source = "ws";
  const auto encoded = record::encode_header(header);
  check(writer->append(
      record::FrameKind::Header, start,
      std::span(reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size())));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // `at` is measured from the start, not from the previous frame.
    check(writer->append(frames[i].kind, start + frames[i].at.count(), frames[i].payload));
    // With flush_every = 3, flushes follow frames 3, 6 and so on.
    if (flush_every != 0 && (i + 1) % flush_every == 0) check(writer->flush());
  }
  check(writer->close());
}

std::vector<RecordingFrame> recorded_trades(int count, std::chrono::nanoseconds spacing) {
  std::vector<RecordingFrame> frames;
  frames.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // For count = 3 the sequence numbers are 1000 to 1002, the prices 10.00, 10.01 and 10.02, and
    // the offsets 0, 1 and 2 times `spacing`.
    frames.push_back({record::FrameKind::Message, i * spacing,
                      trade_envelope(static_cast<std::uint64_t>(1000 + i), 10.0 + 0.01 * i)});
  }
  return frames;
}

}  // namespace quillmere::test

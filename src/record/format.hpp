// The recording file: one zstd stream of frames. Decompressed, a frame is
//
//   kind      1 byte    'H' header, 'M' message, 'G' gap, 'R' book reset, 'E' end
//   time      8 bytes   receive time, UTC nanoseconds since 1970, little endian, signed
//   length    4 bytes   payload length, little endian
//   payload   `length` bytes
//
// The first frame is the header, a MessagePack map (magic, format, symbol, source, url,
// program). A message frame's payload is one relay envelope exactly as it came off the wire;
// a gap frame's is the map {"dropped": N} for frames the disk could not keep up with. A book
// reset frame (empty) stands where a direct run's broker connection was made again: the rows
// before it describe a book that was thrown away there. The end frame (empty) is the last one of
// a recording that was closed properly; a file without it was cut off.
//
// The writer ends a zstd frame at every flush, so a file cut off anywhere (a crash, a full
// disk) still decompresses up to its last flush, and the reader hands out every whole frame it
// finds before the cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <vector>

namespace quillmere::record {

inline constexpr std::string_view kMagic = "quillmere-recording";
inline constexpr std::uint32_t kFormatVersion = 1;
inline constexpr std::size_t kFrameHeadSize = 13;
// Larger than any relay payload (the QUIC stream cap is far below); a length past it means the
// bytes are not frames.
inline constexpr std::uint32_t kMaxPayload = 16u << 20;

enum class FrameKind : std::uint8_t {
  Header = 'H',
  Message = 'M',
  Gap = 'G',
  BookReset = 'R',
  End = 'E',
};

struct Header {
  std::uint32_t format = kFormatVersion;
  std::string symbol;
  std::string source;  // "ws", "quic" or "direct"
  std::string url;     // with any API key removed
  std::string program;
  std::int64_t start_ns = 0;
};

// Header payload, as the writer stores it.
std::string encode_header(const Header& header);
// Gap payload.
std::string encode_gap(std::uint64_t dropped);
// The count of a gap payload; nothing when the payload is not one.
std::optional<std::uint64_t> decode_gap(std::span<const std::uint8_t> payload);

// `url` without the value of any api_key query parameter (the parameter itself is dropped).
std::string strip_api_key(std::string_view url);

// Appends `payload` to `out` with the value of its top-level "seq" key replaced by `seq` (the
// shortest encoding). A payload without one is appended unchanged and false returned.
bool renumber_seq(std::span<const std::uint8_t> payload, std::uint64_t seq, std::string& out);

// Appends one whole frame (head and payload) to `out`.
void append_frame(std::string& out, FrameKind kind, std::int64_t time_ns,
                  std::span<const std::uint8_t> payload);

// Writes frames into a file it creates (never replacing one). Not thread-safe: one writer
// thread owns it. Every error is returned as the OS's code; after one, the writer is unusable.
class Writer {
 public:
  static tl::expected<Writer, std::error_code> create(const std::string& path);
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  ~Writer();

  // Buffers a frame; compresses and writes once enough has gathered.
  std::error_code append(FrameKind kind, std::int64_t time_ns,
                         std::span<const std::uint8_t> payload);
  // Buffers bytes that are already whole frames (made by append_frame).
  std::error_code append_frames(std::string_view frames);
  // Ends the current zstd frame and hands every byte to the OS.
  std::error_code flush();
  // The end frame, flush, fsync, close. Idempotent.
  std::error_code close(std::int64_t end_time_ns = 0);

  std::uint64_t bytes_written() const;

 private:
  struct Impl;
  explicit Writer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Why a recording cannot be opened, with the message the program prints after "Error: ".
struct OpenError {
  enum class Kind { Io, NotRecording, Version } kind = Kind::Io;
  std::string message;
};

struct FrameView {
  FrameKind kind = FrameKind::Message;
  std::int64_t time_ns = 0;
  std::span<const std::uint8_t> payload;  // valid until the next call to next()
};

// Reads frames one at a time with memory bounded by the largest frame, whatever the file's
// size. A cut-off or damaged tail ends the frames early and sets truncated().
class Reader {
 public:
  // Fills the buffer, returns the number of bytes read (0 at the end) or -1 on error.
  using Source = std::function<std::ptrdiff_t(std::uint8_t*, std::size_t)>;

  static tl::expected<Reader, OpenError> open_file(const std::string& path);
  // `name` stands for the path in error messages.
  static tl::expected<Reader, OpenError> open(Source source, const std::string& name);
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  const Header& header() const;
  // The next message, gap or book reset frame; nothing at the end.
  std::optional<FrameView> next();
  bool truncated() const;
  // The end frame's time, once next() has reached it: when the recording was closed, which may
  // be well after its last message.
  std::optional<std::int64_t> end_time_ns() const;

 private:
  struct Impl;
  explicit Reader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmere::record

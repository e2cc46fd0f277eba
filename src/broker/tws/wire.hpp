// The TWS API wire format, free of I/O: building outgoing frames, cutting the incoming byte
// stream into frames, and reading the NUL-terminated fields of one frame.
//
// Every frame in both directions is a 4-byte big-endian length followed by that many bytes of
// payload; the payload is a run of fields, each terminated by a NUL byte. Only the client's
// opening hello breaks the rule: the raw bytes "API\0" come first, without a length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>

namespace quillmere::tws {

// The largest payload we accept or send. Other clients of this protocol refuse anything above
// 0xFFFFFF, so the same limit (16 MiB minus one byte) keeps us no more permissive than they
// are; a longer length prefix can only come from a broken or hostile peer.
inline constexpr std::size_t kMaxFrameLength = 0xFFFFFF;

// The server versions we accept in the server's reply. Below 163 sizes are not yet decimal
// texts; above 176 layouts change, and from 201 on the framing itself does.
inline constexpr int kMinServerVersion = 163;
inline constexpr int kMaxServerVersion = 176;

// The version range announced in the hello. The server answers with the lower of its own
// maximum and 176; servers refuse clients that cannot go up to 163 themselves.
inline constexpr std::string_view kAnnouncedVersions = "v100..176";

// The bytes a client sends first: "API\0", then the framed kAnnouncedVersions.
std::string client_hello();

// The 4-byte big-endian length prefix followed by `payload`.
std::string frame(std::string_view payload);

// Appends fields to the payload of one outgoing message.
class FieldWriter {
 public:
  FieldWriter& text(std::string_view value);
  FieldWriter& integer(std::int64_t value);
  // Formatted like printf's %.10g; the unset marker (DBL_MAX) goes out as an empty field and
  // infinities as "Infinity" / "-Infinity", which is what the server parses.
  FieldWriter& decimal(double value);
  FieldWriter& boolean(bool value);

  const std::string& payload() const { return payload_; }
  std::string take() { return std::move(payload_); }

 private:
  std::string payload_;
};

// Cuts a byte stream into frame payloads. Fed whatever the socket delivered, in any split.
class FrameDecoder {
 public:
  void feed(std::string_view bytes);

  // The next complete payload, or nothing until more bytes arrive. The view stays valid until
  // the next call of feed(). A length prefix above kMaxFrameLength is an error, and every later
  // call repeats it: the stream cannot be resynchronised.
  tl::expected<std::optional<std::string_view>, std::string> next();

  // Bytes received but not yet handed out as frames.
  std::size_t buffered() const { return buffer_.size() - consumed_; }

 private:
  std::string buffer_;
  std::size_t consumed_ = 0;
  std::string error_;
};

// The size value of a field that carries no size (empty, or one of the server's unset markers).
bool is_unset_size(double size);

// Reads the fields of one payload in order. Reading past the last field yields empty fields,
// so a message from a server that sends fewer trailing fields reads as if they were empty;
// fields left unread at the end are simply ignored. A numeric field that does not parse marks
// the reader failed (see ok()) and reads as 0.
class FieldReader {
 public:
  // The reader keeps a view: the payload must outlive it.
  explicit FieldReader(std::string_view payload) : rest_(payload) {}
  template <class S>
  requires std::is_same_v<S, std::string>
  explicit FieldReader(S&&) = delete;  // a temporary string would die under the reader

  bool at_end() const { return rest_.empty(); }
  std::string_view raw();
  void skip(std::size_t count = 1);

  // Integers: decimal text, empty reads as 0.
  std::int64_t int64();
  int int32();
  // Floating point: empty reads as 0; "Infinity" and the like are accepted.
  double real();
  // A size: decimal text such as "100" or "0.25"; empty and the unset markers 2147483647,
  // 9223372036854775807 and 1.7976931348623157E308 read as NaN.
  double size();
  // An integer; anything above 0 is true.
  bool boolean();
  // The field as it is.
  std::string string();
  // The field with the server's \uXXXX escapes turned back into UTF-8.
  std::string text();

  bool ok() const { return failure_.empty(); }
  // What failed first, for a log line.
  const std::string& failure() const { return failure_; }

 private:
  void fail(std::string_view what, std::string_view field);

  std::string_view rest_;
  std::size_t index_ = 0;
  std::string failure_;
};

// Replaces every \uXXXX (four hex digits) by the UTF-8 bytes of that code unit; surrogate
// pairs are joined, a lone surrogate becomes U+FFFD, and anything that is not a complete
// escape is kept as it is.
std::string unescape_text(std::string_view text);

}  // namespace quillmere::tws

// A pull reader over one MessagePack payload that reports each value's exact wire encoding.
// Generic decoders fold uint 8 and uint 16 (or str and bin) into one type; the relay's rules
// treat them differently, so its decoder reads through this instead. The reader allocates
// nothing, never reads outside its span, and bounds the nesting it will skip through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillmere {

// The encodings a value can arrive in, as far as decoding rules tell them apart.
enum class MsgpackEnc : std::uint8_t {
  PosFixint,
  NegFixint,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Int8,
  Int16,
  Int32,
  Int64,
  Nil,
  Bool,
  Float32,
  Float64,
  Str,
  Bin,
  Array,
  Map,
  Ext,
};

// "uint 16", "fixstr"-style names for error texts.
std::string_view msgpack_enc_name(MsgpackEnc enc);

inline bool is_integer(MsgpackEnc enc) {
  return enc <= MsgpackEnc::Int64;
}

// The fixed-size part of one value: the marker and what follows it up to the value's body.
// Integers carry their value (`n` when non-negative, `neg` otherwise, whatever the encoding);
// str, bin and ext their byte length in `n`; arrays and maps their element count in `n`.
struct MsgpackHead {
  MsgpackEnc enc = MsgpackEnc::Nil;
  bool negative = false;
  std::uint64_t n = 0;
  std::int64_t neg = 0;
  double f = 0.0;  // float 32 already widened
};

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or code points
// past U+10FFFF).
bool valid_utf8(const std::uint8_t* data, std::size_t size);

class MsgpackReader {
 public:
  // Relay messages nest three levels; anything much deeper is refused rather than walked.
  static constexpr int kMaxDepth = 1024;

  explicit MsgpackReader(std::span<const std::uint8_t> payload)
      : begin_(payload.data()), p_(payload.data()), end_(payload.data() + payload.size()) {}

  // Reads the head of the next value. Str and bin bodies are then taken with take(), ext
  // bodies and container elements are left to the caller (or to skip_value()).
  bool read_head(MsgpackHead& h) {
    if (p_ == end_) [[unlikely]]
      return eof();
    const std::uint8_t m = *p_;
    if (m <= 0x7F) {
      ++p_;
      h.enc = MsgpackEnc::PosFixint;
      h.negative = false;
      h.n = m;
      return true;
    }
    if ((m & 0xE0) == 0xA0) {
      ++p_;
      h.enc = MsgpackEnc::Str;
      h.n = m & 0x1F;
      return true;
    }
    return read_head_slow(h);
  }

  // The next `size` bytes, as the body of a str or bin whose head was just read.
  bool take(std::uint64_t size, const std::uint8_t*& data) {
    if (size > left()) [[unlikely]]
      return eof();
    data = p_;
    p_ += size;
    return true;
  }

  // Skips one whole value of any shape; `depth` counts the containers already around it.
  bool skip_value(int depth);

  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
  void seek(std::size_t offset) { p_ = begin_ + offset; }

  // Records why decoding stopped; always returns false so callers can `return fail(...)`.
  [[gnu::cold]] bool fail(std::string text);
  [[gnu::cold]] bool eof();
  const std::string& error() const { return error_; }
  std::string take_error() { return std::move(error_); }
  void clear_error() { error_.clear(); }

 private:
  bool read_head_slow(MsgpackHead& h);
  bool skip_nested(std::uint64_t elements, int depth);

  const std::uint8_t* begin_;
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::string error_;
};

}  // namespace quillmere

/*
 * Turns MessagePack bytes into value heads and steps over values nobody wants, moving one shared
 * position through the payload. Small ints and short strings are settled inline in the header;
 * other markers come to the slow path here, which reads big-endian lengths and numbers. Skipping
 * builds on the same head reading and then passes over bodies or walks nested elements. A failure
 * stores its text in the reader and comes back as false, so callers must stop at the first false
 * and fetch the text afterwards. The UTF-8 check stands apart: reading a str head or body does not
 * run it.
 */
#include "relay/msgpack_reader.hpp"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstring>
#include <type_traits>

namespace quillmere {

// Names the encoding rather than the marker: fixstr and str 8, 16 and 32 all give "str". The views
// point at string literals, so they stay valid after the call.
std::string_view msgpack_enc_name(MsgpackEnc enc) {
  switch (enc) {
    case MsgpackEnc::PosFixint:
      return "positive fixint";
    case MsgpackEnc::NegFixint:
      return "negative fixint";
    case MsgpackEnc::Uint8:
      return "uint 8";
    case MsgpackEnc::Uint16:
      return "uint 16";
    case MsgpackEnc::Uint32:
      return "uint 32";
    case MsgpackEnc::Uint64:
      return "uint 64";
    case MsgpackEnc::Int8:
      return "int 8";
    case MsgpackEnc::Int16:
      return "int 16";
    case MsgpackEnc::Int32:
      return "int 32";
    case MsgpackEnc::Int64:
      return "int 64";
    case MsgpackEnc::Nil:
      return "nil";
    case MsgpackEnc::Bool:
      return "bool";
    case MsgpackEnc::Float32:
      return "float 32";
    case MsgpackEnc::Float64:
      return "float 64";
    case MsgpackEnc::Str:
      return "str";
    case MsgpackEnc::Bin:
      return "bin";
    case MsgpackEnc::Array:
      return "array";
    case MsgpackEnc::Map:
      return "map";
    case MsgpackEnc::Ext:
      return "ext";
  }
  // Reached only by a value outside the enumerators, since every one of them returns above.
  return "?";
}

namespace {

// A byte is ASCII when its top bit is clear, so one mask tests eight bytes at once, in either byte
// order. The memcpy allows `s` to be unaligned, and `i` never passes `len`, so `len - i` cannot
// wrap.
bool ascii(const std::uint8_t* s, std::size_t len) {
  std::size_t i = 0;
  for (; len - i >= 8; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) return false;
  }
  std::uint8_t any = 0;
  for (; i < len; ++i) any |= s[i];
  return any < 0x80;
}

}  // namespace

bool valid_utf8(const std::uint8_t* s, std::size_t len) {
  // Symbols, venues and times are plain ASCII; settle those without the decoding loop.
  if (ascii(s, len)) return true;
  std::size_t i = 0;
  while (i < len) {
    // Text that is only partly ASCII still gets the eight-byte step wherever `i` stands at the
    // start of a character.
    if (len - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    auto cont = [&](std::size_t k) { return (s[i + k] & 0xC0) == 0x80; };
    // Lead bytes 0xC0 and 0xC1 could only start overlong forms, so they fall through to the final
    // refusal, as do stray continuation bytes and anything above 0xF4. In each branch the length
    // test must come before cont(), which reads ahead without a check.
    if (c >= 0xC2 && c <= 0xDF) {
      if (len - i < 2 || !cont(1)) return false;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (len - i < 3 || !cont(1) || !cont(2)) return false;
      // Overlong forms below U+0800 and the UTF-16 surrogates are not characters.
      if (c == 0xE0 && s[i + 1] < 0xA0) return false;
      // ED 9F BF is U+D7FF, the last character before the surrogates; ED A0 80 would be U+D800.
      if (c == 0xED && s[i + 1] > 0x9F) return false;
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (len - i < 4 || !cont(1) || !cont(2) || !cont(3)) return false;
      // F0 90 80 80 is U+10000, so a smaller second byte is overlong; F4 8F BF BF is U+10FFFF, so
      // a larger one after F4 is out of range.
      if (c == 0xF0 && s[i + 1] < 0x90) return false;
      if (c == 0xF4 && s[i + 1] > 0x8F) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// Replaces any earlier text and leaves the read position alone.
bool MsgpackReader::fail(std::string text) {
  error_ = std::move(text);
  return false;
}

bool MsgpackReader::eof() {
  return fail("unexpected end of MessagePack data");
}

namespace {

template <class T>
T load_big_endian(const std::uint8_t* p) {
  // `T` must be unsigned; a single byte needs no swap. The bytes 01 02 load as 0x0201 on a
  // little-endian machine and are swapped to 0x0102, which is 258.
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) {
    if constexpr (sizeof(T) == 2) v = __builtin_bswap16(v);
    if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
    if constexpr (sizeof(T) == 8) v = __builtin_bswap64(v);
  }
  return v;
}

}  // namespace

// Every marker handled here is followed by a fixed number of head bytes: a length, a number,
// or for ext the length and the type byte.
bool MsgpackReader::read_head_slow(MsgpackHead& h) {
  // Needs at least one byte left, which read_head() has checked. Only fields that belong to the
  // encoding are written, so `n`, `neg` and `f` may hold values from an earlier head.
  const std::uint8_t m = *p_;
  h.negative = false;
  if (m >= 0xE0) {
    ++p_;
    h.enc = MsgpackEnc::NegFixint;
    h.negative = true;
    // The marker is itself the two's complement value: 0xFF gives -1 and 0xE0 gives -32.
    h.neg = static_cast<std::int8_t>(m);
    return true;
  }
  if (m <= 0x9F) {
    ++p_;
    h.enc = m <= 0x8F ? MsgpackEnc::Map : MsgpackEnc::Array;
    h.n = m & 0x0F;
    return true;
  }
  // Checks marker and head bytes together before moving, so a truncated head leaves both the
  // position and `h.enc` unchanged.
  auto head = [&](MsgpackEnc enc, std::size_t size) -> const std::uint8_t* {
    if (left() < 1 + size) return nullptr;
    const std::uint8_t* body = p_ + 1;
    p_ += 1 + size;
    h.enc = enc;
    return body;
  };
  // The unnamed second argument only selects the width. Unsigned integers use this too, their
  // value landing in `n` like a length.
  auto length = [&]<class T>(MsgpackEnc enc, T) {
    const std::uint8_t* q = head(enc, sizeof(T));
    if (q == nullptr) return eof();
    h.n = load_big_endian<T>(q);
    return true;
  };
  // The sign of the value picks the field, not the encoding: int 8 with byte 05 gives `n` = 5,
  // with FB it gives `neg` = -5.
  auto signed_int = [&]<class T>(MsgpackEnc enc, T) {
    const std::uint8_t* q = head(enc, sizeof(T));
    if (q == nullptr) return eof();
    const auto v = static_cast<T>(load_big_endian<std::make_unsigned_t<T>>(q));
    h.negative = v < 0;
    if (h.negative) {
      h.neg = v;
    } else {
      h.n = static_cast<std::uint64_t>(v);
    }
    return true;
  };
  auto ext = [&]<class T>(T) {
    // The length, then the type byte; `n` counts the data bytes after them.
    const std::uint8_t* q = head(MsgpackEnc::Ext, sizeof(T) + 1);
    if (q == nullptr) return eof();
    h.n = load_big_endian<T>(q);
    return true;
  };
  auto fixext = [&](std::uint64_t size) {
    if (head(MsgpackEnc::Ext, 1) == nullptr) return eof();
    h.n = size;
    return true;
  };
  switch (m) {
    case 0xC0:
      // With no bytes after the marker, head() cannot fail here.
      return head(MsgpackEnc::Nil, 0) != nullptr;
    case 0xC1:
      return fail("invalid MessagePack marker byte 0xc1");
    case 0xC2:
    case 0xC3:
      // Both markers give the same head; which of the two was read is not recorded in `h`.
      return head(MsgpackEnc::Bool, 0) != nullptr;
    case 0xC4:
      return length(MsgpackEnc::Bin, std::uint8_t{});
    case 0xC5:
      return length(MsgpackEnc::Bin, std::uint16_t{});
    case 0xC6:
      return length(MsgpackEnc::Bin, std::uint32_t{});
    case 0xC7:
      return ext(std::uint8_t{});
    case 0xC8:
      return ext(std::uint16_t{});
    case 0xC9:
      return ext(std::uint32_t{});
    case 0xCA: {
      const std::uint8_t* q = head(MsgpackEnc::Float32, 4);
      if (q == nullptr) return eof();
      // Widening float to double is exact, so no precision is lost.
      h.f = static_cast<double>(std::bit_cast<float>(load_big_endian<std::uint32_t>(q)));
      return true;
    }
    case 0xCB: {
      const std::uint8_t* q = head(MsgpackEnc::Float64, 8);
      if (q == nullptr) return eof();
      h.f = std::bit_cast<double>(load_big_endian<std::uint64_t>(q));
      return true;
    }
    case 0xCC:
      return length(MsgpackEnc::Uint8, std::uint8_t{});
    case 0xCD:
      return length(MsgpackEnc::Uint16, std::uint16_t{});
    case 0xCE:
      return length(MsgpackEnc::Uint32, std::uint32_t{});
    case 0xCF:
      return length(MsgpackEnc::Uint64, std::uint64_t{});
    case 0xD0:
      return signed_int(MsgpackEnc::Int8, std::int8_t{});
    case 0xD1:
      return signed_int(MsgpackEnc::Int16, std::int16_t{});
    case 0xD2:
      return signed_int(MsgpackEnc::Int32, std::int32_t{});
    case 0xD3:
      return signed_int(MsgpackEnc::Int64, std::int64_t{});
    case 0xD4:
      return fixext(1);
    case 0xD5:
      return fixext(2);
    case 0xD6:
      return fixext(4);
    case 0xD7:
      return fixext(8);
    case 0xD8:
      return fixext(16);
    case 0xD9:
      return length(MsgpackEnc::Str, std::uint8_t{});
    case 0xDA:
      return length(MsgpackEnc::Str, std::uint16_t{});
    case 0xDB:
      return length(MsgpackEnc::Str, std::uint32_t{});
    case 0xDC:
      return length(MsgpackEnc::Array, std::uint16_t{});
    case 0xDD:
      return length(MsgpackEnc::Array, std::uint32_t{});
    case 0xDE:
      return length(MsgpackEnc::Map, std::uint16_t{});
    default:
      return length(MsgpackEnc::Map, std::uint32_t{});  // 0xDF, the last marker left
  }
}

bool MsgpackReader::skip_value(int depth) {
  MsgpackHead h;
  if (!read_head(h)) return false;
  switch (h.enc) {
    case MsgpackEnc::Str:
    case MsgpackEnc::Bin:
    case MsgpackEnc::Ext: {
      const std::uint8_t* ignored = nullptr;
      return take(h.n, ignored);
    }
    case MsgpackEnc::Array:
      return h.n == 0 || skip_nested(h.n, depth);
    // A map's count is below 2^32, so doubling it cannot overflow.
    case MsgpackEnc::Map:
      // Keys and values are skipped alike, as two elements per entry.
      return h.n == 0 || skip_nested(2 * h.n, depth);
    default:
      return true;
  }
}

// Walks the elements of a container without recursion, keeping for each open container the
// number of its elements still to come.
bool MsgpackReader::skip_nested(std::uint64_t elements, int depth) {
  // Left uninitialised because only slots below `open` are read, each written before. The depth
  // test before a push keeps `open` inside the array.
  std::array<std::uint64_t, kMaxDepth> outer_todo;
  int open = 0;
  std::uint64_t todo = elements;
  ++depth;
  if (depth > kMaxDepth) {
    return fail(fmt::format("MessagePack nesting deeper than {} levels", kMaxDepth));
  }
  for (;;) {
    // A loop, because one element may end several containers at once: in [1,[2,3]] the 3 finishes
    // the inner array and the outer one.
    while (todo == 0) {
      if (open == 0) return true;
      todo = outer_todo[static_cast<std::size_t>(--open)];
    }
    // Counted before the head is read, so the number saved for a parent no longer includes the
    // container being entered. A huge false count ends in eof(), as each element takes at least
    // one byte.
    --todo;
    MsgpackHead h;
    if (!read_head(h)) return false;
    switch (h.enc) {
      case MsgpackEnc::Str:
      case MsgpackEnc::Bin:
      case MsgpackEnc::Ext: {
        const std::uint8_t* ignored = nullptr;
        if (!take(h.n, ignored)) return false;
        break;
      }
      case MsgpackEnc::Array:
      case MsgpackEnc::Map: {
        const std::uint64_t inner = h.enc == MsgpackEnc::Map ? 2 * h.n : h.n;
        // Empty containers open no level, so they pass even at the depth limit.
        if (inner == 0) break;
        if (depth + open + 1 > kMaxDepth) {
          return fail(fmt::format("MessagePack nesting deeper than {} levels", kMaxDepth));
        }
        outer_todo[static_cast<std::size_t>(open++)] = todo;
        todo = inner;
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace quillmere

/*
 * Turns one MessagePack payload into a typed envelope and watches its sequence numbers for gaps.
 * The decoder moves a single cursor through the bytes: `read_head` takes a value's marker and
 * size, and the typed readers, the key reader and the skipper build on it. The envelope is walked
 * twice, first for `seq` and the tag, then for the fields of the kind the tag names. The per-kind
 * tables of names and required bits drive that second walk, so they must agree with the
 * `read_field` overloads. The first failure stops everything and its text becomes the caller's
 * error.
 */
#include "l2_types.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string_view>

#include "logging.hpp"

namespace quillmere {
namespace {

// Deeper nesting is refused rather than followed: relay messages are three levels deep, and the
// limit keeps a hostile payload from costing more than a fixed amount of stack.
constexpr int kMaxDepth = 1024;

// How a value is encoded on the wire, as far as the decoding rules care.
enum class Enc : std::uint8_t {
  // The order matters: `is_integer` accepts everything up to `Int64`, so integer encodings must
  // stay ahead of `Nil` and the others behind `Int64`.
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

std::string_view enc_name(Enc e) {
  switch (e) {
    case Enc::PosFixint: return "positive fixint";
    case Enc::NegFixint: return "negative fixint";
    case Enc::Uint8: return "uint 8";
    case Enc::Uint16: return "uint 16";
    case Enc::Uint32: return "uint 32";
    case Enc::Uint64: return "uint 64";
    case Enc::Int8: return "int 8";
    case Enc::Int16: return "int 16";
    case Enc::Int32: return "int 32";
    case Enc::Int64: return "int 64";
    case Enc::Nil: return "nil";
    case Enc::Bool: return "bool";
    case Enc::Float32: return "float 32";
    case Enc::Float64: return "float 64";
    case Enc::Str: return "str";
    case Enc::Bin: return "bin";
    case Enc::Array: return "array";
    case Enc::Map: return "map";
    case Enc::Ext: return "ext";
  }
  // Reached only by a value outside the enumerators. The switch has no default label, which lets a
  // compiler warn when a new enumerator lacks a name.
  return "?";
}

bool is_integer(Enc e) { return e <= Enc::Int64; }

// The fixed-size part of one value: its marker and whatever follows the marker up to the
// value's body. Containers' elements and str/bin/ext bytes are not consumed.
struct Head {
  // Which of the members below means something depends on `enc`. `read_head` sets only those that
  // apply and never resets the rest, so every read needs a fresh `Head`.
  Enc enc = Enc::Nil;
  bool negative = false;   // integers: the value is `neg`, otherwise `n`
  std::uint64_t n = 0;     // non-negative integer; byte length of str/bin/ext; element count
  std::int64_t neg = 0;
  double f = 0.0;
};

// Field names in each kind's field order; a key sent as a number indexes into these.
template <class M>
struct Fields;

// Position i in `names` is the case number in the matching `read_field`, the number a numeric key
// carries, and bit i of `required`; change all of them together. Here 0b0111111 leaves bit 6
// clear, so `exchange` may be absent and then keeps its default.
template <>
struct Fields<L2Depth> {
  static constexpr std::array<std::string_view, 7> names{
      "symbol", "position", "operation", "side", "price", "size", "exchange"};
  static constexpr std::uint32_t required = 0b0111111;
};
template <>
struct Fields<L2Trade> {
  static constexpr std::array<std::string_view, 5> names{"symbol", "time", "price", "size",
                                                         "exchange"};
  static constexpr std::uint32_t required = 0b01111;
};
template <>
struct Fields<L2RtVolume> {
  static constexpr std::array<std::string_view, 3> names{"symbol", "total_volume", "vwap"};
  static constexpr std::uint32_t required = 0b111;
};
template <>
struct Fields<L2ContractInfo> {
  static constexpr std::array<std::string_view, 4> names{"symbol", "long_name", "industry",
                                                         "category"};
  static constexpr std::uint32_t required = 0b1111;
};
template <>
struct Fields<L2Snapshot> {
  static constexpr std::array<std::string_view, 3> names{"symbol", "bids", "asks"};
  static constexpr std::uint32_t required = 0b111;
};
template <>
struct Fields<L2DepthStatus> {
  static constexpr std::array<std::string_view, 2> names{"symbol", "message"};
  static constexpr std::uint32_t required = 0b11;
};
// This order is also the element order of an entry sent as an array. `exchange` is the optional
// last field, which is why such an array may have 4 or 5 elements.
template <>
struct Fields<SnapshotEntry> {
  static constexpr std::array<std::string_view, 5> names{"position", "side", "price", "size",
                                                         "exchange"};
  static constexpr std::uint32_t required = 0b01111;
};

// The index in this list is the variant number a numeric tag carries and the case number in
// `envelope`, so a new tag belongs at the end. The error text in `read_tag` spells the list out
// and has to follow it.
constexpr std::array<std::string_view, 6> kTags{"depth",    "trade",    "rt_volume",
                                                "contract_info", "snapshot", "depth_status"};

// Accepts exactly the well-formed UTF-8 sequences; an empty text passes. The length checks come
// before any continuation byte is read, so a sequence cut off at the end fails without reading
// past it.
bool valid_utf8(const std::uint8_t* s, std::size_t len) {
  std::size_t i = 0;
  while (i < len) {
    if (len - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      // ASCII bytes have their top bit clear, so one mask clears eight of them at once. The test
      // looks at every byte alike, so the machine's byte order does not matter; `memcpy` avoids an
      // unaligned load.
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
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. They fall
    // to the last branch, as do stray continuation bytes and 0xF5 upwards.
    if (c >= 0xC2 && c <= 0xDF) {
      if (len - i < 2 || !cont(1)) return false;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (len - i < 3 || !cont(1) || !cont(2)) return false;
      // Overlong forms below U+0800 and the UTF-16 surrogates are not characters.
      if (c == 0xE0 && s[i + 1] < 0xA0) return false;
      if (c == 0xED && s[i + 1] > 0x9F) return false;
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (len - i < 4 || !cont(1) || !cont(2) || !cont(3)) return false;
      // The second byte bounds the range: below 0x90 after 0xF0 the character would fit in three
      // bytes, and above 0x8F after 0xF4 it would lie beyond U+10FFFF.
      if (c == 0xF0 && s[i + 1] < 0x90) return false;
      if (c == 0xF4 && s[i + 1] > 0x8F) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// A tag text quoted in an error: kept on one line whatever bytes it holds.
std::string printable(std::string_view text) {
  // Validity is judged for the whole text, so one bad byte gets every byte from 0x80 up escaped. A
  // valid "é" stays as it is, while a line feed always becomes \x0a.
  const bool utf8 = valid_utf8(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<std::uint8_t>(ch);
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && !utf8)) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

// A pull reader over the payload. Every read checks the bytes left first; on failure it
// leaves its one-line reason in `error` and returns false, and the caller gives up.
class Decoder {
 public:
  // Keeps only pointers into the payload, so the bytes must stay alive and unchanged while the
  // decoder is in use.
  explicit Decoder(std::span<const std::uint8_t> payload)
      : p_(payload.data()), end_(payload.data() + payload.size()) {}

  bool envelope(L2Envelope& env);

  std::string error;

 private:
  struct Key {
    bool is_number = false;
    // A view into the payload, not a copy; it is valid as long as the payload is.
    std::string_view name;
    std::uint64_t number = 0;
  };

  // Always returns false, so a reader can record its reason and give up in one return statement.
  bool fail(std::string text) {
    error = std::move(text);
    return false;
  }
  bool eof() { return fail("unexpected end of MessagePack data"); }
  bool invalid_type(const Head& h, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", enc_name(h.enc), expected));
  }
  // For integer heads only: it prints `neg` or `n`, which hold the value just for those encodings.
  bool invalid_value(const Head& h, std::string_view expected) {
    if (h.negative) {
      return fail(fmt::format("invalid value: integer `{}`, expected {}", h.neg, expected));
    }
    return fail(fmt::format("invalid value: integer `{}`, expected {}", h.n, expected));
  }
  bool missing(std::string_view field) { return fail(fmt::format("missing field `{}`", field)); }
  bool duplicate(std::string_view field) {
    return fail(fmt::format("duplicate field `{}`", field));
  }

  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }

  // Reads a big-endian number and moves the cursor past it; the bytes 0x01 0x02 give 1 * 256 + 2 =
  // 258. When too few bytes are left, neither the cursor nor `out` changes.
  template <int Bytes>
  bool big_endian(std::uint64_t& out) {
    if (left() < Bytes) return eof();
    std::uint64_t v = 0;
    for (int k = 0; k < Bytes; ++k) v = (v << 8) | p_[k];
    p_ += Bytes;
    out = v;
    return true;
  }

  // Hands out a pointer into the payload and steps over `len` bytes. The length comes from the
  // wire, so it is compared with the bytes left instead of being added to the cursor first, which
  // could leave the buffer.
  bool take(std::uint64_t len, const std::uint8_t*& data) {
    if (len > left()) return eof();
    data = p_;
    p_ += len;
    return true;
  }

  template <int Bytes>
  bool unsigned_int(Head& h, Enc enc) {
    h.enc = enc;
    return big_endian<Bytes>(h.n);
  }

  template <int Bytes>
  bool signed_int(Head& h, Enc enc) {
    h.enc = enc;
    std::uint64_t raw = 0;
    if (!big_endian<Bytes>(raw)) return false;
    // Sign-extend from the encoded width.
    const int shift = 64 - 8 * Bytes;
    // Moving the value's sign bit to bit 63 and shifting back arithmetically copies it into the
    // upper bits. For an int 8 of 0xFE the shift is 56 and the result is -2; 0x05 stays 5 and goes
    // to `n`, so a signed encoding does not by itself make `negative` true.
    const auto v = static_cast<std::int64_t>(raw << shift) >> shift;
    if (v < 0) {
      h.negative = true;
      h.neg = v;
    } else {
      h.n = static_cast<std::uint64_t>(v);
    }
    return true;
  }

  template <int Bytes>
  bool length(Head& h, Enc enc) {
    h.enc = enc;
    return big_endian<Bytes>(h.n);
  }

  // ext 8/16/32 and fixext: the type byte belongs to the head, `n` counts the data bytes.
  template <int Bytes>
  bool ext(Head& h) {
    h.enc = Enc::Ext;
    if (!big_endian<Bytes>(h.n)) return false;
    if (left() < 1) return eof();
    ++p_;
    return true;
  }
  // The marker already fixes the data length, so only the type byte is consumed here. The data
  // bytes stay for the caller to take, as with the ext form above.
  bool fixext(Head& h, std::uint64_t data_len) {
    h.enc = Enc::Ext;
    h.n = data_len;
    if (left() < 1) return eof();
    ++p_;
    return true;
  }

  bool read_head(Head& h);
  bool skip_value(int depth);
  bool read_key(Key& key);
  template <class M>
  int field_index(const Key& key) const;

  bool read_u64(std::uint64_t& out);
  bool read_i32(std::int32_t& out);
  bool read_i64(std::int64_t& out);
  bool read_f64(double& out);
  bool read_text(std::string& out);
  bool read_entries(std::vector<SnapshotEntry>& out);
  bool read_entry(SnapshotEntry& entry);
  bool read_tag(std::size_t& kind);

  template <class M>
  bool read_map_fields(M& m, std::uint64_t count, bool envelope_level, int depth);

  bool read_field(L2Depth& m, int i);
  bool read_field(L2Trade& m, int i);
  bool read_field(L2RtVolume& m, int i);
  bool read_field(L2ContractInfo& m, int i);
  bool read_field(L2Snapshot& m, int i);
  bool read_field(L2DepthStatus& m, int i);
  bool read_field(SnapshotEntry& m, int i);

  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// Dispatches on the marker byte. The ranges tested before the switch carry a small value or length
// in the marker itself; the markers from 0xC0 to 0xDF are left for the switch. On success the
// cursor stands at the value's body, or at the next value if there is no body.
bool Decoder::read_head(Head& h) {
  if (p_ == end_) return eof();
  const std::uint8_t m = *p_++;
  if (m <= 0x7F) {
    h.enc = Enc::PosFixint;
    h.n = m;
    return true;
  }
  if (m >= 0xE0) {
    h.enc = Enc::NegFixint;
    h.negative = true;
    // The marker read as a signed byte is the value itself: 0xFF is -1 and 0xE0 is -32.
    h.neg = static_cast<std::int8_t>(m);
    return true;
  }
  if (m <= 0x8F) {
    h.enc = Enc::Map;
    h.n = m & 0x0F;
    return true;
  }
  if (m <= 0x9F) {
    h.enc = Enc::Array;
    h.n = m & 0x0F;
    return true;
  }
  if (m <= 0xBF) {
    h.enc = Enc::Str;
    // The low five bits are the byte length, so 0xA5 announces a five-byte text.
    h.n = m & 0x1F;
    return true;
  }
  switch (m) {
    case 0xC0: h.enc = Enc::Nil; return true;
    case 0xC1: return fail("invalid MessagePack marker byte 0xc1");
    case 0xC2:
    // Both markers give the same head and the truth value is not kept; no field of the kinds
    // decoded here is a bool, and skipping needs only the encoding.
    case 0xC3: h.enc = Enc::Bool; return true;
    case 0xC4: return length<1>(h, Enc::Bin);
    case 0xC5: return length<2>(h, Enc::Bin);
    case 0xC6: return length<4>(h, Enc::Bin);
    case 0xC7: return ext<1>(h);
    case 0xC8: return ext<2>(h);
    case 0xC9: return ext<4>(h);
    case 0xCA: {
      std::uint64_t raw = 0;
      if (!big_endian<4>(raw)) return false;
      h.enc = Enc::Float32;
      h.f = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(raw)));
      return true;
    }
    case 0xCB: {
      std::uint64_t raw = 0;
      if (!big_endian<8>(raw)) return false;
      h.enc = Enc::Float64;
      h.f = std::bit_cast<double>(raw);
      return true;
    }
    case 0xCC: return unsigned_int<1>(h, Enc::Uint8);
    case 0xCD: return unsigned_int<2>(h, Enc::Uint16);
    case 0xCE: return unsigned_int<4>(h, Enc::Uint32);
    case 0xCF: return unsigned_int<8>(h, Enc::Uint64);
    case 0xD0: return signed_int<1>(h, Enc::Int8);
    case 0xD1: return signed_int<2>(h, Enc::Int16);
    case 0xD2: return signed_int<4>(h, Enc::Int32);
    case 0xD3: return signed_int<8>(h, Enc::Int64);
    case 0xD4: return fixext(h, 1);
    case 0xD5: return fixext(h, 2);
    case 0xD6: return fixext(h, 4);
    case 0xD7: return fixext(h, 8);
    case 0xD8: return fixext(h, 16);
    case 0xD9: return length<1>(h, Enc::Str);
    case 0xDA: return length<2>(h, Enc::Str);
    case 0xDB: return length<4>(h, Enc::Str);
    case 0xDC: return length<2>(h, Enc::Array);
    case 0xDD: return length<4>(h, Enc::Array);
    case 0xDE: return length<2>(h, Enc::Map);
    default: return length<4>(h, Enc::Map);  // 0xDF, the last marker
  }
}

// Skips one whole value of any shape. `depth` is the number of containers around it. Walks
// without recursion, keeping per open container the number of elements still to come.
bool Decoder::skip_value(int depth) {
  // Left uninitialised because a slot is always written when a container opens before it is read
  // back when that container's elements run out.
  std::array<std::uint64_t, kMaxDepth> outer_todo;
  int open = 0;
  std::uint64_t todo = 1;
  for (;;) {
    // A loop, not a single test, because finishing one container can also finish those around it.
    // For [1,[2]] the outer count is already 0 when the inner array ends, so two levels close in a
    // row before the function returns.
    while (todo == 0) {
      if (open == 0) return true;
      todo = outer_todo[static_cast<std::size_t>(--open)];
    }
    --todo;
    Head h;
    if (!read_head(h)) return false;
    switch (h.enc) {
      case Enc::Str:
      case Enc::Bin:
      case Enc::Ext: {
        const std::uint8_t* ignored = nullptr;
        if (!take(h.n, ignored)) return false;
        break;
      }
      case Enc::Array:
      case Enc::Map: {
        // A map's count is at most 2^32 - 1, so doubling it cannot overflow.
        const std::uint64_t elements = h.enc == Enc::Map ? 2 * h.n : h.n;
        if (elements == 0) break;
        // Counts the containers around the value, those open here and the new one. The check also
        // keeps `open` inside `outer_todo`, so it must come before the store below. Empty
        // containers never get here, as they open no level.
        if (depth + open + 1 > kMaxDepth) {
          return fail(fmt::format("MessagePack nesting deeper than {} levels", kMaxDepth));
        }
        outer_todo[static_cast<std::size_t>(open++)] = todo;
        todo = elements;
        break;
      }
      default: break;
    }
  }
}

// Reads a map key as text or as a number. The text is not checked for UTF-8, since it is only
// compared with known names, and a key that matches none has its value skipped.
bool Decoder::read_key(Key& key) {
  Head h;
  if (!read_head(h)) return false;
  switch (h.enc) {
    case Enc::Str:
    case Enc::Bin: {
      const std::uint8_t* data = nullptr;
      if (!take(h.n, data)) return false;
      key.is_number = false;
      key.name = std::string_view(reinterpret_cast<const char*>(data), h.n);
      return true;
    }
    // Just these three integer encodings are keys. A uint 16 or a signed integer is refused even
    // when its value would fit, and the error text lists the accepted forms.
    case Enc::PosFixint:
    case Enc::Uint8:
    case Enc::Uint64:
      key.is_number = true;
      key.number = h.n;
      return true;
    default:
      return fail(fmt::format(
          "invalid key: {}, expected a field name or a field number (positive fixint, uint 8 "
          "or uint 64)",
          enc_name(h.enc)));
  }
}

// The field a key selects, or -1 for a key the kind does not know.
template <class M>
int Decoder::field_index(const Key& key) const {
  constexpr auto& names = Fields<M>::names;
  if (key.is_number) {
    // The comparison is made in 64 bits before the cast, so a huge number such as 2^32 counts as
    // unknown and does not wrap round to field 0.
    return key.number < names.size() ? static_cast<int>(key.number) : -1;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key.name) return static_cast<int>(i);
  }
  return -1;
}

// Any integer encoding will do as long as the value is not negative: an int 8 holding 5 is
// accepted, one holding -5 is not. `out` is written only on success, as in the other number
// readers.
bool Decoder::read_u64(std::uint64_t& out) {
  Head h;
  if (!read_head(h)) return false;
  if (!is_integer(h.enc)) return invalid_type(h, "u64");
  if (h.negative) return invalid_value(h, "u64");
  out = h.n;
  return true;
}

bool Decoder::read_i32(std::int32_t& out) {
  Head h;
  if (!read_head(h)) return false;
  if (!is_integer(h.enc)) return invalid_type(h, "i32");
  // The range is judged by value, not by encoded width: an int 64 of -5 passes, while a uint 32 of
  // 2147483648 is one too large.
  if (h.negative ? h.neg < INT32_MIN : h.n > INT32_MAX) return invalid_value(h, "i32");
  out = h.negative ? static_cast<std::int32_t>(h.neg) : static_cast<std::int32_t>(h.n);
  return true;
}

bool Decoder::read_i64(std::int64_t& out) {
  Head h;
  if (!read_head(h)) return false;
  if (!is_integer(h.enc)) return invalid_type(h, "i64");
  // Only the non-negative side needs a check, because `neg` already is an int64.
  if (!h.negative && h.n > static_cast<std::uint64_t>(INT64_MAX)) return invalid_value(h, "i64");
  out = h.negative ? h.neg : static_cast<std::int64_t>(h.n);
  return true;
}

// Integers are accepted too, so a price sent as 100 becomes 100.0. Magnitudes above 2^53 may be
// rounded by the conversion.
bool Decoder::read_f64(double& out) {
  Head h;
  if (!read_head(h)) return false;
  if (h.enc == Enc::Float32 || h.enc == Enc::Float64) {
    out = h.f;
  } else if (is_integer(h.enc)) {
    out = h.negative ? static_cast<double>(h.neg) : static_cast<double>(h.n);
  } else {
    return invalid_type(h, "f64");
  }
  return true;
}

// Takes both str and bin, and copies the bytes out so that the result does not depend on the
// payload. The UTF-8 check comes before the copy, so `out` is untouched when it fails.
bool Decoder::read_text(std::string& out) {
  Head h;
  if (!read_head(h)) return false;
  if (h.enc != Enc::Str && h.enc != Enc::Bin) return invalid_type(h, "a string");
  const std::uint8_t* data = nullptr;
  if (!take(h.n, data)) return false;
  if (!valid_utf8(data, h.n)) {
    return fail(fmt::format("invalid value: {} that is not valid UTF-8, expected a string",
                            enc_name(h.enc)));
  }
  out.assign(reinterpret_cast<const char*>(data), h.n);
  return true;
}

bool Decoder::read_entries(std::vector<SnapshotEntry>& out) {
  Head h;
  if (!read_head(h)) return false;
  if (h.enc != Enc::Array) return invalid_type(h, "a sequence of snapshot entries");
  // A well-formed entry takes at least five bytes, so a count beyond that is a lie that must
  // not turn into a large allocation; the vector still grows if the entries really are there.
  out.reserve(std::min<std::uint64_t>(h.n, left() / 5));
  for (std::uint64_t i = 0; i < h.n; ++i) {
    // Decodes straight into the new element. After a failure the vector may end with a half-filled
    // entry, which goes no further because the whole envelope is given up.
    if (!read_entry(out.emplace_back())) return false;
  }
  return true;
}

bool Decoder::read_entry(SnapshotEntry& entry) {
  Head h;
  if (!read_head(h)) return false;
  // An entry map is the third container: envelope, snapshot array, entry.
  if (h.enc == Enc::Map) return read_map_fields(entry, h.n, false, 3);
  if (h.enc != Enc::Array) return invalid_type(h, "a snapshot entry (map or array)");
  if (h.n < 4 || h.n > 5) {
    return fail(fmt::format("invalid length {}, expected a snapshot entry of 4 or 5 elements", h.n));
  }
  // In array form the position of an element is its field number, so no key is read and no field
  // can be repeated.
  for (int i = 0; i < static_cast<int>(h.n); ++i) {
    if (!read_field(entry, i)) return false;
  }
  return true;
}

// Accepts the tag as text or as a number, with the same three integer encodings as a map key.
// Unlike an unknown field, an unknown tag is an error, as it leaves no kind to decode into.
bool Decoder::read_tag(std::size_t& kind) {
  Head h;
  if (!read_head(h)) return false;
  switch (h.enc) {
    case Enc::Str:
    case Enc::Bin: {
      const std::uint8_t* data = nullptr;
      if (!take(h.n, data)) return false;
      const std::string_view text(reinterpret_cast<const char*>(data), h.n);
      for (std::size_t i = 0; i < kTags.size(); ++i) {
        if (kTags[i] == text) {
          kind = i;
          return true;
        }
      }
      return fail(fmt::format(
          "unknown variant `{}`, expected one of `depth`, `trade`, `rt_volume`, "
          "`contract_info`, `snapshot`, `depth_status`",
          printable(text)));
    }
    case Enc::PosFixint:
    case Enc::Uint8:
    case Enc::Uint64:
      if (h.n >= kTags.size()) return invalid_value(h, "variant index 0 <= i < 6");
      kind = h.n;
      return true;
    default: return invalid_type(h, "a message type (tag text or variant index)");
  }
}

// Reads `count` entries of a map into `m`. At the envelope level the map also holds `seq` and
// the tag, which were decoded by the first pass and are stepped over here.
template <class M>
bool Decoder::read_map_fields(M& m, std::uint64_t count, bool envelope_level, int depth) {
  // One bit per field, in the order of `names`. It detects both repeated fields and required ones
  // that never came.
  std::uint32_t seen = 0;
  for (std::uint64_t e = 0; e < count; ++e) {
    Key key;
    if (!read_key(key)) return false;
    // The names are tested only at the envelope level. In a snapshot entry `seq` or `type` is an
    // unknown key like any other, and a numeric key at the envelope level refers to a field of the
    // kind, never to these two.
    if (envelope_level && !key.is_number && (key.name == "seq" || key.name == "type")) {
      if (!skip_value(depth)) return false;
      continue;
    }
    const int i = field_index<M>(key);
    if (i < 0) {
      if (!skip_value(depth)) return false;
      continue;
    }
    const std::uint32_t bit = 1U << i;
    // The same field may arrive once by name and once by number; both give the same bit, so that
    // counts as a duplicate too.
    if (seen & bit) return duplicate(Fields<M>::names[static_cast<std::size_t>(i)]);
    seen |= bit;
    if (!read_field(m, i)) return false;
  }
  // The lowest missing bit picks the field to report. A trade with only `symbol` and `price` has
  // seen 0b00101; against 0b01111 that leaves 0b01010, whose lowest bit is 1, so the error names
  // `time`.
  const std::uint32_t absent = Fields<M>::required & ~seen;
  if (absent != 0) {
    return missing(Fields<M>::names[static_cast<std::size_t>(std::countr_zero(absent))]);
  }
  return true;
}

// In these overloads the case numbers follow `Fields<M>::names`, and the default branch stands for
// the last field. A field added to the table needs its own case here, or it would be read as that
// last one.
bool Decoder::read_field(L2Depth& m, int i) {
  switch (i) {
    case 0: return read_text(m.symbol);
    case 1: return read_i32(m.position);
    case 2: return read_i32(m.operation);
    case 3: return read_text(m.side);
    case 4: return read_f64(m.price);
    case 5: return read_i64(m.size);
    default: return read_text(m.exchange);
  }
}

bool Decoder::read_field(L2Trade& m, int i) {
  switch (i) {
    case 0: return read_text(m.symbol);
    case 1: return read_text(m.time);
    case 2: return read_f64(m.price);
    case 3: return read_i64(m.size);
    default: return read_text(m.exchange);
  }
}

bool Decoder::read_field(L2RtVolume& m, int i) {
  switch (i) {
    case 0: return read_text(m.symbol);
    case 1: return read_f64(m.total_volume);
    default: return read_f64(m.vwap);
  }
}

bool Decoder::read_field(L2ContractInfo& m, int i) {
  switch (i) {
    case 0: return read_text(m.symbol);
    case 1: return read_text(m.long_name);
    case 2: return read_text(m.industry);
    default: return read_text(m.category);
  }
}

bool Decoder::read_field(L2Snapshot& m, int i) {
  switch (i) {
    case 0: return read_text(m.symbol);
    case 1: return read_entries(m.bids);
    default: return read_entries(m.asks);
  }
}

bool Decoder::read_field(L2DepthStatus& m, int i) {
  if (i == 0) return read_text(m.symbol);
  return read_text(m.message);
}

bool Decoder::read_field(SnapshotEntry& m, int i) {
  switch (i) {
    case 0: return read_i32(m.position);
    case 1: return read_text(m.side);
    case 2: return read_f64(m.price);
    case 3: return read_i64(m.size);
    default: return read_text(m.exchange);
  }
}

// Two passes over the envelope map. The first decodes `seq`, finds the tag and checks that
// every other value is well formed; the tag may come after the fields it governs, so the
// second pass, from the remembered start of the entries, decodes the fields once the kind is
// known. Walking the entries twice costs less than storing them: skipping a value is cheap.
bool Decoder::envelope(L2Envelope& env) {
  Head h;
  if (!read_head(h)) return false;
  if (h.enc != Enc::Map) return invalid_type(h, "a map");
  const std::uint64_t count = h.n;
  // The cursor now stands at the first key; both passes begin here and use the same `count`.
  const std::uint8_t* const entries = p_;

  bool have_seq = false;
  int tags = 0;
  const std::uint8_t* tag_value = nullptr;
  for (std::uint64_t e = 0; e < count; ++e) {
    Key key;
    if (!read_key(key)) return false;
    if (!key.is_number && key.name == "seq") {
      if (have_seq) return duplicate("seq");
      have_seq = true;
      if (!read_u64(env.seq)) return false;
      continue;
    }
    // Remembers where the first tag's value begins, then lets the skip below step over it. Its
    // content is judged only after the walk, so a malformed or truncated entry is reported ahead
    // of an unknown tag.
    if (!key.is_number && key.name == "type" && tags++ == 0) tag_value = p_;
    if (!skip_value(1)) return false;
  }
  // These checks run before `tag_value` is used; past them there is exactly one tag, so the
  // pointer is set.
  if (!have_seq) return missing("seq");
  if (tags == 0) return missing("type");
  if (tags > 1) return duplicate("type");

  p_ = tag_value;
  std::size_t kind = 0;
  if (!read_tag(kind)) return false;

  p_ = entries;
  switch (kind) {
    // `emplace` puts a fresh message of the chosen kind into the variant and returns a reference
    // to it, so the fields are decoded in place. The final 1 is the envelope map itself, the only
    // container around these values.
    case 0: return read_map_fields(env.message.emplace<L2Depth>(), count, true, 1);
    case 1: return read_map_fields(env.message.emplace<L2Trade>(), count, true, 1);
    case 2: return read_map_fields(env.message.emplace<L2RtVolume>(), count, true, 1);
    case 3: return read_map_fields(env.message.emplace<L2ContractInfo>(), count, true, 1);
    case 4: return read_map_fields(env.message.emplace<L2Snapshot>(), count, true, 1);
    default: return read_map_fields(env.message.emplace<L2DepthStatus>(), count, true, 1);
  }
}

}  // namespace

// The result owns its texts, so the payload may go once this returns. A failure returns only the
// error text, and the partly filled envelope is dropped.
tl::expected<L2Envelope, std::string> decode_l2_envelope(std::span<const std::uint8_t> payload) {
  Decoder decoder(payload);
  L2Envelope env;
  if (!decoder.envelope(env)) return tl::unexpected(std::move(decoder.error));
  return env;
}

// Warns when numbers were skipped and always takes `seq` as the new `last`. A `last` of 0 means
// there is nothing to compare with yet, so the first message never warns. A repeated or lower
// number gives no warning either, and counting goes on from it.
void track_sequence(std::uint64_t seq, std::uint64_t& last, SequenceSource source) {
  // The addition wraps on purpose: after 2^64 - 1 the next expected number is 0.
  if (last != 0 && seq > last + 1) {
    // The received number itself is not counted as missed: after 7, getting 10 gives 10 - 7 - 1 =
    // 2, for 8 and 9.
    const std::uint64_t missed = seq - last - 1;
    if (source == SequenceSource::WebSocket) {
      logging::warn("quillmere::ws_client", "L2 seq gap: {} messages missed (last={}, got={})",
                    missed, last, seq);
    } else {
      logging::warn("quillmere::quic_client",
                    "L2 QUIC seq gap: {} messages missed (last={}, got={})", missed, last, seq);
    }
  }
  last = seq;
}

}  // namespace quillmere

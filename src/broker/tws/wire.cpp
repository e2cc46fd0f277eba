/*
 * Encodes and decodes length-prefixed messages whose fields end in a NUL. Outgoing values all pass
 * through FieldWriter::text(), and frame() puts the length before the finished payload. Incoming
 * bytes go into FrameDecoder::feed(), and next() is then called until it yields nothing or an
 * error; each payload goes to a FieldReader, whose typed getters all take their field from raw().
 * Both FrameDecoder and FieldReader remember their first failure: the decoder stops for good,
 * while the reader keeps going and leaves ok() to be checked afterwards.
 */
#include "broker/tws/wire.hpp"

#include <fmt/format.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace quillmere::tws {

namespace {

void append_length(std::string& out, std::size_t length) {
  out.push_back(static_cast<char>((length >> 24) & 0xFF));
  out.push_back(static_cast<char>((length >> 16) & 0xFF));
  out.push_back(static_cast<char>((length >> 8) & 0xFF));
  out.push_back(static_cast<char>(length & 0xFF));
}

std::uint32_t read_length(const char* p) {
  // Plain char may be signed, and a byte such as 0xFF would then sign-extend and spill ones into
  // the higher bytes of the length.
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) |
         std::uint32_t{u[3]};
}

// Picks the shortest UTF-8 form by range. U+20AC falls in the three-byte branch and becomes E2 82
// AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The code unit of a complete "\uXXXX" at the start of `s`, if there is one.
std::optional<std::uint32_t> escape_at(std::string_view s) {
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return std::nullopt;
  std::uint32_t unit = 0;
  for (std::size_t i = 2; i < 6; ++i) {
    const char c = s[i];
    unit <<= 4;
    if (c >= '0' && c <= '9') {
      unit |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      unit |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      unit |= static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return unit;
}

bool is_high_surrogate(std::uint32_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low_surrogate(std::uint32_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

}  // namespace

std::string frame(std::string_view payload) {
  std::string out;
  out.reserve(4 + payload.size());
  append_length(out, payload.size());
  out.append(payload);
  return out;
}

std::string client_hello() {
  // The NUL is pushed separately because it belongs to the bytes sent. With the nine characters of
  // the version range the hello is 4 + 4 + 9 = 17 bytes.
  std::string out("API", 3);
  out.push_back('\0');
  out += frame(kAnnouncedVersions);
  return out;
}

// An empty value still writes its NUL, so later fields keep their positions. The value itself must
// hold no NUL, or the receiver would count two fields.
FieldWriter& FieldWriter::text(std::string_view value) {
  payload_.append(value);
  payload_.push_back('\0');
  return *this;
}

FieldWriter& FieldWriter::integer(std::int64_t value) {
  return text(fmt::format("{}", value));
}

FieldWriter& FieldWriter::decimal(double value) {
  // DBL_MAX is finite, so without this test it would be printed as 1.797693135e+308.
  if (value == DBL_MAX) return text("");
  if (std::isinf(value)) return text(value > 0 ? "Infinity" : "-Infinity");
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, "%.10g", value);
  return text(std::string_view(buffer, n > 0 ? static_cast<std::size_t>(n) : 0));
}

FieldWriter& FieldWriter::boolean(bool value) {
  return text(value ? "1" : "0");
}

void FrameDecoder::feed(std::string_view bytes) {
  if (!error_.empty()) return;
  // Handed-out frames are dropped here and not in next(), because this moves the bytes that
  // earlier payload views point to.
  if (consumed_ > 0) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
  buffer_.append(bytes);
}

tl::expected<std::optional<std::string_view>, std::string> FrameDecoder::next() {
  if (!error_.empty()) return tl::unexpected(error_);
  const std::size_t available = buffer_.size() - consumed_;
  if (available < 4) return std::nullopt;
  const std::uint32_t length = read_length(buffer_.data() + consumed_);
  if (length > kMaxFrameLength) {
    error_ = fmt::format("frame length {} exceeds the limit of {} bytes", length, kMaxFrameLength);
    buffer_.clear();
    consumed_ = 0;
    return tl::unexpected(error_);
  }
  // The subtraction cannot wrap, as at least 4 bytes are present. A length of 9 waits until 13
  // bytes are available; until then nothing is consumed and the prefix is read again on the next
  // call.
  if (available - 4 < length) return std::nullopt;
  std::string_view payload(buffer_.data() + consumed_ + 4, length);
  consumed_ += 4 + std::size_t{length};
  return payload;
}

bool is_unset_size(double size) {
  // As a double, 9223372036854775807 rounds to 2^63, and the same text parsed by size() rounds
  // alike, so exact comparison works.
  return std::isnan(size) || size == 2147483647.0 || size == 9223372036854775807.0 ||
         size == DBL_MAX;
}

std::string_view FieldReader::raw() {
  // Counts reads past the end too, so index_ - 1 in fail() is the zero-based position of the field
  // just read.
  ++index_;
  if (rest_.empty()) return {};
  const auto end = rest_.find('\0');
  if (end == std::string_view::npos) {
    // The last field of a payload that lacks its final NUL.
    auto field = rest_;
    rest_ = {};
    return field;
  }
  auto field = rest_.substr(0, end);
  rest_.remove_prefix(end + 1);
  return field;
}

void FieldReader::skip(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) raw();
}

void FieldReader::fail(std::string_view what, std::string_view field) {
  if (!failure_.empty()) return;
  failure_ = fmt::format("field {} is not {}: \"{}\"", index_ - 1, what, field);
}

std::int64_t FieldReader::int64() {
  auto field = raw();
  if (field.empty()) return 0;
  auto digits = field;
  // std::from_chars takes a leading minus but not a plus.
  if (digits.front() == '+') digits.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The end check refuses trailing characters: "12x" parses as 12 but stops short.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    fail("an integer", field);
    return 0;
  }
  return value;
}

int FieldReader::int32() {
  // fail() writes only into an empty failure_, so a changed size means this very field failed; an
  // earlier failure does not stop later fields from being read.
  const auto before = failure_.size();
  const auto value = int64();
  if (failure_.size() != before) return 0;
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
    fail("a 32-bit integer", fmt::format("{}", value));
    return 0;
  }
  return static_cast<int>(value);
}

double FieldReader::real() {
  auto field = raw();
  if (field.empty()) return 0.0;
  auto digits = field;
  if (digits.front() == '+') digits.remove_prefix(1);
  double value = 0.0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    fail("a number", field);
    return 0.0;
  }
  return value;
}

double FieldReader::size() {
  auto field = raw();
  // NaN keeps "no size" apart from a real size of 0, so callers must test with std::isnan or
  // is_unset_size(), not with ==.
  if (field.empty()) return std::numeric_limits<double>::quiet_NaN();
  auto digits = field;
  if (digits.front() == '+') digits.remove_prefix(1);
  double value = 0.0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    fail("a size", field);
    return 0.0;
  }
  if (is_unset_size(value)) return std::numeric_limits<double>::quiet_NaN();
  return value;
}

bool FieldReader::boolean() {
  return int64() > 0;
}

std::string FieldReader::string() {
  return std::string(raw());
}

std::string FieldReader::text() {
  return unescape_text(raw());
}

std::string unescape_text(std::string_view text) {
  if (text.find("\\u") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto unit = escape_at(text.substr(i));
    if (!unit) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    i += 6;
    std::uint32_t cp = *unit;
    if (is_high_surrogate(cp)) {
      const auto low = escape_at(text.substr(i));
      if (low && is_low_surrogate(*low)) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
        i += 6;
      } else {
        cp = 0xFFFD;
      }
    } else if (is_low_surrogate(cp)) {
      cp = 0xFFFD;
    }
    append_utf8(out, cp);
  }
  return out;
}

}  // namespace quillmere::tws

#include "core/text.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace quillmere {

std::string to_upper(std::string_view utf8) {
  auto text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  text.toUpper(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string_view trim(std::string_view s) {
  // Walk code points from the front, then from the back; ASCII is the common case.
  auto is_space_at = [&](std::size_t pos, std::size_t& len) {
    UChar32 c = 0;
    int32_t i = static_cast<int32_t>(pos);
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
    len = static_cast<std::size_t>(i) - pos;
    return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
  };
  std::size_t start = 0;
  std::size_t len = 0;
  while (start < s.size() && is_space_at(start, len)) start += len;
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the previous code point.
    std::size_t p = end - 1;
    while (p > start && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
    if (!is_space_at(p, len) || p + len != end) break;
    end = p;
  }
  return s.substr(start, end - start);
}

}  // namespace quillmere

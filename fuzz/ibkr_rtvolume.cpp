// Feeds arbitrary text to the RT Volume reader and checks every VWAP it accepts against the C
// library's own reading of the same field: whatever we accept must be a number strtod reads
// completely, with the same value; and a plain decimal strtod reads completely must not be
// refused.
#include <clocale>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "broker/ibkr_convert.hpp"

namespace {

// The fifth ';'-separated field, found the plain way; nothing when there are fewer than five.
bool fifth_field(std::string_view text, std::string& out) {
  std::size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    const auto at = text.find(';', start);
    if (at == std::string_view::npos) return false;
    start = at + 1;
  }
  const auto end = text.find(';', start);
  out = std::string(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
  return true;
}

// Only digits, one sign in front, a point and an exponent: the form both readers must agree on.
bool plain_decimal(const std::string& field) {
  for (const char c : field) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' ||
          c == 'e' || c == 'E')) {
      return false;
    }
  }
  return !field.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto vwap = quillmere::ibkr::parse_rtvolume_vwap(text);
  std::string field;
  if (!fifth_field(text, field)) {
    if (vwap) std::abort();
    return 0;
  }
  // Embedded NULs end the C string early; such a field is never a number for us.
  if (std::memchr(field.data(), '\0', field.size()) != nullptr) {
    if (vwap) std::abort();
    return 0;
  }
  char* end = nullptr;
  const double reference = std::strtod(field.c_str(), &end);
  const bool read_whole = !field.empty() && end == field.c_str() + field.size() &&
                          !std::isspace(static_cast<unsigned char>(field[0]));
  if (vwap) {
    if (!read_whole) std::abort();
    if (std::isnan(*vwap) != std::isnan(reference)) std::abort();
    if (!std::isnan(*vwap) && *vwap != reference) std::abort();
  } else if (read_whole && plain_decimal(field)) {
    std::abort();
  }
  return 0;
}

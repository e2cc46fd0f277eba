// Feeds arbitrary text to the saved-settings reader. Beyond "no crash", whatever it accepts is
// written back and read again to the same values, so a saved file always loads as it was saved.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quillmere::SavedSettings;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = SavedSettings::from_json(text);
  if (!read) return 0;
  const auto again = SavedSettings::from_json(SavedSettings::to_json(*read));
  if (!again || !(*again == *read)) __builtin_trap();
  return 0;
}

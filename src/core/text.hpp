// Text helpers shared by the entry point and the terminal interface.
#pragma once

#include <string>
#include <string_view>

namespace quillmere {

// Full Unicode upper-casing (root locale): "straße" becomes "STRASSE". Invalid UTF-8 is
// replaced by U+FFFD rather than passed through.
std::string to_upper(std::string_view utf8);

// Without leading and trailing white space (Unicode White_Space, as in other languages' trim).
std::string_view trim(std::string_view utf8);

}  // namespace quillmere

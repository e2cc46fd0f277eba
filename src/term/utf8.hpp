// Walking UTF-8 text one code point at a time, for drawing and for the input decoder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmere::term {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// The code point at `pos`, advancing `pos` past it. A malformed or truncated sequence yields
// U+FFFD and advances by one byte, so every byte is consumed exactly once.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Writes the UTF-8 form of `c` (at most four bytes) to `out` and returns its length; U+FFFD
// stands in for surrogates and values beyond U+10FFFF.
std::size_t encode_utf8(char32_t c, char* out);

// Appends the UTF-8 form of `c` (U+FFFD for surrogates and values beyond U+10FFFF).
void append_utf8(std::string& out, char32_t c);

// Number of code points, counting each malformed byte as one.
std::size_t code_point_count(std::string_view text);

// C0 and C1 control characters: they would reach the terminal as commands.
bool is_control(char32_t c);

// Columns a terminal advances for `c`: 2 for East Asian wide characters and emoji, 0 for
// combining marks and other code points drawn over the one before, 1 otherwise. Control
// characters count 0: they take no cell.
int char_width(char32_t c);

// Columns of `text` on a terminal: the sum of its code points' widths.
std::size_t text_width(std::string_view text);

// Bytes taken by the last code point of `text` (0 when empty): what Backspace removes.
std::size_t last_code_point_size(std::string_view text);

}  // namespace quillmere::term

// Helpers for tests that draw into a cell buffer and compare it row by row.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "term/buffer.hpp"

namespace quillmere::testing {

// Each row of the buffer as text.
std::vector<std::string> rows(const term::Buffer& buf);

// Compares the rows from `first_row` on with `expected`, naming every row that differs.
::testing::AssertionResult rows_equal(const term::Buffer& buf, int first_row,
                                      const std::vector<std::string>& expected);

// The styles of the cells of row `y` from column `x` on, one per code point of `text`, after
// checking that the cells hold `text`; the first mismatch is reported with its column.
::testing::AssertionResult styled_text_at(const term::Buffer& buf, int x, int y,
                                          std::string_view text, term::Style style);

// The text of row `y` with trailing blanks removed.
std::string trimmed_row(const term::Buffer& buf, int y);

}  // namespace quillmere::testing

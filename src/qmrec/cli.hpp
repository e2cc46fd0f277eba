// The `qmrec` program: its command line and what each command does with its file.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qmrec/exports.hpp"

namespace quillmere::qmrec {

enum class Command { Info, Book, Trades, Events };

struct Options {
  Command command = Command::Info;
  std::string file;
  std::optional<std::string> output;  // standard output when absent
  bool csv = true;                    // the only format so far
  BookOptions book;                   // the book's; its window serves every table
};

// Text to print and the status to exit with: help on standard output with 0, an error and the
// usage on standard error with 2.
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

std::variant<Options, ParseExit> parse_args(const std::vector<std::string>& argv);

// The whole program: 0 when the table or summary was written (a cut-off file warns on standard
// error), 1 when the file cannot be read or the output written, 2 for a bad command line.
int qmrec_main(int argc, char** argv);

}  // namespace quillmere::qmrec

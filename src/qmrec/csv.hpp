// Rows of comma-separated values (RFC 4180 quoting: a field holding a comma, a quote or a line
// break is put in quotes, its quotes doubled; rows end with a line feed), gathered in memory and
// handed to a sink in large pieces.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string_view>
#include <system_error>

#include "qmrec/times.hpp"

namespace quillmere::qmrec {

class CsvWriter {
 public:
  // Takes the bytes; an error stops the writing, and every later call reports it.
  using Sink = std::function<std::error_code(std::string_view)>;

  explicit CsvWriter(Sink sink) : sink_(std::move(sink)) {}

  void text(std::string_view value);
  void integer(std::int64_t value);
  // The shortest text that reads back as the same double.
  void number(double value);
  // Twelve significant digits: more than any price or ratio means, and free of the binary noise
  // a computed value carries (304.94 - 304.91 is 0.029999999999972715 in doubles).
  void computed(double value);
  void time(std::int64_t time_ns);
  void empty() { separate(); }
  // Ends the row; hands the gathered bytes on once there are enough of them.
  std::error_code end_row();
  // Hands on everything gathered.
  std::error_code finish();

 private:
  void separate() {
    if (!row_start_) buffer_.push_back(',');
    row_start_ = false;
  }

  Sink sink_;
  fmt::memory_buffer buffer_;
  IsoTimeFormatter times_;
  bool row_start_ = true;
  std::error_code failed_;
};

// A sink for a file descriptor: write(2) until everything is taken.
CsvWriter::Sink fd_sink(int fd);

}  // namespace quillmere::qmrec

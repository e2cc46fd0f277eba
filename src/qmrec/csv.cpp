/*
 * Cells are appended to one memory buffer, each through separate(), which puts a comma before it
 * unless it opens the row. end_row() hands the buffer to the sink once it holds 64 KiB, so a
 * caller must end with finish() or the last rows stay in memory.
 */
#include "qmrec/csv.hpp"

#include <fmt/compile.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

namespace quillmere::qmrec {

namespace {

// Enough rows that the sink is called rarely, small enough to stay in cache.
constexpr std::size_t kFlushSize = 64 * 1024;

}  // namespace

void CsvWriter::text(std::string_view value) {
  separate();
  if (value.find_first_of(",\"\r\n") == std::string_view::npos) {
    buffer_.append(value);
    return;
  }
  // The value a"b comes out as "a""b".
  buffer_.push_back('"');
  for (const char c : value) {
    if (c == '"') buffer_.push_back('"');
    buffer_.push_back(c);
  }
  buffer_.push_back('"');
}

// Formats are compiled: an events table formats several numbers a row, millions of rows.
void CsvWriter::integer(std::int64_t value) {
  separate();
  const fmt::format_int text(value);
  buffer_.append(text.data(), text.data() + text.size());
}

void CsvWriter::number(double value) {
  separate();
  fmt::format_to(std::back_inserter(buffer_), FMT_COMPILE("{}"), value);
}

void CsvWriter::computed(double value) {
  separate();
  fmt::format_to(std::back_inserter(buffer_), "{:.12g}", value);
}

void CsvWriter::time(std::int64_t time_ns) {
  separate();
  const std::size_t at = buffer_.size();
  // The room is made first and the formatter fills it in place, without a temporary string.
  buffer_.resize(at + IsoTimeFormatter::kSize);
  times_.write(time_ns, buffer_.data() + at);
}

std::error_code CsvWriter::end_row() {
  buffer_.push_back('\n');
  row_start_ = true;
  if (buffer_.size() >= kFlushSize) return finish();
  return failed_;
}

std::error_code CsvWriter::finish() {
  if (failed_) return failed_;
  if (buffer_.size() > 0) failed_ = sink_(std::string_view(buffer_.data(), buffer_.size()));
  // Emptied after a failure as well, so no bytes are offered to the sink twice.
  buffer_.clear();
  return failed_;
}

CsvWriter::Sink fd_sink(int fd) {
  return [fd](std::string_view bytes) -> std::error_code {
    while (!bytes.empty()) {
      // write() may take only part of the bytes; the loop goes on with the rest. An interrupted
      // call took nothing and is repeated.
      const auto n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return {errno, std::generic_category()};
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  };
}

}  // namespace quillmere::qmrec

// Feeds arbitrary bytes to the recording reader as if they were a file. Beyond "no crash, no
// read outside its buffers, memory bounded", it holds the reader to its contract: a refusal
// names the file, and every frame comes out with a payload within the size cap. Then the same
// bytes go through the exporter's summary and tables, which turn the frames' times and the
// envelopes' texts into CSV: every row must have the header's number of fields, however the
// texts are quoted.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "qmrec/exports.hpp"
#include "record/format.hpp"

namespace {

using quillmere::record::Reader;

tl::expected<Reader, quillmere::record::OpenError> open(const std::uint8_t* data,
                                                        std::size_t size) {
  return Reader::open(
      [data, size, pos = std::size_t{0}](std::uint8_t* out,
                                         std::size_t room) mutable -> std::ptrdiff_t {
        // Odd read sizes so that frames straddle every boundary.
        const std::size_t n = std::min({room, size - pos, std::size_t{1 + pos % 97}});
        std::memcpy(out, data + pos, n);
        pos += n;
        return static_cast<std::ptrdiff_t>(n);
      },
      "fuzz.qmrec");
}

// Fields per row of RFC 4180 text, the same for every row, or a trap.
struct FieldCheck {
  std::size_t expected = 0;
  std::size_t fields = 1;
  bool quoted = false;
  bool header = true;

  void take(std::string_view bytes) {
    for (const char c : bytes) {
      if (c == '"') {
        quoted = !quoted;  // a doubled quote toggles twice
      } else if (c == ',' && !quoted) {
        ++fields;
      } else if (c == '\n' && !quoted) {
        if (header) expected = fields;
        if (fields != expected) __builtin_trap();
        header = false;
        fields = 1;
      }
    }
  }
};

template <class Export>
void check_table(const std::uint8_t* data, std::size_t size, Export&& run) {
  auto reader = open(data, size);
  if (!reader) return;
  FieldCheck check;
  quillmere::qmrec::CsvWriter out([&](std::string_view bytes) {
    check.take(bytes);
    return std::error_code{};
  });
  static_cast<void>(run(*reader, out));
  if (check.quoted || check.header || check.fields != 1) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reader = open(data, size);
  if (!reader) {
    if (reader.error().message.rfind("fuzz.qmrec: ", 0) != 0) __builtin_trap();
    return 0;
  }
  while (auto frame = reader->next()) {
    if (frame->payload.size() > quillmere::record::kMaxPayload) __builtin_trap();
    if (frame->kind == quillmere::record::FrameKind::Gap) {
      static_cast<void>(quillmere::record::decode_gap(frame->payload));
    }
  }
  static_cast<void>(reader->truncated());

  namespace qmrec = quillmere::qmrec;
  if (auto again = open(data, size)) {
    static_cast<void>(qmrec::summary_text(qmrec::summarize(*again)));
  }
  check_table(data, size,
              [](Reader& r, qmrec::CsvWriter& out) { return qmrec::export_events(r, {}, out); });
  check_table(data, size,
              [](Reader& r, qmrec::CsvWriter& out) { return qmrec::export_trades(r, {}, out); });
  // Rows about twelve days apart, so that frame times spread over the whole 64-bit range still
  // make a bounded number of rows.
  check_table(data, size, [](Reader& r, qmrec::CsvWriter& out) {
    return qmrec::export_book(r, {.every_ns = 1'000'000'000'000'000, .levels = 3, .window = {}},
                              out);
  });
  return 0;
}

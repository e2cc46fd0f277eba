/*
 * Turns a command line into one run over a recording. parse_args() has CLI11 check the option
 * values, then returns either filled Options or the text and status to exit with; qmrec_main()
 * opens the recording, then the output, and passes both to the code for the chosen command. Values
 * are checked by the same parsers that later convert them, so the second pass dereferences the
 * results without a test. The order of opening matters: an unreadable recording must fail before
 * an existing output file is truncated.
 */
#include "qmrec/cli.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace quillmere::qmrec {

namespace {

// Bounds the width of a book row: a level takes four columns, so 1000 levels with the time and the
// four derived values make 4005.
constexpr std::size_t kMaxLevels = 1000;
constexpr std::string_view kUsage = "Usage: qmrec [OPTIONS] COMMAND FILE [OPTIONS]";

// A value may not be an option: `-o --csv` is a missing file name, not the file "--csv".
std::string option_as_value(const std::string& value) {
  // With position 0, rfind() can match only at the start, so `a--b` passes. An empty result tells
  // CLI11 that the value is accepted.
  if (value.rfind("--", 0) != 0) return {};
  return "Value " + value + " looks like an option, not a value";
}

const CLI::Validator kNotAnOption([](std::string& value) { return option_as_value(value); }, "");

// Wraps a parser whose error is a string. The parsed value is dropped, since this validator only
// accepts or refuses; parse_args() parses the text again later. The option test runs first, so
// `--from --csv` is reported as an option in the wrong place and not as a malformed time.
template <class Parse>
CLI::Validator checked_by(Parse parse) {
  return CLI::Validator(
      [parse](std::string& value) -> std::string {
        if (auto error = option_as_value(value); !error.empty()) return error;
        if (auto parsed = parse(value); !parsed) return parsed.error();
        return {};
      },
      "");
}

tl::expected<std::size_t, std::string> parse_levels(std::string_view text) {
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars() stops at the first character it cannot use, so `end` must reach the end of the
  // text: `10x` is refused although 10 was read. A sign or a leading space fails at once, and a
  // number too large for size_t sets `ec`.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n == 0 ||
      n > kMaxLevels) {
    return tl::unexpected(fmt::format("{} is not a number of levels (1 to {})", text, kMaxLevels));
  }
  return n;
}

// The options every table takes.
void add_output(CLI::App& sub, Options& options) {
  // Every command binds the same fields of Options, which works because exactly one command may be
  // given. `csv` is true from the start, so giving --csv changes nothing.
  sub.add_option("FILE", options.file, "The recording (.qmrec)")->required()->type_name("");
  sub.add_option("-o,--output", options.output, "Write to FILE instead of standard output")
      ->type_name("FILE")
      ->check(kNotAnOption);
  sub.add_flag("--csv", options.csv, "Comma-separated values (the default and only format)");
}

// The bounds stay text here and become time bounds after parsing; a `+DUR` bound turns into a time
// only in the exporters, which know the recording's start.
void add_window(CLI::App& sub, std::string& from, std::string& to) {
  sub.add_option("--from", from,
                 "First recorded time: ISO 8601 UTC (2026-12-17T14:03:05Z) or +DUR from the start")
      ->type_name("T")
      ->check(checked_by(parse_time_bound));
  sub.add_option("--to", to, "Last recorded time, as --from")
      ->type_name("T")
      ->check(checked_by(parse_time_bound));
}

std::string version_text() {
  // The two literals are joined at compile time, so QUILLMERE_VERSION must expand to a string
  // literal.
  return "qmrec " QUILLMERE_VERSION;
}

void print(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

int fail(std::string_view message) {
  print(stderr, fmt::format("Error: {}\n", message));
  return 1;
}

// Where the rows go; refuses to overwrite the recording being read.
tl::expected<int, std::string> open_output(const Options& options) {
  // qmrec_main() leaves this descriptor open and closes any other one returned from here.
  if (!options.output) return STDOUT_FILENO;
  const std::string& path = *options.output;
  struct stat in {};
  struct stat out {};
  // Device and inode are compared, not names, so another spelling of the path or a link to the
  // recording is caught too. This has to precede open(), whose O_TRUNC would empty the recording.
  // An output that does not exist yet makes stat() fail and goes through.
  if (::stat(options.file.c_str(), &in) == 0 && ::stat(path.c_str(), &out) == 0 &&
      in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
    return tl::unexpected(fmt::format("{}: is the recording being read", path));
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return tl::unexpected(fmt::format("{}: {}", path, std::strerror(errno)));
  return fd;
}

}  // namespace

std::variant<Options, ParseExit> parse_args(const std::vector<std::string>& argv) {
  Options options;
  std::string every, levels, from, to;
  CLI::App app("Exports quillmere recordings as CSV for research tools", "qmrec");
  app.require_subcommand(1);
  auto* info = app.add_subcommand("info", "Symbol, source, times, message counts, gaps, cut-off");
  add_output(*info, options);
  auto* book = app.add_subcommand("book", "The book's levels every DUR of recorded time");
  add_output(*book, options);
  book->add_option("--every", every, "Interval of recorded time between rows (250ms, 1s, 2m)")
      ->type_name("DUR")
      ->required()
      ->check(checked_by([](std::string_view v) { return parse_duration(v, false); }));
  book->add_option("--levels", levels, "Price levels per side")
      ->type_name("N")
      ->required()
      ->check(checked_by(parse_levels));
  add_window(*book, from, to);
  auto* trades = app.add_subcommand("trades", "One row per trade print");
  add_output(*trades, options);
  add_window(*trades, from, to);
  auto* events = app.add_subcommand("events", "One row per depth record");
  add_output(*events, options);
  add_window(*events, from, to);
  bool version = false;
  app.add_flag("--version", version, "Print the version and exit");
  try {
    // CLI11 takes a vector of arguments in reverse order. `qmrec info a.qmrec` becomes {a.qmrec,
    // info, qmrec}, which leaves the program name at the back, where it is dropped.
    std::vector<std::string> rest(argv.rbegin(), argv.rend());
    if (!rest.empty()) rest.pop_back();
    app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so it has to be caught first, or --help would end with
    // status 2.
    return ParseExit{0, app.help(), ""};
  } catch (const CLI::ParseError& e) {
    // --version alone needs no command.
    if (version) return ParseExit{0, version_text() + "\n", ""};
    return ParseExit{
        2, "",
        fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", e.what(), kUsage)};
  }
  if (version) return ParseExit{0, version_text() + "\n", ""};
  // The parser demands exactly one command, so one of these four holds.
  if (info->parsed()) options.command = Command::Info;
  if (book->parsed()) options.command = Command::Book;
  if (trades->parsed()) options.command = Command::Trades;
  if (events->parsed()) options.command = Command::Events;
  // The checks above have passed, so these parse.
  if (!every.empty()) options.book.every_ns = *parse_duration(every, false);
  if (!levels.empty()) options.book.levels = *parse_levels(levels);
  // An option that was not given left its string empty, and the default in options.book stands.
  if (!from.empty()) options.book.window.from = *parse_time_bound(from);
  if (!to.empty()) options.book.window.to = *parse_time_bound(to);
  return options;
}

int qmrec_main(int argc, char** argv) {
  auto parsed = parse_args(std::vector<std::string>(argv, argv + argc));
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    print(stdout, exit->out);
    print(stderr, exit->err);
    return exit->status;
  }
  const Options& options = std::get<Options>(parsed);
  auto reader = record::Reader::open_file(options.file);
  if (!reader) return fail(reader.error().message);
  auto fd = open_output(options);
  if (!fd) return fail(fd.error());
  const std::string out_name = options.output.value_or("standard output");
  CsvWriter out(fd_sink(*fd));
  std::error_code ec;
  switch (options.command) {
    case Command::Info: {
      // The summary is not CSV, so it goes straight to the descriptor and the writer's buffer
      // stays empty.
      const std::string text = summary_text(summarize(*reader));
      ec = fd_sink(*fd)(text);
      break;
    }
    case Command::Book:
      ec = export_book(*reader, options.book, out);
      break;
    case Command::Trades:
      ec = export_trades(*reader, options.book.window, out);
      break;
    case Command::Events:
      ec = export_events(*reader, options.book.window, out);
      break;
  }
  // close() can report a failure that no write() did, so its result counts, but an earlier error
  // is kept as the cause.
  if (*fd != STDOUT_FILENO && ::close(*fd) != 0 && !ec) ec = {errno, std::generic_category()};
  if (ec) return fail(fmt::format("{}: {}", out_name, ec.message()));
  // Asked only after the export has read its frames. Info gets no warning because the summary has
  // its own "cut off" line.
  if (options.command != Command::Info && reader->truncated()) {
    print(stderr, fmt::format("Warning: {}: the recording is cut off; exported up to its last "
                              "whole frame\n",
                              options.file));
  }
  return 0;
}

}  // namespace quillmere::qmrec

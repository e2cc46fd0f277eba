/*
 * Keeps one process-wide logger behind a mutex and turns each event into a single line for its
 * descriptor. install() and uninstall() swap the shared pointer; enabled() and write() copy it
 * through current() and then work without the lock. Parsed directives fill a Filter, which sets
 * the level of each target. write() applies no filter itself, so callers ask enabled() first, as
 * log() does. mask_url() touches no shared state and has to be applied to a URL before it becomes
 * message text.
 */
#include "core/logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <ctime>
#include <memory>
#include <mutex>

namespace quillmere::logging {

namespace {

// The log file, closed when its last user lets go of it.
struct LogFile {
  // Owned by this object. Copying is deleted because two copies would close the same descriptor
  // twice.
  int fd = -1;
  explicit LogFile(int f) : fd(f) {}
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Published only through a pointer to const, so threads can read the filter without a lock. The
// file is shared separately so that a new logger can take it over from the old one.
struct Logger {
  std::shared_ptr<const LogFile> file;
  Filter filter;
};

// The process-wide logger. Readers take a reference under the mutex and write without it, so a
// thread still writing when the logger is replaced or removed keeps its file open until done.
std::mutex g_logger_mutex;
std::shared_ptr<const Logger> g_logger;

std::shared_ptr<const Logger> current() {
  std::lock_guard lock(g_logger_mutex);
  return g_logger;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The result points into the caller's characters. The casts matter: std::isspace is undefined for
// a negative char.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

tl::expected<Level, std::string> parse_level(std::string_view word) {
  const auto w = lower(word);
  if (w == "off") return Level::Off;
  if (w == "error") return Level::Error;
  if (w == "warn") return Level::Warn;
  if (w == "info") return Level::Info;
  if (w == "debug") return Level::Debug;
  if (w == "trace") return Level::Trace;
  return tl::make_unexpected(fmt::format(
      "invalid log level '{}': expected one of off, error, warn, info, debug, trace", word));
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    case Level::Off:
      break;
  }
  return "OFF";
}

// Splits at the first '=', so "a=b=info" gives the word "b=info" and is rejected. "=debug" has an
// empty prefix and means the same as "debug".
tl::expected<Directive, std::string> parse_directive(std::string_view text) {
  text = trim(text);
  std::string_view prefix;
  std::string_view word = text;
  if (const auto eq = text.find('='); eq != std::string_view::npos) {
    prefix = trim(text.substr(0, eq));
    word = trim(text.substr(eq + 1));
  }
  auto level = parse_level(word);
  if (!level) return tl::make_unexpected(level.error());
  return Directive{std::string(prefix), *level};
}

void Filter::add(Directive directive) {
  // Replacing in place keeps at most one directive per prefix, so level_for() never has to settle
  // a tie.
  auto same = std::find_if(directives_.begin(), directives_.end(),
                           [&](const Directive& d) { return d.prefix == directive.prefix; });
  if (same != directives_.end()) {
    *same = std::move(directive);
  } else {
    directives_.push_back(std::move(directive));
  }
}

void Filter::add_list(std::string_view list) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    // Without a comma the count is npos and substr takes the rest of the list. Empty items, as in
    // "info,,a=debug", are passed over.
    const auto item = trim(list.substr(0, comma));
    if (!item.empty()) {
      if (auto d = parse_directive(item)) add(std::move(*d));
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

Level Filter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // substr stops at the end of a short target, which then simply compares unequal. Prefixes are
    // plain text and need not end at "::". With "info" and "quillmere::ws=trace", the target
    // quillmere::ws_client gets Trace and quillmere::tape gets Info.
    if (target.substr(0, d.prefix.size()) == d.prefix &&
        (best == nullptr || d.prefix.size() > best->prefix.size())) {
      best = &d;
    }
  }
  return best ? best->level : Level::Error;
}

std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message) {
  using namespace std::chrono;
  const auto since_epoch = when.time_since_epoch();
  auto secs = duration_cast<seconds>(since_epoch);
  auto micros = duration_cast<microseconds>(since_epoch - secs).count();
  // duration_cast truncates towards zero, so a time before 1970 leaves a negative remainder: -0.25
  // s gives 0 s and -250000 µs, turned here into -1 s and 750000 µs.
  if (micros < 0) {
    micros += 1'000'000;
    secs -= seconds(1);
  }
  const std::time_t t = secs.count();
  std::tm tm{};
  // Fills the local tm, so threads formatting at the same time share no buffer.
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {:>5} {}: {}\n", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros,
                     level_name(level), target, message);
}

void install(int fd, Filter filter) {
  auto logger = std::make_shared<Logger>();
  logger->filter = std::move(filter);
  // Declared outside the locked block so that the last reference to the old logger, and with it a
  // possible close(), is dropped after the mutex is released.
  std::shared_ptr<const Logger> old;
  {
    // The comparison and the swap share one lock. A second LogFile on the same descriptor would
    // leave the new logger with a closed one as soon as the old logger went.
    std::lock_guard lock(g_logger_mutex);
    // The same descriptor again (a new filter) keeps its file.
    logger->file =
        g_logger && g_logger->file->fd == fd ? g_logger->file : std::make_shared<const LogFile>(fd);
    old = std::exchange(g_logger, std::move(logger));
  }
}

void uninstall() {
  std::shared_ptr<const Logger> old;
  {
    std::lock_guard lock(g_logger_mutex);
    old = std::exchange(g_logger, nullptr);
  }
}

bool enabled(Level level, std::string_view target) {
  const auto logger = current();
  return logger && logger->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  const auto logger = current();
  if (!logger || logger->file->fd < 0) return;
  const auto line = format_line(std::chrono::system_clock::now(), level, target, message);
  // One write per event keeps lines from different threads whole; a short write on a full
  // disk is not retried, since there is nowhere to report it.
  [[maybe_unused]] const auto n = ::write(logger->file->fd, line.data(), line.size());
}

// Copies everything but the masked values unchanged, in order: "/p?api_key=abc&s=1#f" becomes
// "/p?api_key=***&s=1#f". A URL without '?' comes back as it is.
std::string mask_url(std::string_view url) {
  const auto query_start = url.find('?');
  if (query_start == std::string_view::npos) return std::string(url);
  const auto fragment_start = url.find('#', query_start);
  const auto query_end = fragment_start == std::string_view::npos ? url.size() : fragment_start;

  std::string out(url.substr(0, query_start + 1));
  auto query = url.substr(query_start + 1, query_end - query_start - 1);
  bool first = true;
  while (true) {
    const auto amp = query.find('&');
    const auto param = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    const auto eq = param.find('=');
    // Without an '=' the whole parameter is the name, so a bare "api_key" also comes out as
    // "api_key=***".
    const auto name = param.substr(0, eq);
    if (name == "api_key") {
      out += "api_key=***";
    } else {
      out += param;
    }
    // Tested after the parameter is written, so the last one, which has no '&' behind it, is still
    // copied.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  // The fragment with its '#', or nothing when the query runs to the end.
  out += url.substr(query_end);
  return out;
}

}  // namespace quillmere::logging

// The log file: one line per event, a per-target level filter, and the masking of API keys in
// URLs. A line reads
//   2026-12-16T23:20:56.123456Z  INFO quillmere::ws_client: L2 WS connected, subscribed to ABAT
// and reaches the file in one unbuffered write. Logging never throws into its caller.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace quillmere::logging {

// Ordered by verbosity: a target set to Info logs Error, Warn and Info.
enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

// The environment variable holding extra filter directives.
inline constexpr const char* kFilterEnvVar = "QUILLMERE_LOG";

// A directive: every target whose name begins with `prefix` logs down to `level`. An empty
// prefix is the default for all targets.
struct Directive {
  std::string prefix;
  Level level = Level::Error;
};

// Parses "level" or "prefix=level" (level words: off, error, warn, info, debug, trace, in any
// letter case). The error text names the bad level word.
tl::expected<Directive, std::string> parse_directive(std::string_view text);

// A set of directives; the longest matching prefix decides, a later directive replaces an
// earlier one with the same prefix. Without any match a target logs at Error.
class Filter {
 public:
  void add(Directive directive);
  // Adds every valid directive of a comma-separated list and skips the invalid ones.
  void add_list(std::string_view list);
  Level level_for(std::string_view target) const;
  bool enabled(Level level, std::string_view target) const {
    return level != Level::Off && static_cast<int>(level) <= static_cast<int>(level_for(target));
  }

 private:
  std::vector<Directive> directives_;
};

// One formatted line, line feed included.
std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message);

// Installs the process-wide logger writing to `fd` (which it then owns: it is closed once the
// logger is replaced by one with another descriptor, or uninstalled, and no thread is still in
// the middle of a line). Before install, and after uninstall, nothing is logged.
void install(int fd, Filter filter);
void uninstall();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level, target)) return;
  try {
    write(level, target, fmt::format(format, std::forward<Args>(args)...));
  } catch (...) {
    // A log line is never worth failing the caller for.
  }
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Trace, target, f, std::forward<Args>(args)...);
}

// The URL with the value of every `api_key` query parameter replaced by "***", so that no key
// reaches the log. Every URL written to the log goes through here.
std::string mask_url(std::string_view url);

}  // namespace quillmere::logging

// The process-wide logger pointed at a temporary file for the length of a test, and read back
// as plain "LEVEL target: message" lines.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::testing {

class LogCapture {
 public:
  // `directives` as the log filter takes them, e.g. "trace" or "quillmere::ibkr=debug".
  explicit LogCapture(std::string_view directives = "trace");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line so far, time stamp and level padding removed: "WARN quillmere::ibkr: ...".
  std::vector<std::string> lines() const;
  // The lines of one target (exactly that target), as "LEVEL: message".
  std::vector<std::string> lines_of(std::string_view target) const;
  // Waits at most `timeout` for the line "LEVEL target: message" to be written.
  bool wait_for(std::string_view line,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  std::string path_;
};

}  // namespace quillmere::testing

// Installs the process-wide logger onto a temporary file at every level for the lifetime of
// the object, and reads the lines back for assertions.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_home.hpp"

namespace quillmere::test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every complete line written so far, without its line feed.
  std::vector<std::string> lines() const;
  // The lines that end with "LEVEL TARGET: MESSAGE", level right-aligned as in the file.
  std::vector<std::string> find(std::string_view level, std::string_view target,
                                std::string_view message) const;
  // The lines that contain `text` anywhere.
  std::vector<std::string> containing(std::string_view text) const;
  // Waits until at least `count` lines end with the given level, target and message.
  bool wait_for(std::string_view level, std::string_view target, std::string_view message,
                std::chrono::milliseconds timeout, std::size_t count = 1) const;
  std::string text() const;

 private:
  TempDir dir_;
  std::filesystem::path path_;
};

}  // namespace quillmere::test

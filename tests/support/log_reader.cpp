/*
 * Points the process-wide logger at a fresh file under /tmp and turns the written lines back into
 * short strings a test can compare. The constructor must run before the code under test logs, and
 * the destructor detaches the logger before it removes the file. Reading goes through lines(),
 * which reopens the file on each call, so lines_of() and wait_for() see whatever has been written
 * by then.
 */
#include "support/log_reader.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/logging.hpp"

namespace quillmere::testing {

LogCapture::LogCapture(std::string_view directives) {
  char path[] = "/tmp/quillmere_log_capture_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error("cannot create a log file");
  path_ = path;
  logging::Filter filter;
  filter.add_list(directives);
  logging::install(fd, filter);
}

LogCapture::~LogCapture() {
  logging::uninstall();
  ::unlink(path_.c_str());
}

std::vector<std::string> LogCapture::lines() const {
  std::ifstream in(path_);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    // "<time> <level padded to 5> <target>: <message>"
    const auto after_time = line.find(' ');
    // A line with no space, or with nothing but spaces after the time, has no level to start from
    // and is dropped.
    if (after_time == std::string::npos) continue;
    const auto level = line.find_first_not_of(' ', after_time);
    if (level == std::string::npos) continue;
    out.push_back(line.substr(level));
  }
  return out;
}

std::vector<std::string> LogCapture::lines_of(std::string_view target) const {
  std::vector<std::string> out;
  // The colon and space in the marker make the match exact: for target "a", "WARN a: hi" becomes
  // "WARN: hi", while "WARN a::b: hi" is passed over.
  const std::string marker = " " + std::string(target) + ": ";
  for (const auto& line : lines()) {
    const auto level_end = line.find(' ');
    if (level_end == std::string::npos || line.compare(level_end, marker.size(), marker) != 0) {
      continue;
    }
    out.push_back(line.substr(0, level_end) + ": " + line.substr(level_end + marker.size()));
  }
  return out;
}

bool LogCapture::wait_for(std::string_view wanted, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto all = lines();
    // Looking before testing the deadline means the file is read at least once, even with a zero
    // timeout.
    if (std::find(all.begin(), all.end(), wanted) != all.end()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace quillmere::testing

/*
 * Sends the program's log to a file in a temporary directory and lets tests search it. The
 * constructor installs the logger at trace level and the destructor uninstalls it. The searches
 * build on lines(), which reads the file anew, so they see what was logged up to that moment.
 */
#include "support/log_capture.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <sstream>
#include <stdexcept>

#include "core/logging.hpp"
#include "support/ws_peer.hpp"

namespace quillmere::test {

// path_ is built from dir_, so dir_ must be declared before it in the class.
LogCapture::LogCapture() : path_(dir_.path() / "test.log") {
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create the log file");
  logging::Filter filter;
  filter.add_list("trace");
  logging::install(fd, std::move(filter));
}

LogCapture::~LogCapture() {
  logging::uninstall();
}

std::string LogCapture::text() const {
  return read_file(path_);
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  std::istringstream in(text());
  std::string line;
  while (std::getline(in, line)) {
    // Reaching the end of the file inside a line means its newline is missing; such a half-written
    // line is left out.
    if (!in.eof()) out.push_back(line);
  }
  return out;
}

std::vector<std::string> LogCapture::find(std::string_view level, std::string_view target,
                                          std::string_view message) const {
  // The level is right-aligned to five characters, so "INFO" gets a leading space.
  const auto tail = fmt::format("{:>5} {}: {}", level, target, message);
  std::vector<std::string> out;
  for (auto& line : lines()) {
    // Exactly 28 characters must stand before the tail. The first size check keeps the subtraction
    // from wrapping on short lines.
    if (line.size() >= tail.size() &&
        line.compare(line.size() - tail.size(), tail.size(), tail) == 0 &&
        line.size() == tail.size() + 28) {
      out.push_back(std::move(line));
    }
  }
  return out;
}

std::vector<std::string> LogCapture::containing(std::string_view text) const {
  std::vector<std::string> out;
  for (auto& line : lines()) {
    if (line.find(text) != std::string::npos) out.push_back(std::move(line));
  }
  return out;
}

bool LogCapture::wait_for(std::string_view level, std::string_view target, std::string_view message,
                          std::chrono::milliseconds timeout, std::size_t count) const {
  // Succeeds with count or more matches.
  return eventually([&] { return find(level, target, message).size() >= count; }, timeout);
}

}  // namespace quillmere::test

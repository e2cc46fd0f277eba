// A program running beside a test (a simulator, a peer), stopped when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::test {

class BackgroundProcess {
 public:
  // Starts `argv` with stdout captured; stderr goes to the test's stderr.
  explicit BackgroundProcess(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // The first stdout line containing `needle`, waiting at most `timeout`.
  std::optional<std::string> wait_for_line(const std::string& needle,
                                           std::chrono::milliseconds timeout);
  // Sends SIGTERM and waits up to five seconds; the wait status when it ended by then (it is
  // killed otherwise). Nothing when it was already stopped.
  std::optional<int> stop();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string pending_;
};

}  // namespace quillmere::test

// Running a program to completion from a test, with its output captured.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace quillmere::test {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs `argv` with stdin from /dev/null and `env` added to the environment ("NAME=value", or
// "NAME=" style entries ending in '=' with nothing after to unset NAME is not supported: pass
// "-NAME" to remove a variable). Kills it after `timeout`.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::vector<std::string>& env = {},
                          std::chrono::seconds timeout = std::chrono::seconds(60));

}  // namespace quillmere::test

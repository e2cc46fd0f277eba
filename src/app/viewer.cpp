#include "app/viewer.hpp"

#include <chrono>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/signals.hpp"
#include "core/async.hpp"
#include "core/memory.hpp"

namespace quillmere::app {

namespace {
constexpr unsigned kFeedThreads = 1;
}  // namespace

int viewer_main(int argc, char** argv, const std::function<void(RunEnvironment&)>& adjust) {
  // Before any thread starts: the allocator's arenas are set up with the first.
  configure_allocator();
  // Before the runtime starts its threads, which inherit the blocked signals.
  signals::watch();

  std::optional<Runtime> runtime;
  try {
    // One worker thread: every feed task, forwarder and the band task share it, so a record
    // never crosses cores between the socket and the book, and no hand-over wakes a second
    // worker. The screen has the main thread, the recorder and name lookups threads of their own.
    runtime.emplace(kFeedThreads);
  } catch (const std::exception& e) {
    std::cerr << "Failed building the Runtime: " << e.what() << "\n";
    return 1;
  }

  const std::vector<std::string> args(argv, argv + argc);
  auto env = terminal_environment(runtime->executor());
  if (adjust) adjust(env);
  const int status =
      main_entry(args, [&](const RunRequest& request) { return run_symbol(env, request); });

  // Give the last run's tasks a moment to close their connections and log their last lines.
  runtime->shutdown(std::chrono::seconds(1));
  if (const int signal = signals::ending_signal()) signals::end_with(signal);
  return status;
}

}  // namespace quillmere::app

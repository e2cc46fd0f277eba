// quillmere-tui: the Level II depth viewer's entry point. Everything but the wiring lives in
// the library.
#include <chrono>
#include <exception>
#include <iostream>
#include <optional>

#include "app/app.hpp"
#include "app/runs.hpp"
#include "core/async.hpp"

int main(int argc, char** argv) {
  using namespace quillmere;
  std::optional<Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    std::cerr << "Failed building the Runtime: " << e.what() << "\n";
    return 1;
  }

  const std::vector<std::string> args(argv, argv + argc);
  const auto env = terminal_environment(runtime->executor());
  const int status = app::main_entry(
      args, [&](const app::RunRequest& request) { return run_symbol(env, request); });

  // Give the last run's tasks a moment to close their connections and log their last lines.
  runtime->shutdown(std::chrono::seconds(1));
  return status;
}

// The viewer with a crash on demand, for the end-to-end test that a crash gives the terminal
// back. While the interface runs and once the file named by QUILLMERE_CRASH_TRIGGER exists, a
// worker thread crashes as QUILLMERE_CRASH says: "segv" (a store to a page that allows no access)
// or "abort". Built for the tests only.
#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "app/viewer.hpp"

namespace {

[[noreturn]] void crash(const std::string& how) {
  if (how == "segv") {
    // A store to a page that allows no access: a real fault, which no sanitizer takes for
    // undefined behaviour first.
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page != MAP_FAILED) *static_cast<volatile int*>(page) = 1;
  }
  std::abort();
}

}  // namespace

// Under AddressSanitizer the runtime would otherwise catch the fault first and end with its own
// report and status; the test is about what the viewer does, so the sanitizer leaves these alone.
extern "C" const char* __asan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0";
}

int main(int argc, char** argv) {
  using namespace quillmere;
  using namespace quillmere::app;
  const char* trigger = std::getenv("QUILLMERE_CRASH_TRIGGER");
  const char* how = std::getenv("QUILLMERE_CRASH");
  if (!trigger || !how) return 2;
  return app::viewer_main(argc, argv, [&](RunEnvironment& env) {
    env.interface = [inner = env.interface, trigger = std::string(trigger),
                     how = std::string(how)](tui::TuiState state) {
      std::thread([trigger, how] {
        while (!std::filesystem::exists(trigger)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        crash(how);
      }).detach();
      return inner(std::move(state));
    };
  });
}

#include "app/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string_view>
#include <thread>

#include "core/logging.hpp"
#include "term/rescue.hpp"

namespace quillmere::app::signals {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "quillmere_tui";

// How long the watcher waits for the terminal while the interface is drawing a frame, and for
// the run to wind down (the interface notices within one poll, the runtime gets its usual
// second) before it ends the process itself.
constexpr auto kTerminalWait = 500ms;
constexpr std::timespec kWindDown{3, 0};

sigset_t g_watched;

std::string_view name(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    case SIGQUIT:
      return "SIGQUIT";
    default:
      return "a signal";
  }
}

bool ends_process(int signal) {
  return signal == SIGTERM || signal == SIGHUP || signal == SIGINT || signal == SIGQUIT;
}

bool inherited_as_ignored(int signal) {
  struct sigaction current {};
  ::sigaction(signal, nullptr, &current);
  return current.sa_handler == SIG_IGN;
}

// Takes the terminal from the interface between two frames, or goes ahead without it when the
// interface does not let go in time (it may be stuck writing to a terminal nobody reads).
std::unique_lock<std::timed_mutex> take_terminal() {
  std::unique_lock lock(term::rescue::mutex(), std::defer_lock);
  (void)lock.try_lock_for(kTerminalWait);
  return lock;
}

void end(int signal) {
  bool interface_running = false;
  {
    // The request goes out with the terminal held, so the interface cannot give the terminal
    // back on its own in between and leave the watcher thinking it was never running.
    auto lock = take_terminal();
    term::rescue::request_end(signal);
    interface_running = term::rescue::restore();
  }
  logging::info(kTarget, "Received {}, restoring the terminal", name(signal));
  // Without the interface there is nothing to wind down gracefully: the signal acts as it
  // would have without this watcher.
  if (!interface_running) end_with(signal);

  // The interface leaves as on "q" and the main thread ends the process once the run is
  // wound down. Should that take too long, or another ending signal come, end it from here.
  std::timespec left = kWindDown;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWindDown.tv_sec);
  for (;;) {
    const int next = ::sigtimedwait(&g_watched, nullptr, &left);
    if (next < 0 && errno == EAGAIN) break;
    if (next > 0 && ends_process(next)) break;
    const auto remaining = deadline - std::chrono::steady_clock::now();
    if (remaining <= 0s) break;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(remaining).count();
    left = {static_cast<std::time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  }
  end_with(signal);
}

void stop() {
  auto lock = take_terminal();
  const bool suspended = term::rescue::suspend();
  // Stop as the signal itself would have: it is raised again at this thread with the default
  // action, and the thread goes on from here when the process is continued.
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, SIGTSTP);
  ::raise(SIGTSTP);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::pthread_sigmask(SIG_BLOCK, &one, nullptr);
  // The SIGCONT that woke the process is handled right here.
  sigemptyset(&one);
  sigaddset(&one, SIGCONT);
  const std::timespec now{0, 0};
  while (::sigtimedwait(&one, nullptr, &now) == SIGCONT) {
  }
  if (suspended) term::rescue::resume();
}

void watch_loop() {
  for (;;) {
    int signal = 0;
    if (::sigwait(&g_watched, &signal) != 0) continue;
    if (ends_process(signal)) {
      end(signal);
    } else if (signal == SIGTSTP) {
      stop();
    } else if (signal == SIGCONT) {
      // Stopped by something else: whatever was drawn meanwhile is painted over.
      term::rescue::request_redraw();
    }
  }
}

}  // namespace

void watch() {
  term::rescue::install_crash_handlers();
  // A file-size limit (ulimit -f) must fail the recorder's or the log's write with EFBIG, which
  // they report and survive, instead of killing the viewer with the terminal still taken.
  ::signal(SIGXFSZ, SIG_IGN);
  sigemptyset(&g_watched);
  for (int signal : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGCONT}) {
    if (!inherited_as_ignored(signal)) sigaddset(&g_watched, signal);
  }
  ::pthread_sigmask(SIG_BLOCK, &g_watched, nullptr);
  std::thread(watch_loop).detach();
}

int ending_signal() {
  return term::rescue::end_requested();
}

void end_with(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  ::raise(signal);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
}

}  // namespace quillmere::app::signals

#include "term/rescue.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <iterator>
#include <string_view>

namespace quillmere::term::rescue {

namespace {

// Bits of g_state.
constexpr unsigned kArmed = 1;
constexpr unsigned kAltScreen = 2;
constexpr unsigned kSuspended = 4;

static_assert(std::atomic<unsigned>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

// Written only while disarmed, before g_state publishes them.
int g_in = -1;
int g_out = -1;
termios g_saved{};
termios g_raw{};

std::atomic<unsigned> g_state{0};
std::atomic<int> g_end_signal{0};
std::atomic<bool> g_redraw{false};

constexpr std::string_view kGiveBack = "\x1b[0m\x1b[?1049l\x1b[?25h";
constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kTakeAgain = "\x1b[?1049h\x1b[?25l";

// A few tries at most: a terminal that stopped reading must not keep a dying process alive.
void write_bytes(int fd, std::string_view bytes) noexcept {
  for (int tries = 0; tries < 16 && !bytes.empty(); ++tries) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      return;
    }
  }
}

void give_back(unsigned state) noexcept {
  const int saved_errno = errno;
  ::tcsetattr(g_in, TCSANOW, &g_saved);
  write_bytes(g_out, (state & kAltScreen) ? kGiveBack : kShowCursor);
  errno = saved_errno;
}

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE};
// What each crash signal did before: the default action, or a handler that came first (a
// sanitizer's report, say), which then still gets its turn.
struct sigaction g_previous[std::size(kCrashSignals)];

void on_crash(int signal, siginfo_t* info, void*) {
  (void)restore();
  for (std::size_t i = 0; i < std::size(kCrashSignals); ++i) {
    if (kCrashSignals[i] == signal) ::sigaction(signal, &g_previous[i], nullptr);
  }
  // A fault from the processor happens again when the handler returns, now with the previous
  // action and its own details; one that was sent (abort(), kill) is sent again. It is not
  // blocked here (SA_NODEFER), so it acts at once.
  if (info == nullptr || info->si_code <= 0) ::raise(signal);
}

}  // namespace

std::timed_mutex& mutex() {
  static std::timed_mutex m;
  return m;
}

void arm(int in_fd, int out_fd, const termios& saved, const termios& raw) {
  g_in = in_fd;
  g_out = out_fd;
  g_saved = saved;
  g_raw = raw;
  g_redraw.store(false);
  g_state.store(kArmed, std::memory_order_release);
}

void entered_alt_screen() {
  g_state.fetch_or(kAltScreen, std::memory_order_release);
}

bool disarm() {
  return (g_state.exchange(0, std::memory_order_acq_rel) & kArmed) != 0;
}

bool armed() {
  return (g_state.load(std::memory_order_acquire) & kArmed) != 0;
}

bool restore() noexcept {
  const unsigned state = g_state.exchange(0, std::memory_order_acq_rel);
  if (!(state & kArmed)) return false;
  if (!(state & kSuspended)) give_back(state);
  return true;
}

bool suspend() noexcept {
  unsigned state = g_state.load(std::memory_order_acquire);
  while ((state & kArmed) && !(state & kSuspended)) {
    if (g_state.compare_exchange_weak(state, state | kSuspended, std::memory_order_acq_rel)) {
      give_back(state);
      return true;
    }
  }
  return false;
}

void resume() noexcept {
  unsigned state = g_state.load(std::memory_order_acquire);
  while (state & kSuspended) {
    if (g_state.compare_exchange_weak(state, state & ~kSuspended, std::memory_order_acq_rel)) {
      const int saved_errno = errno;
      ::tcsetattr(g_in, TCSANOW, &g_raw);
      if (state & kAltScreen) write_bytes(g_out, kTakeAgain);
      errno = saved_errno;
      g_redraw.store(true);
      return;
    }
  }
}

void request_end(int signal) noexcept {
  int none = 0;
  g_end_signal.compare_exchange_strong(none, signal);
}

int end_requested() noexcept {
  return g_end_signal.load();
}

void request_redraw() noexcept {
  g_redraw.store(true);
}

bool redraw_requested() noexcept {
  return g_redraw.load();
}

bool take_redraw() noexcept {
  return g_redraw.exchange(false);
}

void install_crash_handlers() {
  // Its own stack, so that even a stack overflow on this thread gets the terminal back.
  alignas(16) static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  ::sigaltstack(&ss, nullptr);

  struct sigaction sa {};
  sa.sa_sigaction = on_crash;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  for (std::size_t i = 0; i < std::size(kCrashSignals); ++i) {
    ::sigaction(kCrashSignals[i], &sa, &g_previous[i]);
  }
}

}  // namespace quillmere::term::rescue

// What it takes to give the terminal back when the interface cannot do it itself: a signal
// that ends or stops the process, or a crash. The state lives in static storage and the
// restoring calls use only write() and tcsetattr(), so a signal handler may call them.
//
// The interface and the signal watcher both reconfigure and write to the same terminal; they
// take mutex() around that, so the watcher never puts the terminal back in the middle of a
// frame and the interface never draws on a terminal that was already given back.
#pragma once

#include <termios.h>

#include <mutex>

namespace quillmere::term::rescue {

std::timed_mutex& mutex();

// The interface has taken the terminal: `saved` are the modes to put back, `raw` the ones in
// use. With mutex() held.
void arm(int in_fd, int out_fd, const termios& saved, const termios& raw);
// The alternate screen has been entered. With mutex() held.
void entered_alt_screen();
// The interface gives the terminal back itself. False when it had already been given back
// for it, which leaves nothing to do. With mutex() held.
bool disarm();
bool armed();

// Async-signal-safe. Puts the saved modes back, leaves the alternate screen and shows the
// cursor; the terminal is disarmed. False when it was not armed.
bool restore() noexcept;
// Async-signal-safe. As restore(), but the terminal stays armed so that resume() can take it
// again after the process has been stopped and continued.
bool suspend() noexcept;
// Async-signal-safe. Raw mode and the alternate screen again after suspend(); the interface
// is asked to paint the whole screen.
void resume() noexcept;

// The interface is asked to end because of `signal`; the first request wins. 0 when none.
void request_end(int signal) noexcept;
int end_requested() noexcept;

// The screen no longer shows the last frame (the process was stopped, say). take_redraw()
// reports it once.
void request_redraw() noexcept;
bool take_redraw() noexcept;
// Whether a redraw waits, without taking it.
bool redraw_requested() noexcept;

// SIGSEGV, SIGBUS, SIGABRT and SIGFPE put the terminal back and then take the action they had
// before (the default: a crash still dumps core and ends with the same status).
void install_crash_handlers();

}  // namespace quillmere::term::rescue

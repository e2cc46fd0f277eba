// Signals from other processes while the viewer runs. SIGTERM, SIGHUP, SIGINT and SIGQUIT
// give the terminal back, log one line, let the run wind down and then end the process with
// the signal's own status. SIGTSTP gives the terminal back and stops; when continued the
// viewer takes the terminal again and repaints it. Crashes give the terminal back and keep
// their default action. SIGXFSZ is ignored: a write past a file-size limit fails instead.
#pragma once

namespace quillmere::app::signals {

// Starts the watching thread. Call from the main thread before any other thread is started:
// the watched signals are blocked here and so in every thread started later. A signal that
// the process inherited as ignored (nohup, say) stays ignored.
void watch();

// The signal that is ending the process, 0 when none.
int ending_signal();

// Ends the process with the default action of `signal`; returns only if that action does not
// end it.
void end_with(int signal);

}  // namespace quillmere::app::signals

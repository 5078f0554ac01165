// Stop signals while the export has other programs and files of its own in hand.
//
// A stop signal (SIGTERM from a service manager or a kill, SIGINT from Ctrl-C, SIGHUP when the
// terminal goes) ends the process at once by default, which would leave a started program
// running on as an orphan and its private files behind. While a StopSignals lives, these
// signals are caught instead: the handler only notes the signal and wakes the wait for a
// started program (a self-pipe), which then stops that program. When the StopSignals goes out
// of scope, after everything of the export was cleaned up, the earlier handling comes back
// and a signal that came in the meantime is raised again, so that the run ends by it as it
// would have without the export (for a service manager, a stop that worked).
// A signal that the process ignores when the export starts stays ignored.
#pragma once

class StopSignals {
  public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
};

// True when a stop signal came while a StopSignals lives.
bool stop_requested();

// A descriptor that becomes readable when a stop signal came; -1 while no StopSignals lives.
int stop_signal_fd();

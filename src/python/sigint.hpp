#pragma once
// Ctrl-C seen by native work that runs without the interpreter lock: a C-level SIGINT handler,
// chained in front of whatever handler Python installed, raises a flag that the work polls (an
// atomic load, where Python's own check would need the interpreter lock); Python's handler still
// runs as ever, once the interrupted call has unwound.

namespace termsift::python {

// Before a call that polls, on the calling thread with the interpreter lock held: puts the flag's
// handler back in front of Python's where a later signal.signal replaced it, and, on the main
// thread, forgets a Ctrl-C that Python has handled already and runs the handlers of signals
// that are pending (so that a Ctrl-C pressed just before the call stops it at once).
void watch_sigint();

// The Interruption poll of every object: whether Ctrl-C was pressed since the main thread's call
// began. Only the main thread sees it, as only it runs Python's signal handlers; any thread may
// call this without the interpreter lock.
bool sigint_pending();

// In a fork's child, with the interpreter lock: its main thread is the one that forked, and a
// Ctrl-C the parent saw is not the child's.
void watch_sigint_after_fork();

// Once an interrupted call has unwound, with the interpreter lock: runs Python's handlers of
// pending signals (by default SIGINT's raises KeyboardInterrupt, thrown on as
// error_already_set); returns if they raise nothing.
void run_signal_handlers();

}  // namespace termsift::python

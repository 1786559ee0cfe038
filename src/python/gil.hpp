#pragma once
// The interpreter lock let go around native work and taken back, also while the interpreter
// exits. CPython 3.11 to 3.13 end a thread that asks for the lock back then (any but the thread
// that runs the exit) with pthread_exit, whose unwinding runs the C++ destructors on its stack:
// Python objects released without the lock, and std::terminate where it meets a noexcept
// destructor (the process aborts). Such a thread is parked instead until the process has ended,
// as CPython 3.14 parks it itself: the work it was doing has no caller left to return to.

#include <pybind11/pybind11.h>

#include <chrono>
#include <thread>

namespace termsift::python {

// Whether the interpreter has begun to exit; any thread may ask, without the interpreter lock.
inline bool interpreter_exiting() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// Sleeps until the process ends.
[[noreturn]] inline void park_thread() noexcept {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Runs `take` (which takes the interpreter lock back on a thread that let it go) and returns what
// it returns; parks the thread instead where the interpreter is exiting. `known_bystander` says
// that this thread is not the one that runs the exit (it let the lock go before the exit began),
// so that an exit seen here parks it at once, as CPython's documentation advises. Where the exit
// begins after that check, or the caller cannot tell, CPython's own check in `take` calls
// pthread_exit: glibc's forced unwinding, the only thing that can leave `take`, is stopped at the
// catch-all, whose handler must never end (glibc aborts a process whose handler swallows it).
template <class Take>
auto take_interpreter_lock(bool known_bystander, Take&& take) noexcept {
    if (known_bystander && interpreter_exiting()) park_thread();
    try {
        return take();
    } catch (...) {
        park_thread();
    }
}

// The interpreter lock let go for a scope (pybind11's gil_scoped_release takes it back in a
// noexcept destructor, with no care for an exiting interpreter).
class ReleasedGil {
public:
    ReleasedGil() : exiting_before_(interpreter_exiting()), state_(PyEval_SaveThread()) {}
    ~ReleasedGil() {
        take_interpreter_lock(!exiting_before_, [this] { PyEval_RestoreThread(state_); });
    }
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;

private:
    bool exiting_before_;  // then this is the thread that runs the exit, which may go on
    PyThreadState* state_;
};

// The interpreter lock taken again for a scope by native work that runs within a ReleasedGil
// (pybind11's gil_scoped_acquire, without its thread-state bookkeeping). It cannot tell whether
// this is the thread that runs the exit, so an exit is met in CPython's check alone.
class HeldGil {
public:
    HeldGil() : state_(take_interpreter_lock(false, [] { return PyGILState_Ensure(); })) {}
    ~HeldGil() { PyGILState_Release(state_); }
    HeldGil(const HeldGil&) = delete;
    HeldGil& operator=(const HeldGil&) = delete;

private:
    PyGILState_STATE state_;
};

}  // namespace termsift::python

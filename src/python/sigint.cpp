/*
 * Keeps a process-wide flag that a chained SIGINT handler raises and native work polls.
 * watch_sigint comes before such work: it puts the handler in front and, on the main thread,
 * clears the flag. The handler then raises it and passes the signal on, and sigint_pending
 * consumes it. Where sigaction is not compiled in, nothing raises the flag.
 */
#include "python/sigint.hpp"

#include <pybind11/pybind11.h>

#include <atomic>
#include <csignal>

#if defined(__unix__) || defined(__APPLE__)
#include <signal.h>
#define TERMSIFT_CHAINED_SIGINT 1
#endif

namespace termsift::python {

namespace {

namespace py = pybind11;

// What the signal handler shares with the threads that poll. It is process-wide, as the signal
// disposition it chains to is.
struct SigintWatch {
    std::atomic<bool> pressed{false};
    unsigned long main_thread = PyThread_get_thread_ident();  // set again at the first watch
#if TERMSIFT_CHAINED_SIGINT
    struct sigaction previous{};
#endif
};

// chain_in_front calls this before it installs the handler, so the static is never first
// constructed inside a signal handler.
SigintWatch& watch() {
    static SigintWatch state;
    return state;
}

#if TERMSIFT_CHAINED_SIGINT
void on_sigint(int signal, siginfo_t* info, void* context) {
    SigintWatch& state = watch();
    state.pressed.store(true, std::memory_order_relaxed);
    const struct sigaction& previous = state.previous;
    if (previous.sa_flags & SA_SIGINFO) {
        previous.sa_sigaction(signal, info, context);
    } else {
        // Cannot be SIG_DFL or SIG_IGN, which are not callable: chain_in_front only takes over
        // from an action that runs a function.
        previous.sa_handler(signal);
    }
}

bool is_ours(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == &on_sigint;
}

// Whether `action` runs code (Python's handler, or another library's chained in front of it).
bool runs_a_function(const struct sigaction& action) {
    if (action.sa_flags & SA_SIGINFO) return action.sa_sigaction != nullptr;
    return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN && action.sa_handler != nullptr;
}

void chain_in_front() {
    struct sigaction current{};
    // Stops when the handler is in front already: saving it as its own `previous` would make it
    // call itself without end.
    if (sigaction(SIGINT, nullptr, &current) != 0 || is_ours(current) || !runs_a_function(current)) return;
    watch().previous = current;
    struct sigaction ours = current;
    ours.sa_flags |= SA_SIGINFO;
    ours.sa_sigaction = &on_sigint;
    sigaction(SIGINT, &ours, nullptr);
}
#endif

unsigned long main_thread_ident() {
    const py::object main = py::module_::import("threading").attr("main_thread")();
    return main.attr("ident").cast<unsigned long>();
}

}  // namespace

void watch_sigint() {
    SigintWatch& state = watch();
    static const bool known = [&] {
        state.main_thread = main_thread_ident();
        return true;
    }();
    (void)known;
#if TERMSIFT_CHAINED_SIGINT
    chain_in_front();
#endif
    // Other threads leave the flag alone, as it may be meant for a call running on the main
    // thread.
    if (PyThread_get_thread_ident() != state.main_thread) return;
    // Cleared before the handlers run, so a Ctrl-C that arrives in between raises it again instead
    // of being lost.
    state.pressed.store(false, std::memory_order_relaxed);
    run_signal_handlers();
}

void watch_sigint_after_fork() {
    SigintWatch& state = watch();
    state.main_thread = PyThread_get_thread_ident();
    state.pressed.store(false, std::memory_order_relaxed);
}

bool sigint_pending() {
    SigintWatch& state = watch();
    if (!state.pressed.load(std::memory_order_relaxed)) return false;
    if (PyThread_get_thread_ident() != state.main_thread) return false;
    return state.pressed.exchange(false, std::memory_order_relaxed);
}

void run_signal_handlers() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

}  // namespace termsift::python

#pragma once
// Ctrl-C during native work: every object polls Python's signal state without running Python
// code, and an interrupted operation (which has changed nothing) hands the signal to Python's
// handler once it has unwound.

#include <pybind11/pybind11.h>

#include <memory>

#include "index/interruption.hpp"
#include "model/Base.hpp"

namespace termsift::python {

namespace py = pybind11;

// The interruption poll of every object: whether Ctrl-C was pressed. It takes the signal from
// Python's own handler machinery without running the handler, so that no Python code runs in
// the middle of a native operation; run_sigint_handler runs it once the operation has unwound.
inline bool sigint_pending() { return PyOS_InterruptOccurred() != 0; }

// Calls Python's SIGINT handler as the interpreter would have; by default it raises
// KeyboardInterrupt, which then propagates to the caller.
void run_sigint_handler();

// Runs a native operation that polls for Ctrl-C. An interrupted operation has changed nothing;
// the handler runs, and if it returns instead of raising, the operation runs again from the start.
template <class Operation>
decltype(auto) interruptible(Operation&& operation) {
    for (;;) {
        try {
            return operation();
        } catch (const Interrupted&) {
            run_sigint_handler();
        }
    }
}

// A read of what a mapped index checks on first use: the check, which polls for Ctrl-C, runs
// first, then `read`.
template <class Read>
decltype(auto) checked_read(const Base& model, Area area, Read&& read) {
    interruptible([&] { model.require_checked(area); });
    return read();
}

// A new model that polls for Ctrl-C.
template <class Model>
std::unique_ptr<Model> new_model() {
    auto model = std::make_unique<Model>();
    model->set_interruption(Interruption(sigint_pending));
    return model;
}

}  // namespace termsift::python

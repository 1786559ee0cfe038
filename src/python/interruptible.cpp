/*
 * Calls the SIGINT handler that Python has installed, with the signal number and the running
 * frame, or None; one that is not callable is skipped.
 */
#include "python/interruptible.hpp"

#include <csignal>

namespace termsift::python {

void run_sigint_handler() {
    const py::object handler = py::module_::import("signal").attr("getsignal")(static_cast<int>(SIGINT));
    if (!PyCallable_Check(handler.ptr())) return;
    PyObject* frame = reinterpret_cast<PyObject*>(PyEval_GetFrame());
    handler(static_cast<int>(SIGINT), frame ? py::handle(frame) : py::handle(Py_None));
}

}  // namespace termsift::python

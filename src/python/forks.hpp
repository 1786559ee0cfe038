#pragma once
// Model objects across os.fork(). The child holds the forking thread alone, so whatever the
// parent's other threads held there is freed: every object's lock (each object enrols its lock
// in a registry that the module owns), the helper threads a batch had taken from the process's
// budget, and the watch for Ctrl-C, which moves to the child's main thread.

#include <pybind11/pybind11.h>

#include "model/Base.hpp"

namespace termsift::python {

namespace py = pybind11;

// At import: the module's registry of object locks, kept in the module, and the hooks
// (os.register_at_fork) that free what the child does not hold.
void register_fork_hooks(py::module_& m);

// A new object's lock, enrolled in the registry of the imported module.
void enrol_object_lock(const Base& model);

}  // namespace termsift::python

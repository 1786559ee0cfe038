#pragma once
// Index files and pickling as the module offers them: save_index and load_index on every class,
// termsift.load_index, and pickling through an index file's bytes.

#include <pybind11/pybind11.h>

#include <memory>

#include "model/Base.hpp"
#include "python/index_files.hpp"
#include "python/interruptible.hpp"

namespace termsift::python {

namespace py = pybind11;

// Pickling through the bytes of an index file (protocols 2 to 4 and copies); unpickling checks
// them as a load does. Each class registers its own, so that unpickling makes that class.
template <class Model, class Class>
void def_pickling(Class& cls) {
    cls.def(py::pickle([](const Model& self) { return reading(self, [&] { return index_file_bytes(self); }); },
                       [](const py::bytes& state) {
                           std::unique_ptr<Model> model = new_model<Model>();
                           writing(*model, [&] { load_index_state(*model, state); });
                           return model;
                       }));
}

// save_index, load_index and, for pickle protocol 5, __reduce_ex__: Base's, inherited by every
// class.
void def_index_files(py::class_<Base>& cls);
// termsift.load_index, registered under the package's name, and ValueError for damaged files.
void register_index_functions(py::module_& m);
// What a protocol-5 pickle calls, registered under the compiled module's own name.
void register_restore(py::module_& m);

}  // namespace termsift::python

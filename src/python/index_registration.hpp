#pragma once
// Index files and pickling as the module offers them: save_index and load_index on every class,
// termsift.load_index, and pickling through an index file's bytes.

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "model/Base.hpp"
#include "python/index_files.hpp"
#include "python/interruptible.hpp"

namespace termsift::python {

namespace py = pybind11;

// Whether `self`, an object of class Model (or a Python subclass), holds its C++ object: pickling
// makes one without __init__ and then calls __setstate__ to build it.
template <class Model>
bool holds_model(py::handle self) {
    auto* instance = reinterpret_cast<py::detail::instance*>(self.ptr());
    return instance->get_value_and_holder(py::detail::get_type_info(typeid(Model))).holder_constructed();
}

// Pickling through the bytes of an index file (protocols 2 to 4 and copies); unpickling checks
// them as a load does. Each class registers its own, so that unpickling makes that class.
// __setstate__ builds the object that unpickling made; on an object already built (which
// pybind11's own would ignore) it loads the state as load_index loads a file: the state of the
// object's own class, or ValueError and the object left as it was.
template <class Model, class Class>
void def_pickling(Class& cls) {
    cls.def(py::pickle([](const Model& self) { return reading(self, [&] { return index_file_bytes(self); }); },
                       [](const py::bytes& state) {
                           std::unique_ptr<Model> model = new_model<Model>();
                           writing(*model, [&] { load_index_state(*model, state); });
                           return model;
                       }));
    // Named otherwise: pybind11 takes every function named __setstate__ for a constructor.
    const py::object build = cls.attr("__setstate__");
    cls.attr("__setstate__") = py::cpp_function(
        // pybind11 turns an exception into the Python error that it carries.
        // NOLINTNEXTLINE(bugprone-exception-escape)
        [build](const py::object& self, const py::bytes& state) {
            if (!py::isinstance<Model>(self)) {
                const auto name = [](const py::handle& type) {
                    return py::str(type.attr("__name__")).cast<std::string>();
                };
                throw py::type_error(name(py::type::of<Model>()) + ".__setstate__ called on an object of class " +
                                     name(py::type::of(self)));
            }
            if (!holds_model<Model>(self)) {
                build(self, state);
                return;
            }
            auto& model = self.cast<Model&>();
            writing(model, [&] { load_index_state(model, state); });
        },
        py::name("setstate"), py::is_method(cls), py::arg("state"),
        "Build the object from its pickled state, or replace a built object's state with it (ValueError for the "
        "state of another class, the object then as it was)");
}

// save_index and load_index with these docstrings and, for pickle protocol 5, __reduce_ex__:
// Base's, inherited by every class.
void def_index_files(py::class_<Base>& cls, const std::string& save_doc, const std::string& load_doc);
// termsift.load_index, registered under the package's name, and ValueError for damaged files.
void register_index_functions(py::module_& m);
// What a protocol-5 pickle calls, registered under the compiled module's own name.
void register_restore(py::module_& m);

}  // namespace termsift::python

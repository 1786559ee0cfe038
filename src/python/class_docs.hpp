#pragma once
// What help() shows for the module's classes and properties: each model's weight and IDF as
// this library computes them, its parameters with their defaults, and what each stored field
// holds. The method docstrings are the registrations' own.

#include <pybind11/pybind11.h>

#include <string_view>

namespace termsift::python {

namespace py = pybind11;

// The class docstring of the class registered as `name` (empty for one it does not know).
const char* class_doc(std::string_view name);
// Gives every property the class itself defines the docstring of a stored field or parameter of
// its name.
void document_properties(const py::handle& cls);

}  // namespace termsift::python

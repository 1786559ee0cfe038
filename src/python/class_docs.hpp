#pragma once
// What help() shows for the module's classes and properties: each model's weight and IDF as
// this library computes them, its parameters with their defaults, and what each stored field
// holds. The methods' docstrings are in method_docs.hpp.

#include <pybind11/pybind11.h>

#include <string_view>

namespace termsift::python {

namespace py = pybind11;

// Gives the class its docstring (each paragraph wrapped to 76 columns) and every property it
// defines itself the docstring of the stored field or parameter of that name.
void document_class(const py::handle& cls, std::string_view name);

}  // namespace termsift::python

#include "python/arguments.hpp"

namespace termsift::python {

namespace {

bool is_number(PyObject* obj) {
    const PyNumberMethods* number = Py_TYPE(obj)->tp_as_number;
    return PyFloat_Check(obj) || PyLong_Check(obj) || (number && (number->nb_float || number->nb_index));
}

// What came: a number of the built-in types as it reads (shortened), anything else by its type.
std::string shown(PyObject* obj) {
    if (!PyLong_CheckExact(obj) && !PyFloat_CheckExact(obj)) return a_type_name(obj);
    const py::object text = py::reinterpret_steal<py::object>(PyObject_Repr(obj));  // runs no Python code
    if (!text) raise_python_error();
    constexpr std::size_t longest = 40;
    const std::string_view repr = PyUnicode_AsUTF8(text.ptr());
    return std::string(repr.substr(0, longest)) + (repr.size() > longest ? "..." : "");
}

}  // namespace

std::string mismatch(std::string_view name, py::handle value, std::string_view expected) {
    return std::string(name) + " must be " + std::string(expected) + ", got " + shown(value.ptr());
}

std::string mismatch(std::string_view name, py::handle, const PyCorpus& loaded) {
    return std::string(name) + loaded.mismatch();
}

std::string mismatch(std::string_view name, py::handle, const PyFieldedCorpus& loaded) {
    return std::string(name) + loaded.mismatch;
}

std::string mismatch(std::string_view name, py::handle value, const Real&) { return mismatch(name, value, "a float"); }

std::string mismatch(std::string_view name, py::handle value, const Unsigned<std::size_t>&) {
    return mismatch(name, value, "a non-negative integer");
}

std::string mismatch(std::string_view name, py::handle value, const Unsigned<std::uint32_t>&) {
    return mismatch(name, value, "a non-negative integer below 2**32");
}

std::string mismatch(std::string_view name, py::handle value, const Reals&) {
    PyObject* obj = value.ptr();
    if (PyList_Check(obj) || PyTuple_Check(obj)) {
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(obj); ++i) {
            PyObject* item = PySequence_Fast_GET_ITEM(obj, i);
            if (!is_number(item)) {
                return std::string(name) + "[" + std::to_string(i) + "] is " + a_type_name(item) + ", not a float";
            }
        }
    }
    std::string message = mismatch(name, value, "a list of floats");
    if (is_number(obj)) message += " (one value per field, e.g. [0.75, 0.75])";
    return message;
}

std::string mismatch(std::string_view name, py::handle value, const FilePath&) {
    return mismatch(name, value, "a path (str, bytes or os.PathLike)");
}

std::string mismatch(std::string_view name, py::handle value, const PyObjects&) {
    return mismatch(name, value, "a sequence of documents (any objects)");
}

}  // namespace termsift::python

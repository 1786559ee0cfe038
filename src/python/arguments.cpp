/*
 * Builds the TypeError text for an argument whose conversion failed. Overload resolution picks a
 * mismatch function by the type that was being loaded: some add the words that the failed load
 * left, some look through a list for its first bad item, and the table types give a shape string
 * to departure, which walks the value and names the place. Where no single place can be blamed,
 * the message falls back on what was expected and what came.
 */
#include "python/arguments.hpp"

#include <cstdint>
#include <optional>

namespace termsift::python {

namespace {

// Looks at the type's slots without calling them, so an object whose __float__ would raise still
// counts as a number. bool passes as a subclass of int; str has neither slot and does not.
bool is_number(PyObject* obj) {
    const PyNumberMethods* number = Py_TYPE(obj)->tp_as_number;
    return PyFloat_Check(obj) || PyLong_Check(obj) || (number && (number->nb_float || number->nb_index));
}

// What came: a number of the built-in types as it reads (shortened), anything else by its type.
std::string shown(PyObject* obj) {
    // Only the exact built-in types are printed: a subclass may bring its own __repr__, so it is
    // named by its type, and that includes bool.
    if (!PyLong_CheckExact(obj) && !PyFloat_CheckExact(obj)) return a_type_name(obj);
    const py::object text = py::reinterpret_steal<py::object>(PyObject_Repr(obj));  // runs no Python code
    if (!text) raise_python_error();
    constexpr std::size_t longest = 40;
    const std::string_view repr = PyUnicode_AsUTF8(text.ptr());
    // The repr of a number is ASCII, so the cut cannot split a character. 10**50 has 51 digits and
    // shows as its first 40 followed by "...".
    return std::string(repr.substr(0, longest)) + (repr.size() > longest ? "..." : "");
}

// Whether `value` is a non-negative integer below 2**32 (true for what only its own code can
// tell: an object with __index__).
bool is_count(PyObject* value) {
    // Comes first because is_number would accept a float: even 2.0 is no count.
    if (PyFloat_Check(value)) return false;
    if (!PyLong_Check(value)) return is_number(value);
    int overflow = 0;
    // An int too large for long long sets `overflow` and raises nothing, so -1 alone is no sign of
    // an error. 2**32 - 1 passes, 2**32 fails the upper bound, 2**70 fails by overflow and -1 by
    // its sign.
    const long long count = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (count == -1 && PyErr_Occurred()) raise_python_error();
    return overflow == 0 && count >= 0 && count <= UINT32_MAX;
}

// The steps of a table's shape: 'l' a list (or tuple), 'd' a dict keyed by str, 'r' a float,
// 'c' a count, 'i' an int. Looks in place (lists, tuples and dicts only, running none of the caller's code)
// for the first place where `value` departs from `shape`; appends that place to `where` and
// says what it found there.
std::optional<std::string> departure(PyObject* value, std::string_view shape, std::string& where) {
    // The length of `where` on entry: each good item's index is cut off again by resizing to it,
    // while a bad item returns at once and leaves its index in place. Each container step consumes
    // one letter of `shape`, so a shape must end in a letter for a single value, or front() would
    // be called on an empty view.
    const std::size_t at = where.size();
    switch (shape.front()) {
        case 'l':
            if (!PyList_Check(value) && !PyTuple_Check(value)) {
                // Another kind of sequence cannot be looked into without running its code, so no
                // departure is reported and table_mismatch gives the general message. str and
                // bytes are sequences too, but are refused here as what they are.
                if (PySequence_Check(value) && !PyUnicode_Check(value) && !PyBytes_Check(value)) return std::nullopt;
                return " is " + shown(value) + ", not a list";
            }
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(value); ++i) {
                where += "[" + std::to_string(i) + "]";
                if (auto found = departure(PySequence_Fast_GET_ITEM(value, i), shape.substr(1), where)) return found;
                where.resize(at);
            }
            return std::nullopt;
        case 'd': {
            if (!PyDict_Check(value)) return " is " + shown(value) + ", not a dict";
            Py_ssize_t pos = 0;
            PyObject* key = nullptr;
            PyObject* item = nullptr;
            while (PyDict_Next(value, &pos, &key, &item)) {
                // A str can fail is_text as well; it gets not_text's wording, since "is a str, not
                // a str" would explain nothing.
                if (PyUnicode_Check(key) && !is_text(key)) return " has a key that" + not_text(key, "a str");
                if (!is_text(key)) return " has a key that is " + shown(key) + ", not a str";
                constexpr std::size_t longest = 30;
                const std::string_view term = text_view(key);
                where += "['" + std::string(term.substr(0, longest)) + (term.size() > longest ? "...']" : "']");
                if (auto found = departure(item, shape.substr(1), where)) return found;
                where.resize(at);
            }
            return std::nullopt;
        }
        case 'r':
            if (is_number(value)) return std::nullopt;
            return " is " + shown(value) + ", not a float";
        case 'i':
            // bool is a subclass of int and is refused here, whereas is_count lets True through as
            // 1.
            if (PyLong_Check(value) && !PyBool_Check(value)) return std::nullopt;
            return " is " + shown(value) + ", not an int";
        default:
            if (is_count(value)) return std::nullopt;
            return " is " + shown(value) + ", not a non-negative integer below 2**32";
    }
}

// The message for a table of `shape` (whose name in signatures is `expected`).
std::string table_mismatch(std::string_view name, py::handle value, std::string_view shape, std::string_view expected) {
    std::string where(name);
    // With shape "dlr" and the name "tf", the value {"cat": [1.0, None]} gives a message that
    // starts "tf['cat'][1] is". The general message is left for values in which the walk finds
    // nothing wrong.
    if (auto found = departure(value.ptr(), shape, where)) return where + *found;
    return std::string(name) + " must be " + std::string(expected) + ", got " + shown(value.ptr());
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

std::string mismatch(std::string_view name, py::handle, const Allow& loaded) {
    return std::string(name) + loaded.mismatch;
}

std::string mismatch(std::string_view name, py::handle value, const PyTexts&) {
    PyObject* obj = value.ptr();
    if (PyList_Check(obj) || PyTuple_Check(obj)) {
        // Names the first item that is no text. If every item passes, or the value is neither a
        // list nor a tuple, the general message below is used.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(obj); ++i) {
            PyObject* item = PySequence_Fast_GET_ITEM(obj, i);
            if (!is_text(item)) return std::string(name) + "[" + std::to_string(i) + "]" + not_text(item, "a str");
        }
    }
    return mismatch(name, value, "a list of texts (list[str])");
}

std::string mismatch(std::string_view name, py::handle value, const Flag&) {
    return mismatch(name, value, "a bool (True or False)");
}

std::string mismatch(std::string_view name, py::handle value, const ModeName&) {
    // A str that still failed to load cannot be answered with "must be a str", so not_text says
    // what is wrong with it.
    if (PyUnicode_Check(value.ptr())) return std::string(name) + not_text(value.ptr(), "a str");
    return mismatch(name, value, "a str");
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
    // A bare number gets a hint on how to write it per field: 0.5 for `b` reads "b must be a list
    // of floats, got 0.5 (one value per field, e.g. [0.5, 0.5] for two)".
    if (!is_number(obj)) return table_mismatch(name, value, "lr", "a list of floats");
    return mismatch(name, value, "a list of floats") + " (one value per field, e.g. [" + shown(obj) + ", " +
           shown(obj) + "] for two)";
}

std::string mismatch(std::string_view name, py::handle value, const FilePath&) {
    return mismatch(name, value, "a path (str, bytes or os.PathLike)");
}

std::string mismatch(std::string_view name, py::handle value, const PyObjects&) {
    return mismatch(name, value, "a sequence of documents (any objects)");
}

std::string mismatch(std::string_view name, py::handle value, const PyRecords&) {
    PyObject* obj = value.ptr();
    if (PyList_Check(obj) || PyTuple_Check(obj)) {
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(obj); ++i) {
            PyObject* item = PySequence_Fast_GET_ITEM(obj, i);
            if (!PyDict_Check(item)) {
                return std::string(name) + "[" + std::to_string(i) + "] is " + shown(item) +
                       ", not a record (a dict such as {\"title\": ...})";
            }
        }
    }
    return mismatch(name, value, "a list of records (dicts)");
}

std::string mismatch(std::string_view name, py::handle value, const TermValues&) {
    return table_mismatch(name, value, "dr", "dict[str, float]");
}

std::string mismatch(std::string_view name, py::handle value, const TermColumns&) {
    return table_mismatch(name, value, "dlr", "dict[str, list[float]]");
}

std::string mismatch(std::string_view name, py::handle value, const DocLengths&) {
    return table_mismatch(name, value, "lc", "list[int]");
}

std::string mismatch(std::string_view name, py::handle value, const DocumentNumbers&) {
    // 'i' rather than 'c': the walk passes negative and very large ints, so a list refused for
    // such a number gets the general message.
    return table_mismatch(name, value, "li", "list[int]");
}

std::string mismatch(std::string_view name, py::handle value, const DocumentCounts&) {
    return table_mismatch(name, value, "ldc", "list[dict[str, int]]");
}

std::string mismatch(std::string_view name, py::handle value, const FieldLengths&) {
    return table_mismatch(name, value, "llc", "list[list[int]]");
}

std::string mismatch(std::string_view name, py::handle value, const FieldCounts&) {
    // Read from the outside in: a list of lists of dicts whose values are counts. A bad count is
    // placed as in [1][0]['cat'].
    return table_mismatch(name, value, "lldc", "list[list[dict[str, int]]]");
}

}  // namespace termsift::python

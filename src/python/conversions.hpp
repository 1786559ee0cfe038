#pragma once
// Conversions between Python values and the index's native types that pybind11's standard
// casters cannot do safely or without copying: tokenized corpora as views over the caller's own
// strings, term-keyed dictionaries (interned later, with the object's vocabulary), and numbers
// whose conversion runs the caller's own code.
//
// Every conversion first takes what it reads into objects it owns (a tuple of a sequence's
// items, a list of a dict's items), because converting one item can run Python code (__float__,
// __index__, __iter__, a finaliser) that changes or frees the caller's containers. A value of the
// wrong type makes load() return false, which pybind11 reports as TypeError; an exception raised
// by the caller's own code propagates unchanged.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/document_source.hpp"
#include "python/filters.hpp"
#include "weights/weight_column.hpp"

namespace termsift::python {

namespace py = pybind11;

// Throws the Python exception that is set, to propagate it unchanged through pybind11.
[[noreturn]] inline void raise_python_error() { throw py::error_already_set(); }

// New Python objects whose failed allocation is MemoryError (pybind11's own constructors
// report it as RuntimeError).
inline PyObject* checked(PyObject* object) {
    if (!object) raise_python_error();
    return object;
}
inline py::list new_list(std::size_t size = 0) {
    return py::reinterpret_steal<py::list>(checked(PyList_New(static_cast<Py_ssize_t>(size))));
}
inline py::dict new_dict() { return py::reinterpret_steal<py::dict>(checked(PyDict_New())); }
inline PyObject* new_float(double value) { return checked(PyFloat_FromDouble(value)); }
inline PyObject* new_int(unsigned long long value) { return checked(PyLong_FromUnsignedLongLong(value)); }
// A str of UTF-8 bytes, strictly decoded (UnicodeDecodeError otherwise).
inline PyObject* new_str(std::string_view text) {
    return checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
}
// Sets item i of a new list, taking the reference.
inline void set_item(const py::list& list, std::size_t i, PyObject* item) {
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), item);
}

// Keeps the cyclic garbage collector, and so any finaliser it would call, from running while a
// table or a score list is converted to Python objects: the conversion must read the model as
// it was when it began, and a finaliser could replace the table being read.
class CollectorPause {
public:
    CollectorPause() : was_enabled_(PyGC_Disable() != 0) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    bool was_enabled_;
};

// A float argument or property value: float, or any object with __float__ or __index__.
struct Real {
    double value = 0.0;
};

// An unsigned integer argument or property value: int (or an object with __index__ or
// __int__) within U's range; floats, negative and out-of-range values are refused.
template <class U>
struct Unsigned {
    U value = 0;
};

bool load_real(py::handle src, bool convert, double& out);
// The value as an unsigned 64-bit integer, refused when negative or above `max`.
bool load_unsigned(py::handle src, bool convert, std::uint64_t max, std::uint64_t& out);

template <class U>
bool load_unsigned(py::handle src, bool convert, U& out) {
    std::uint64_t value = 0;
    if (!load_unsigned(src, convert, std::numeric_limits<U>::max(), value)) return false;
    out = static_cast<U>(value);
    return true;
}

// A token or text: str (as UTF-8), bytes or bytearray (byte for byte). A view of a str or bytes
// object stays valid as long as the object lives.
bool is_text(PyObject* obj);
std::string_view text_view(PyObject* obj);
// A token's or text's bytes in one step, or nullopt when it is no text (a str that cannot be
// encoded included).
std::optional<std::string_view> text_bytes(PyObject* obj);

// A sequence that is neither str nor bytes, as a tuple: a snapshot that Python code running later
// in the call (another argument's conversion, a collector's finaliser) cannot change.
bool as_tuple(py::handle src, py::object& out);
// The same of any iterable that is not a text (a generator, a map object), read once.
bool iterable_as_tuple(py::handle src, py::object& out);
// A sequence of texts as a tuple of str and bytes (bytearrays copied); false if an item is no text.
bool snapshot_texts(py::handle src, py::object& out);

// Loaders take pybind11's `convert` flag: with convert false they accept only values that
// convert without running any Python code (float, int, list, tuple, dict, str, bytes), which
// lets a container be read in place; with convert true, anything convertible, the container
// first snapshotted because converting an item may run the caller's code.

// Converts items[0, size) into `out`; false at the first that does not convert.
template <class T, class LoadItem>
bool load_items(PyObject* const* items, std::size_t size, bool convert, std::vector<T>& out, LoadItem load_item) {
    std::vector<T> values(size);
    for (std::size_t i = 0; i < size; ++i) {
        if (!load_item(items[i], convert, values[i])) return false;
    }
    out = std::move(values);
    return true;
}

// A sequence whose every item `load_item(item, convert, T&)` converts, as a vector.
template <class T, class LoadItem>
bool load_vector(py::handle src, bool convert, std::vector<T>& out, LoadItem load_item) {
    PyObject* obj = src.ptr();
    if (PyList_Check(obj) || PyTuple_Check(obj)) {
        const auto size = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(obj));
        if (load_items(PySequence_Fast_ITEMS(obj), size, false, out, load_item)) return true;
    }
    if (!convert) return false;
    py::object items;
    if (!as_tuple(src, items)) return false;
    const auto size = static_cast<std::size_t>(PyTuple_GET_SIZE(items.ptr()));
    return load_items(&PyTuple_GET_ITEM(items.ptr(), 0), size, true, out, load_item);
}

// A corpus or query batch (any iterable of token sequences), validated and copied
// up front: the tokens' bytes back to back, which Python code running later cannot change and
// which cost nothing to let go.
class PyCorpus : public DocumentSource {
public:
    bool load(py::handle src);
    std::size_t size() const override { return docs_.size(); }
    void tokens(std::size_t i, std::vector<std::string_view>& out) const override;
    // After a failed load: where and what the first mismatch was ("[3] is a str, ...").
    const std::string& mismatch() const { return mismatch_; }

private:
    bool add_document(PyObject* doc, std::size_t i);

    struct Document {
        std::size_t first_byte;  // in bytes_
        std::size_t end_token;   // in lengths_
    };
    std::string bytes_;                   // every token's bytes, document after document
    std::vector<std::uint32_t> lengths_;  // every token's length in bytes
    std::vector<Document> docs_;
    std::string mismatch_;
};

// Document texts (a sequence of them), validated and snapshotted up front, read in place.
class PyTexts {
public:
    bool load(py::handle src) { return snapshot_texts(src, texts_); }
    std::size_t size() const { return static_cast<std::size_t>(PyTuple_GET_SIZE(texts_.ptr())); }
    std::string_view text(std::size_t i) const;

private:
    py::object texts_;
};

// A dict with string keys, converted but not yet interned: keys back to back plus values.
template <class V>
struct TermEntries {
    std::string keys;
    std::vector<std::size_t> ends;
    std::vector<V> values;

    std::size_t size() const { return values.size(); }
    std::string_view key(std::size_t i) const {
        const std::size_t begin = i ? ends[i - 1] : 0;
        return std::string_view(keys).substr(begin, ends[i] - begin);
    }
    void add(std::string_view key, V value) {
        keys.append(key);
        ends.push_back(keys.size());
        values.push_back(std::move(value));
    }
};

using TermValues = TermEntries<double>;
using TermCounts = TermEntries<std::uint32_t>;
using TermColumns = TermEntries<WeightColumn>;

// list[int]: document lengths.
struct DocLengths {
    std::vector<std::uint32_t> values;
};

// A sequence of document numbers, as given (any sign; a value beyond 64 bits becomes the nearest
// 64-bit one, which no document has). A bool is no document number.
struct DocumentNumbers {
    std::vector<std::int64_t> values;
};
bool load_document_number(py::handle src, bool convert, std::int64_t& out);

// list[dict[str, int]]
struct DocumentCounts {
    std::vector<TermCounts> docs;
};

// A sequence of floats.
struct Reals {
    std::vector<double> values;
};

// A corpus given field by field: an iterable of corpora.
struct PyFieldedCorpus {
    std::vector<PyCorpus> fields;
    std::string mismatch;  // as PyCorpus::mismatch()
    bool load(py::handle src);
    // The fields as the model takes them.
    std::vector<const DocumentSource*> sources() const {
        std::vector<const DocumentSource*> out;
        out.reserve(fields.size());
        for (const PyCorpus& field : fields) out.push_back(&field);
        return out;
    }
};

// A type's name, for messages: at most a few dozen characters; with its article ("an int").
std::string type_name(PyObject* obj);
std::string a_type_name(PyObject* obj);
// What is wrong with `obj` where a text was `wanted` ("a str token"): " is a dict, not a str
// token", or for a str that UTF-8 cannot encode, the lone surrogate it holds.
std::string not_text(PyObject* obj, std::string_view wanted);

// Document records (an iterable of dicts), validated and snapshotted (the list; a record is
// copied, shallowly, when it goes into a result).
class PyRecords {
public:
    bool load(py::handle src);
    std::size_t size() const { return static_cast<std::size_t>(PyTuple_GET_SIZE(records_.ptr())); }
    // A new dict with the record's entries (the same key and value objects).
    py::dict copy(std::size_t i) const;

private:
    py::object records_;
};

// Any objects, as the documents get_topk_docs hands back: a sequence or any iterable that is not
// a text, snapshotted.
class PyObjects {
public:
    bool load(py::handle src) { return iterable_as_tuple(src, items_); }
    std::size_t size() const { return static_cast<std::size_t>(PyTuple_GET_SIZE(items_.ptr())); }
    // A new reference to item i.
    PyObject* item(std::size_t i) const {
        return Py_NewRef(PyTuple_GET_ITEM(items_.ptr(), static_cast<Py_ssize_t>(i)));
    }

private:
    py::object items_;
};

// list[list[int]] and list[list[dict[str, int]]], one entry per field.
struct FieldLengths {
    std::vector<std::vector<std::uint32_t>> fields;
};
struct FieldCounts {
    std::vector<DocumentCounts> fields;
};

// The dict's items, taken at once; raises RuntimeError as Python's own iteration does when the
// caller's code changed the dict's size while its values were converted.
class DictItems {
public:
    void load(py::handle dict);
    std::size_t size() const { return static_cast<std::size_t>(PyList_GET_SIZE(items_.ptr())); }
    PyObject* key(std::size_t i) const { return PyTuple_GET_ITEM(PyList_GET_ITEM(items_.ptr(), i), 0); }
    PyObject* value(std::size_t i) const { return PyTuple_GET_ITEM(PyList_GET_ITEM(items_.ptr(), i), 1); }
    void require_unchanged() const;

private:
    py::object dict_;
    py::object items_;
};

// Loads a dict whose keys are text and whose values `load_value` converts; false on any mismatch.
template <class V, class LoadValue>
bool load_term_entries(py::handle src, bool convert, TermEntries<V>& out, LoadValue load_value) {
    if (!PyDict_Check(src.ptr())) return false;
    TermEntries<V> entries;
    // First in place, which is safe while no value needs Python code to convert.
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    bool plain = true;
    while (plain && PyDict_Next(src.ptr(), &pos, &key, &item)) {
        V value{};
        plain = is_text(key) && load_value(item, false, value);
        if (plain) entries.add(text_view(key), std::move(value));
    }
    if (!plain) {
        if (!convert) return false;
        DictItems items;
        items.load(src);
        entries = {};
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (!is_text(items.key(i))) return false;
            V value{};
            if (!load_value(items.value(i), true, value)) return false;
            items.require_unchanged();
            entries.add(text_view(items.key(i)), std::move(value));
        }
    }
    out = std::move(entries);
    return true;
}

bool load_weights(py::handle src, bool convert, WeightColumn& out);
inline bool load_count(py::handle src, bool convert, std::uint32_t& out) { return load_unsigned(src, convert, out); }
inline bool load_counts(py::handle src, bool convert, TermCounts& out) {
    return load_term_entries(src, convert, out, load_count);
}
inline bool load_lengths(py::handle src, bool convert, std::vector<std::uint32_t>& out) {
    return load_vector(src, convert, out, load_count);
}
inline bool load_documents(py::handle src, bool convert, DocumentCounts& out) {
    return load_vector(src, convert, out.docs, load_counts);
}

// A flag: what pybind11's bool takes (True or False; with conversions, anything with __bool__).
struct Flag {
    bool value = false;
    operator bool() const { return value; }  // NOLINT(google-explicit-constructor): used as the bool it is
};
bool load_flag(py::handle src, bool convert, bool& out);

// A name (such as a mode's): a str.
struct ModeName {
    std::string value;
};
bool load_mode_name(py::handle src, ModeName& out);

// A file's path: a str, an os.PathLike whose __fspath__ gives a str, or bytes (taken as they are).
struct FilePath {
    std::string value;
};
bool load_file_path(py::handle src, FilePath& out);

}  // namespace termsift::python

namespace pybind11::detail {

#define TERMSIFT_CASTER(Type, Name, ...)              \
    template <>                                       \
    struct type_caster<Type> {                        \
        PYBIND11_TYPE_CASTER(Type, const_name(Name)); \
        bool load(handle src, bool convert) {         \
            (void)convert;                            \
            return __VA_ARGS__;                       \
        }                                             \
    };

TERMSIFT_CASTER(termsift::python::Real, "float", termsift::python::load_real(src, convert, value.value))
TERMSIFT_CASTER(termsift::python::Unsigned<std::size_t>, "int",
                termsift::python::load_unsigned(src, convert, value.value))
TERMSIFT_CASTER(termsift::python::Unsigned<std::uint32_t>, "int",
                termsift::python::load_unsigned(src, convert, value.value))
TERMSIFT_CASTER(termsift::python::PyCorpus,
                "collections.abc.Iterable[collections.abc.Sequence[str | bytes | bytearray]]", value.load(src))
TERMSIFT_CASTER(termsift::python::PyTexts, "collections.abc.Sequence[str | bytes | bytearray]", value.load(src))
TERMSIFT_CASTER(termsift::python::TermValues, "dict[str, float]",
                termsift::python::load_term_entries(src, convert, value, termsift::python::load_real))
TERMSIFT_CASTER(termsift::python::TermColumns, "dict[str, list[float]]",
                termsift::python::load_term_entries(src, convert, value, termsift::python::load_weights))
TERMSIFT_CASTER(termsift::python::DocLengths, "list[int]",
                termsift::python::load_vector(src, convert, value.values, termsift::python::load_count))
TERMSIFT_CASTER(termsift::python::DocumentNumbers, "collections.abc.Sequence[typing.SupportsIndex]",
                termsift::python::load_vector(src, convert, value.values, termsift::python::load_document_number))
TERMSIFT_CASTER(termsift::python::DocumentCounts, "list[dict[str, int]]",
                termsift::python::load_vector(src, convert, value.docs, termsift::python::load_counts))

TERMSIFT_CASTER(termsift::python::Reals, "collections.abc.Sequence[float]",
                termsift::python::load_vector(src, convert, value.values, termsift::python::load_real))
TERMSIFT_CASTER(termsift::python::PyFieldedCorpus,
                "collections.abc.Iterable[collections.abc.Iterable[collections.abc.Sequence[str | bytes | bytearray]]]",
                value.load(src))
TERMSIFT_CASTER(termsift::python::PyRecords, "collections.abc.Iterable[dict[K, V]]", value.load(src))
TERMSIFT_CASTER(termsift::python::PyObjects, "collections.abc.Iterable[T]", value.load(src))
TERMSIFT_CASTER(termsift::python::FieldLengths, "list[list[int]]",
                termsift::python::load_vector(src, convert, value.fields, termsift::python::load_lengths))
TERMSIFT_CASTER(termsift::python::FieldCounts, "list[list[dict[str, int]]]",
                termsift::python::load_vector(src, convert, value.fields, termsift::python::load_documents))

// A filter (indices or a mask: a sequence, or a buffer such as bytes or a NumPy array, which type
// checkers know as a buffer only from Python 3.12), a list of them (one per query), or None.
#define TERMSIFT_FILTER                                                            \
    "collections.abc.Sequence[typing.SupportsIndex] | typing_extensions.Buffer | " \
    "numpy.typing.NDArray[numpy.bool_ | numpy.integer]"
TERMSIFT_CASTER(termsift::python::Allow, TERMSIFT_FILTER " | collections.abc.Sequence[" TERMSIFT_FILTER "] | None",
                value.load(src))
#undef TERMSIFT_FILTER
TERMSIFT_CASTER(termsift::python::Flag, "bool", termsift::python::load_flag(src, convert, value.value))
TERMSIFT_CASTER(termsift::python::ModeName, "str", termsift::python::load_mode_name(src, value))
TERMSIFT_CASTER(termsift::python::FilePath, "str | bytes | os.PathLike[str] | os.PathLike[bytes]",
                termsift::python::load_file_path(src, value))

#undef TERMSIFT_CASTER

}  // namespace pybind11::detail

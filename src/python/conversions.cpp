/*
 * Turns Python arguments into native numbers, strings, token corpora and weight columns through
 * the CPython C API, and words the messages for values it refuses. The casters in the header call
 * these loaders; container loaders build on as_tuple and iterable_as_tuple, and text_bytes settles
 * what counts as a text. A fielded corpus passes each field to PyCorpus::load, which passes each
 * document to add_document, whose copied bytes tokens() later cuts into views. On a mismatch each
 * level puts its own index in front of the message. The reading methods rely on an earlier load
 * that returned true.
 */
#include "python/conversions.hpp"

#include <cstdio>
#include <span>
#include <stdexcept>
#include <string>

namespace termsift::python {

namespace {

// Looks only at the type's slots, so asking runs none of the caller's code. An __index__ is enough
// whichever flags are set. A str has none of these slots and is refused here, which matters
// because PyNumber_Long would otherwise parse "12" as a number.
bool has_number_slot(PyObject* obj, bool float_slot, bool int_slot) {
    const PyNumberMethods* number = Py_TYPE(obj)->tp_as_number;
    if (!number) return false;
    return number->nb_index || (float_slot && number->nb_float) || (int_slot && number->nb_int);
}

// The span borrows the tuple's own storage, so the tuple object must outlive it.
std::span<PyObject*> tuple_items(const py::object& tuple) {
    return {&PyTuple_GET_ITEM(tuple.ptr(), 0), static_cast<std::size_t>(PyTuple_GET_SIZE(tuple.ptr()))};
}

// A list's or tuple's own items; any other sequence's items as a snapshot tuple kept in `holder`.
// No Python code runs while the returned items are read, as long as nothing the caller's code
// can reach is called.
std::span<PyObject*> sequence_items(PyObject* obj, py::object& holder) {
    // For a subclass of list or tuple this reads the stored items directly; an overridden __iter__
    // or __getitem__ is not run.
    if (PyList_Check(obj)) return {PySequence_Fast_ITEMS(obj), static_cast<std::size_t>(PyList_GET_SIZE(obj))};
    if (PyTuple_Check(obj)) return {PySequence_Fast_ITEMS(obj), static_cast<std::size_t>(PyTuple_GET_SIZE(obj))};
    if (!as_tuple(obj, holder)) return {};
    return tuple_items(holder);
}

// str and bytes support indexing too, but without this exclusion the document "abc" would pass as
// the three tokens "a", "b" and "c".
bool is_sequence(PyObject* obj) { return PySequence_Check(obj) && !PyUnicode_Check(obj) && !PyBytes_Check(obj); }

// A token to keep: a new reference to a str or bytes, or a bytes copy of a bytearray (read
// directly, so that no buffer hook of a subclass runs).
PyObject* kept_text(PyObject* text) {
    if (!PyByteArray_Check(text)) return Py_NewRef(text);
    PyObject* copy = PyBytes_FromStringAndSize(PyByteArray_AS_STRING(text), PyByteArray_GET_SIZE(text));
    if (!copy) raise_python_error();
    return copy;
}

}  // namespace

// Writes `out` only once the caster has accepted the value.
bool load_flag(py::handle src, bool convert, bool& out) {
    py::detail::make_caster<bool> caster;
    if (!caster.load(src, convert)) return false;
    out = py::detail::cast_op<bool>(caster);
    return true;
}

bool load_mode_name(py::handle src, ModeName& out) {
    if (!PyUnicode_Check(src.ptr())) return false;
    const std::optional<std::string_view> text = text_bytes(src.ptr());
    if (!text) return false;
    out.value = *text;
    return true;
}

bool load_file_path(py::handle src, FilePath& out) {
    if (PyBytes_Check(src.ptr())) {  // bytes, as the path's own bytes
        out.value.assign(PyBytes_AS_STRING(src.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(src.ptr())));
        return true;
    }
    py::object path = py::reinterpret_borrow<py::object>(src);
    if (!PyUnicode_Check(src.ptr())) {
        if (PyObject_HasAttrString(src.ptr(), "__fspath__") != 1) return false;
        // Runs the object's own __fspath__, so an exception from it propagates instead of becoming
        // a mismatch.
        PyObject* fspath = PyOS_FSPath(src.ptr());
        if (!fspath) throw py::error_already_set();
        path = py::reinterpret_steal<py::object>(fspath);
        if (!PyUnicode_Check(path.ptr())) return false;
    }
    // The bytes belong to the str held by `path`, so they must be copied into `out` before `path`
    // is released.
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(path.ptr(), &size);
    if (!data) {  // a str that UTF-8 cannot hold (lone surrogates): refused as a str caster refuses it
        PyErr_Clear();
        return false;
    }
    out.value.assign(data, static_cast<std::size_t>(size));
    return true;
}

bool load_real(py::handle src, bool convert, double& out) {
    PyObject* obj = src.ptr();
    // A float subclass also ends here: its stored value is read and its own __float__ is not
    // called.
    if (PyFloat_Check(obj)) {
        out = PyFloat_AS_DOUBLE(obj);
        return true;
    }
    // Even a plain int is refused without `convert`, so load_vector's in-place pass fails on [1,
    // 2] and the list is converted again from a snapshot.
    if (!convert) return false;
    // Only an exact int takes this path, since an int subclass may define its own __float__; that
    // one goes through PyFloat_AsDouble below.
    if (PyLong_CheckExact(obj)) {
        out = PyLong_AsDouble(obj);
        // -1.0 is both a valid result and the error signal, so only the pending exception tells
        // them apart.
        if (out == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();  // too large for a double
            return false;
        }
        return true;
    }
    if (!has_number_slot(obj, true, false)) return false;
    out = PyFloat_AsDouble(obj);  // runs the object's own __float__ or __index__
    if (out == -1.0 && PyErr_Occurred()) raise_python_error();
    return true;
}

bool load_document_number(py::handle src, bool convert, std::int64_t& out) {
    PyObject* obj = src.ptr();
    // bool is a subclass of int, so without this test True would be taken as document 1.
    if (PyBool_Check(obj) || PyFloat_Check(obj)) return false;
    py::object as_int;
    if (!PyLong_Check(obj)) {
        if (!convert || !has_number_slot(obj, false, true)) return false;
        as_int = py::reinterpret_steal<py::object>(PyNumber_Index(obj));  // the object's own __index__
        if (!as_int) raise_python_error();
        obj = as_int.ptr();
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (value == -1 && PyErr_Occurred()) raise_python_error();
    // On overflow the call returns -1 with no exception set, so the sign of `overflow` picks the
    // limit: 2**70 becomes INT64_MAX and -2**70 becomes INT64_MIN.
    out = overflow > 0 ? INT64_MAX : overflow < 0 ? INT64_MIN : value;
    return true;
}

bool load_unsigned(py::handle src, bool convert, std::uint64_t max, std::uint64_t& out) {
    PyObject* obj = src.ptr();
    // A float has an __int__, so without this test 2.7 would be cut to 2. A bool is an int and
    // does pass, True as 1.
    if (PyFloat_Check(obj)) return false;
    py::object as_int;
    if (!PyLong_Check(obj)) {
        if (!convert || !has_number_slot(obj, false, true)) return false;
        as_int = py::reinterpret_steal<py::object>(PyNumber_Long(obj));  // the object's own __int__ or __index__
        if (!as_int) raise_python_error();
        obj = as_int.ptr();
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(obj);
    // The largest 64-bit value has the same bits as the error signal, so it is refused only if an
    // exception is pending.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();  // negative or too large
        return false;
    }
    // Keeps the narrowing cast in the header's template exact: for a 32-bit target 4294967296 is
    // refused here instead of wrapping to 0.
    if (value > max) return false;
    out = value;
    return true;
}

bool is_text(PyObject* obj) { return text_bytes(obj).has_value(); }

// The view borrows the object's storage. A non-ASCII str caches its UTF-8 form inside itself, so
// that view lasts as long as the str; a bytearray's view holds only until the bytearray is
// changed.
std::optional<std::string_view> text_bytes(PyObject* obj) {
    if (PyUnicode_Check(obj)) {
        // Most tokens are ASCII, whose characters are their UTF-8: read in place, no call.
        if (PyUnicode_IS_COMPACT_ASCII(obj)) {
            return std::string_view(static_cast<const char*>(PyUnicode_DATA(obj)),
                                    static_cast<std::size_t>(PyUnicode_GET_LENGTH(obj)));
        }
        Py_ssize_t size = 0;
        if (const char* data = PyUnicode_AsUTF8AndSize(obj, &size)) return std::string_view(data, size);
        // Only an encoding failure means "not a text"; anything else, such as running out of
        // memory, propagates.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) raise_python_error();
        PyErr_Clear();  // not encodable (lone surrogates): refused like any other mismatch
        return std::nullopt;
    }
    if (PyBytes_Check(obj)) return std::string_view(PyBytes_AS_STRING(obj), PyBytes_GET_SIZE(obj));
    if (PyByteArray_Check(obj)) return std::string_view(PyByteArray_AS_STRING(obj), PyByteArray_GET_SIZE(obj));
    return std::nullopt;
}

// Call this only on an object that is_text has accepted: a str's encoding is not checked for
// failure, and whatever is neither str nor bytes is read as a bytearray.
std::string_view text_view(PyObject* obj) {
    Py_ssize_t size = 0;
    if (PyUnicode_Check(obj)) {
        const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
        return {data, static_cast<std::size_t>(size)};
    }
    if (PyBytes_Check(obj)) return {PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj))};
    return {PyByteArray_AS_STRING(obj), static_cast<std::size_t>(PyByteArray_GET_SIZE(obj))};
}

bool as_tuple(py::handle src, py::object& out) {
    PyObject* obj = src.ptr();
    if (!is_sequence(obj)) return false;
    // An exact tuple comes back as itself with one more reference, since it cannot change; other
    // sequences are copied item by item.
    PyObject* tuple = PySequence_Tuple(obj);  // may run the sequence's own __len__, __iter__, __getitem__
    if (!tuple) raise_python_error();
    out = py::reinterpret_steal<py::object>(tuple);
    return true;
}

// Checking each item here is what lets text_view read the snapshot later without checks.
bool snapshot_texts(py::handle src, py::object& out) {
    if (!as_tuple(src, out)) return false;
    bool mutable_items = false;
    for (PyObject* text : tuple_items(out)) {
        if (!is_text(text)) return false;
        mutable_items = mutable_items || PyByteArray_Check(text);
    }
    if (!mutable_items) return true;
    // The tuple fixes which objects it holds but not a bytearray's contents, so one bytearray is
    // enough to have the tuple rebuilt, with bytes in its place and the other items shared.
    py::tuple copy(tuple_items(out).size());
    for (std::size_t i = 0; i < tuple_items(out).size(); ++i)
        PyTuple_SET_ITEM(copy.ptr(), i, kept_text(tuple_items(out)[i]));
    out = std::move(copy);
    return true;
}

std::string type_name(PyObject* obj) {
    constexpr std::size_t longest = 60;
    const std::string_view name = Py_TYPE(obj)->tp_name;
    // A 70-byte name gives its first 60 bytes and "...", 63 in all.
    return std::string(name.substr(0, longest)) + (name.size() > longest ? "..." : "");
}

std::string a_type_name(PyObject* obj) {
    const std::string name = type_name(obj);
    return (std::string_view("aeiouAEIOU").find(name.front()) != std::string_view::npos ? "an " : "a ") + name;
}

// The result starts with a space because callers append it to a position such as "[3][0]".
std::string not_text(PyObject* obj, std::string_view wanted) {
    if (!PyUnicode_Check(obj)) return " is " + a_type_name(obj) + ", not " + std::string(wanted);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(obj);
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 code = PyUnicode_READ_CHAR(obj, i);
        if (code >= 0xD800 && code <= 0xDFFF) {
            char point[16];
            std::snprintf(point, sizeof point, "U+%04X", static_cast<unsigned>(code));
            return " is a str that UTF-8 cannot encode: it holds a lone surrogate (" + std::string(point) +
                   " at index " + std::to_string(i) + "), which is no text";
        }
    }
    return " is a str that UTF-8 cannot encode";
}

bool iterable_as_tuple(py::handle src, py::object& out) {
    PyObject* obj = src.ptr();
    if (is_sequence(obj)) return as_tuple(src, out);
    if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj)) return false;
    const py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(obj));
    if (!iterator) {
        // A TypeError here is read as "not iterable" and becomes a mismatch; errors raised later,
        // while the items are drawn, propagate whatever their type.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise_python_error();
        PyErr_Clear();  // not iterable
        return false;
    }
    PyObject* tuple = PySequence_Tuple(iterator.ptr());  // runs the iterable's own code
    if (!tuple) raise_python_error();
    out = py::reinterpret_steal<py::object>(tuple);
    return true;
}

// Appends one document's tokens to the shared buffers. A refusal midway leaves the tokens already
// appended without an entry in docs_, so the corpus must not be used after false.
bool PyCorpus::add_document(PyObject* doc, std::size_t i) {
    const auto where = [i] { return "[" + std::to_string(i) + "]"; };
    if (PyUnicode_Check(doc) || PyBytes_Check(doc)) {
        mismatch_ = where() + " is " + a_type_name(doc) +
                    ", not a list of str tokens (tokenize it first, e.g. with termsift.tokenize)";
        return false;
    }
    if (!is_sequence(doc)) {
        mismatch_ = where() + " is " + a_type_name(doc) + ", not a list of str tokens";
        return false;
    }
    // Must live until the loop ends: for a sequence that is neither list nor tuple it owns the
    // items being read.
    py::object holder;
    const std::size_t first_byte = bytes_.size();
    // While the items are read no Python code runs: checking and copying a token call none of
    // the caller's code and start no collection.
    std::size_t j = 0;
    for (PyObject* token : sequence_items(doc, holder)) {
        const std::optional<std::string_view> bytes = text_bytes(token);
        if (!bytes) {
            mismatch_ = where() + "[" + std::to_string(j) + "]" + not_text(token, "a str token");
            return false;
        }
        const std::string_view text = *bytes;
        // lengths_ stores 32-bit sizes, so a longer token would lose its upper bits and shift
        // every later view.
        if (text.size() > UINT32_MAX) throw std::length_error("a token holds at most 4294967295 bytes");
        bytes_.append(text);
        lengths_.push_back(static_cast<std::uint32_t>(text.size()));
        ++j;
    }
    // Recorded only after all tokens passed. For [["ab", "c"], ["d"]] bytes_ is "abcd", lengths_
    // is 2, 1, 1, and docs_ holds {0, 2} and {3, 3}.
    docs_.push_back({first_byte, lengths_.size()});
    return true;
}

bool PyCorpus::load(py::handle src) {
    mismatch_.clear();
    py::object outer;
    // The outer iterable is drained before the old contents are cleared, so a refusal at this
    // point leaves the earlier documents in place.
    if (!iterable_as_tuple(src, outer)) {
        mismatch_ = " must be a list of token lists (list[list[str]]), got " + a_type_name(src.ptr());
        if (PyUnicode_Check(src.ptr())) mismatch_ += " (tokenize the text first, e.g. with termsift.tokenize)";
        return false;
    }
    bytes_.clear();
    lengths_.clear();
    docs_.clear();
    docs_.reserve(tuple_items(outer).size());
    std::size_t i = 0;
    // Signals are checked at documents 0, 1024, 2048 and so on. A signal handler may run Python
    // code there, which the loop survives because it walks the owned tuple and not the caller's
    // list.
    for (PyObject* doc : tuple_items(outer)) {
        // A large corpus takes a while to take in: let Ctrl-C through.
        if ((i & 1023) == 0 && PyErr_CheckSignals() != 0) raise_python_error();
        if (!add_document(doc, i++)) return false;
    }
    return true;
}

// The views point into bytes_ and hold until the next load or the corpus's end.
void PyCorpus::tokens(std::size_t i, std::vector<std::string_view>& out) const {
    out.clear();
    const char* at = bytes_.data() + docs_[i].first_byte;
    // A document's first token is where the previous one ended. In the example at add_document,
    // document 1 starts at token 2 and byte 3 and yields "d".
    for (std::size_t t = i ? docs_[i - 1].end_token : 0; t < docs_[i].end_token; ++t) {
        out.emplace_back(at, lengths_[t]);
        at += lengths_[t];
    }
}

std::string_view PyTexts::text(std::size_t i) const { return text_view(tuple_items(texts_)[i]); }

void DictItems::load(py::handle dict) {
    dict_ = py::reinterpret_borrow<py::object>(dict);
    // The list holds references to every key and value, so those returned by key() and value()
    // survive even if the caller's code empties the dict.
    items_ = py::reinterpret_steal<py::object>(PyDict_Items(dict.ptr()));
    if (!items_) raise_python_error();
}

void DictItems::require_unchanged() const {
    // Compares sizes only: a value replaced under an existing key goes unnoticed, and the
    // snapshot's value is used.
    if (PyDict_GET_SIZE(dict_.ptr()) != PyList_GET_SIZE(items_.ptr())) {
        PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
        raise_python_error();
    }
}

// Has the signature load_term_entries expects of a value loader, so a dict of lists becomes one
// column per term. `out` is assigned only after the whole list has converted.
bool load_weights(py::handle src, bool convert, WeightColumn& out) {
    std::vector<double> dense;
    if (!load_vector(src, convert, dense, load_real)) return false;
    out = WeightColumn(ExplicitColumn{std::make_shared<const ExplicitWeights>(ExplicitWeights::from_dense(dense))});
    return true;
}

bool PyFieldedCorpus::load(py::handle src) {
    py::object outer;
    if (!iterable_as_tuple(src, outer)) {
        mismatch = " must be a list of fields, each a list of token lists (list[list[list[str]]]), got " +
                   a_type_name(src.ptr());
        return false;
    }
    // Fields are loaded into a local vector and moved over at the end, so a refused field leaves
    // `fields` as it was.
    std::vector<PyCorpus> loaded(tuple_items(outer).size());
    for (std::size_t f = 0; f < loaded.size(); ++f) {
        if (!loaded[f].load(tuple_items(outer)[f])) {
            // The indices read outside in: "[1][3][0] is an int" means field 1, document 3, token
            // 0.
            mismatch = "[" + std::to_string(f) + "]" + loaded[f].mismatch() +
                       " (a fielded corpus is a list of fields, each a list of token lists)";
            return false;
        }
    }
    fields = std::move(loaded);
    return true;
}

// Only the outer sequence is fixed here; the dicts are still the caller's, so a change made to one
// before copy() shows in the copy.
bool PyRecords::load(py::handle src) {
    if (!iterable_as_tuple(src, records_)) return false;
    for (PyObject* record : tuple_items(records_)) {
        if (!PyDict_Check(record)) return false;
    }
    return true;
}

py::dict PyRecords::copy(std::size_t i) const {
    return py::reinterpret_steal<py::dict>(checked(PyDict_Copy(tuple_items(records_)[i])));
}

}  // namespace termsift::python

#include "python/filters.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

#include "python/conversions.hpp"

namespace termsift::python {

namespace {

// An item of a buffer read as its format says (copied out, since a strided buffer's items need
// not be aligned); unsigned values beyond 63 bits become the largest, which no document has.
template <class T>
T read(const char* at) {
    T value;
    std::memcpy(&value, at, sizeof(T));
    return value;
}
std::int64_t item_value(const char* at, char kind, Py_ssize_t size) {
    switch (kind) {
        case '?':
            return read<bool>(at) ? 1 : 0;
        case 'b':
            return read<std::int8_t>(at);
        case 'B':
            return read<std::uint8_t>(at);
        case 'h':
            return read<std::int16_t>(at);
        case 'H':
            return read<std::uint16_t>(at);
        case 'i':
            return read<std::int32_t>(at);
        case 'I':
            return read<std::uint32_t>(at);
        case 'Q':
        case 'L':
        case 'N': {
            const std::uint64_t wide = size == 8 ? read<std::uint64_t>(at) : read<std::uint32_t>(at);
            return wide > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(wide);
        }
        default:
            return size == 8 ? read<std::int64_t>(at) : read<std::int32_t>(at);
    }
}

// A buffer's items (a NumPy array, a memoryview) as a filter: bools as a mask, integers as
// document numbers. nullopt when `src` has no one-dimensional buffer of either.
std::optional<DocumentFilter> buffer_filter(PyObject* src, std::string& mismatch) {
    if (!PyObject_CheckBuffer(src)) return std::nullopt;
    Py_buffer view{};
    if (PyObject_GetBuffer(src, &view, PyBUF_FORMAT | PyBUF_STRIDES) != 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    const std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> release(&view, PyBuffer_Release);
    if (view.ndim != 1) {
        mismatch = " must be one-dimensional, got " + std::to_string(view.ndim) + " dimensions";
        return std::nullopt;
    }
    const std::string format = view.format ? view.format : "B";
    const char kind = format.back();
    const bool mask = kind == '?';
    if (!mask && std::string("bBhHiIlLqQnN").find(kind) == std::string::npos) {
        mismatch = " holds items of format '" + format + "', not bools or integers";
        return std::nullopt;
    }
    DocumentFilter filter;
    filter.form = mask ? DocumentFilter::Form::mask : DocumentFilter::Form::indices;
    const auto* base = static_cast<const char*>(view.buf);
    for (Py_ssize_t i = 0; i < view.shape[0]; ++i) {
        const char* at = base + i * view.strides[0];
        const std::int64_t value = item_value(at, kind, view.itemsize);
        if (mask) {
            filter.mask.push_back(static_cast<std::uint8_t>(value != 0));
        } else {
            filter.indices.push_back(value);
        }
    }
    return filter;
}

// One filter: bytes or a bytearray (a mask), a list or tuple of bools (a mask) or of ints
// (document numbers), or a buffer of bools or integers.
std::optional<DocumentFilter> one_filter(PyObject* src, std::string& mismatch) {
    DocumentFilter filter;
    if (PyBytes_Check(src) || PyByteArray_Check(src)) {
        const std::string_view bytes = text_view(src);
        filter.form = DocumentFilter::Form::mask;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const auto flag = static_cast<unsigned char>(bytes[i]);
            if (flag > 1) {
                mismatch = "[" + std::to_string(i) + "] is byte " + std::to_string(flag) + ", not 0 or 1 (a mask)";
                return std::nullopt;
            }
            filter.mask.push_back(flag);
        }
        return filter;
    }
    if (!PyList_Check(src) && !PyTuple_Check(src)) return buffer_filter(src, mismatch);
    const auto size = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(src));
    PyObject* const* items = PySequence_Fast_ITEMS(src);
    const bool mask = size > 0 && PyBool_Check(items[0]);
    filter.form = mask ? DocumentFilter::Form::mask : DocumentFilter::Form::indices;
    for (std::size_t i = 0; i < size; ++i) {
        const bool is_bool = PyBool_Check(items[i]);
        if (mask && is_bool) {
            filter.mask.push_back(items[i] == Py_True ? 1 : 0);
            continue;
        }
        std::int64_t number = 0;
        if (!mask && !is_bool && load_document_number(items[i], false, number)) {
            filter.indices.push_back(number);
            continue;
        }
        mismatch =
            "[" + std::to_string(i) + "] is " + a_type_name(items[i]) +
            (mask ? ", not a bool (a mask holds bools only)" : ", not an int (a list of indices holds ints only)");
        return std::nullopt;
    }
    return filter;
}

// Whether `src` is a list of filters rather than a filter: a list or tuple whose first item is a
// sequence or buffer itself.
bool holds_filters(PyObject* src) {
    if (!PyList_Check(src) && !PyTuple_Check(src)) return false;
    if (PySequence_Fast_GET_SIZE(src) == 0) return false;
    PyObject* first = PySequence_Fast_ITEMS(src)[0];
    return PyList_Check(first) || PyTuple_Check(first) || PyBytes_Check(first) || PyByteArray_Check(first) ||
           (PyObject_CheckBuffer(first) && !PyLong_Check(first));
}

}  // namespace

bool Allow::load(py::handle src) {
    filters.clear();
    mismatch.clear();
    given = !src.is_none();
    if (!given) return true;
    per_query = holds_filters(src.ptr());
    if (!per_query) {
        std::optional<DocumentFilter> filter = one_filter(src.ptr(), mismatch);
        if (!filter) {
            if (mismatch.empty()) {
                mismatch =
                    " must be a list of document indices, a mask of bools (list, bytes, NumPy array), one "
                    "such filter per query, or None; got " +
                    a_type_name(src.ptr());
            }
            return false;
        }
        filters.push_back(std::move(*filter));
        return true;
    }
    const auto size = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(src.ptr()));
    for (std::size_t q = 0; q < size; ++q) {
        std::string problem;
        std::optional<DocumentFilter> filter = one_filter(PySequence_Fast_ITEMS(src.ptr())[q], problem);
        if (!filter) {
            mismatch = "[" + std::to_string(q) + "]" +
                       (problem.empty() ? " is " + a_type_name(PySequence_Fast_ITEMS(src.ptr())[q]) + ", not a filter"
                                        : problem);
            return false;
        }
        filters.push_back(std::move(*filter));
    }
    return true;
}

AllowedLists::AllowedLists(const Allow& allow, std::size_t queries, std::size_t doc_n, bool ascending) {
    if (!allow.given) return;
    if (allow.per_query && allow.filters.size() != queries) {
        throw std::invalid_argument("allow holds " + std::to_string(allow.filters.size()) + " filters for " +
                                    std::to_string(queries) + " queries: give one filter per query, or one for all");
    }
    for (const DocumentFilter& filter : allow.filters) lists_.push_back(filter.allowed(doc_n, ascending));
    spans_.reserve(queries);
    for (std::size_t q = 0; q < queries; ++q) spans_.emplace_back(lists_[allow.per_query ? q : 0]);
}

std::size_t AllowedLists::largest() const {
    std::size_t most = 0;
    for (const auto& list : lists_) most = std::max(most, list.size());
    return most;
}

}  // namespace termsift::python

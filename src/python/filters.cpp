#include "python/filters.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>

#include "python/conversions.hpp"

namespace termsift::python {

namespace {

// How a buffer's items are laid out, from its format ("<q", ">h", "?", "l"): bools or integers
// of `size` bytes (the exporter's itemsize, trusted over the standard size that a format with an
// explicit byte order implies), in the byte order the format names.
struct ItemLayout {
    bool mask = false;  // bools
    bool is_signed = false;
    bool big_endian = false;
    std::size_t size = 0;
};

// The layout, or nullopt (with `mismatch` said) for a format of other items.
std::optional<ItemLayout> item_layout(const char* given, Py_ssize_t itemsize, std::string& mismatch) {
    const std::string_view format = given ? given : "B";  // no format: unsigned bytes
    std::string_view kind = format;
    ItemLayout layout;
    layout.big_endian = std::endian::native == std::endian::big;
    if (!kind.empty() && std::string_view("@=<>!").find(kind.front()) != std::string_view::npos) {
        if (kind.front() == '<') layout.big_endian = false;
        if (kind.front() == '>' || kind.front() == '!') layout.big_endian = true;
        kind.remove_prefix(1);
    }
    const bool known =
        kind.size() == 1 && std::string_view("?bBhHiIlLqQnN").find(kind.front()) != std::string_view::npos;
    if (!known || (itemsize != 1 && itemsize != 2 && itemsize != 4 && itemsize != 8)) {
        mismatch = " holds items of format '" + std::string(format.substr(0, 20)) + "', not bools or integers";
        return std::nullopt;
    }
    layout.mask = kind.front() == '?';
    layout.is_signed = !layout.mask && std::islower(static_cast<unsigned char>(kind.front())) != 0;
    layout.size = static_cast<std::size_t>(itemsize);
    return layout;
}

// The item at `at` (copied out byte by byte, since a strided buffer's items need not be
// aligned); unsigned values beyond 63 bits become the largest, which no document has.
std::int64_t item_value(const char* at, const ItemLayout& layout) {
    unsigned char bytes[8];
    std::memcpy(bytes, at, layout.size);
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < layout.size; ++i) {
        value |= std::uint64_t{bytes[layout.big_endian ? layout.size - 1 - i : i]} << (8 * i);
    }
    if (layout.mask) return value != 0 ? 1 : 0;
    const bool negative = layout.is_signed && (value >> (8 * layout.size - 1)) != 0;
    if (negative) {
        if (layout.size < 8) value |= ~std::uint64_t{0} << (8 * layout.size);
        return std::bit_cast<std::int64_t>(value);
    }
    return value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(value);
}

// A buffer of `src`, released when it goes: with strides where the exporter has them (NumPy's
// non-contiguous views), and without indirect items (which no filter has).
class BufferView {
public:
    // False (with no Python error) when `src` exports no buffer as asked.
    bool get(PyObject* src) {
        if (!PyObject_CheckBuffer(src)) return false;
        if (PyObject_GetBuffer(src, &view_, PyBUF_FORMAT | PyBUF_STRIDES) != 0) {
            PyErr_Clear();
            return false;
        }
        held_ = true;
        return true;
    }
    ~BufferView() {
        if (held_) PyBuffer_Release(&view_);
    }
    BufferView() = default;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;

    const Py_buffer& operator*() const { return view_; }
    const Py_buffer* operator->() const { return &view_; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// Whether `src` is a single bool or integer held in a buffer (a NumPy scalar, a 0-d array):
// its value then, else nullopt. `mask` says whether it holds a bool.
std::optional<std::int64_t> scalar_item(PyObject* src, bool& mask) {
    BufferView view;
    if (!view.get(src) || view->ndim != 0 || !view->buf) return std::nullopt;
    std::string ignored;
    const std::optional<ItemLayout> layout = item_layout(view->format, view->itemsize, ignored);
    if (!layout) return std::nullopt;
    mask = layout->mask;
    return item_value(static_cast<const char*>(view->buf), *layout);
}

// A buffer's items (a NumPy array, a memoryview, a ctypes array) as a filter: bools as a mask,
// integers as document numbers. nullopt when `src` has no one-dimensional buffer of either.
// What the buffer protocol lets an exporter leave out is read as it says: no format is unsigned
// bytes, no shape len / itemsize items, no strides C order (ctypes gives none).
std::optional<DocumentFilter> buffer_filter(PyObject* src, std::string& mismatch) {
    BufferView view;
    // A single value (a NumPy scalar) is refused as an int is.
    if (!view.get(src) || view->ndim == 0) return std::nullopt;
    if (view->ndim != 1) {
        mismatch = " must be one-dimensional, got " + std::to_string(view->ndim) + " dimensions";
        return std::nullopt;
    }
    if (view->suboffsets) {
        mismatch = " is a buffer of indirect items (suboffsets), not an array";
        return std::nullopt;
    }
    const std::optional<ItemLayout> layout = item_layout(view->format, view->itemsize, mismatch);
    if (!layout) return std::nullopt;
    const Py_ssize_t count = view->shape ? view->shape[0] : view->len / view->itemsize;
    const Py_ssize_t stride = view->strides ? view->strides[0] : view->itemsize;
    DocumentFilter filter;
    filter.form = layout->mask ? DocumentFilter::Form::mask : DocumentFilter::Form::indices;
    if (layout->mask) {
        filter.mask.reserve(static_cast<std::size_t>(count));
    } else {
        filter.indices.reserve(static_cast<std::size_t>(count));
    }
    const auto* base = static_cast<const char*>(view->buf);
    for (Py_ssize_t i = 0; i < count; ++i) {
        const std::int64_t value = item_value(base + i * stride, *layout);
        if (layout->mask) {
            filter.mask.push_back(static_cast<std::uint8_t>(value));
        } else {
            filter.indices.push_back(value);
        }
    }
    return filter;
}

// A flag of a mask: a bool, Python's or NumPy's.
std::optional<std::uint8_t> mask_flag(PyObject* item) {
    if (PyBool_Check(item)) return item == Py_True ? 1 : 0;
    bool is_bool = false;
    const std::optional<std::int64_t> value = scalar_item(item, is_bool);
    if (!is_bool) return std::nullopt;
    return static_cast<std::uint8_t>(*value);
}

// Items of a list or tuple: a mask's flags (bools) or document numbers (anything with __index__
// but a bool: an int, a NumPy integer).
std::optional<DocumentFilter> items_filter(std::span<PyObject* const> items, std::string& mismatch) {
    DocumentFilter filter;
    const bool mask = !items.empty() && mask_flag(items[0]).has_value();
    filter.form = mask ? DocumentFilter::Form::mask : DocumentFilter::Form::indices;
    // A type seen to hold no bool is not asked again (a list of a million NumPy integers).
    PyTypeObject* numbers = nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* item = items[i];
        if (mask) {
            if (const std::optional<std::uint8_t> flag = mask_flag(item)) {
                filter.mask.push_back(*flag);
                continue;
            }
        } else if (PyLong_CheckExact(item) || Py_TYPE(item) == numbers ||
                   (Py_TYPE(item)->tp_as_number && Py_TYPE(item)->tp_as_number->nb_index && !mask_flag(item))) {
            std::int64_t number = 0;
            if (load_document_number(item, true, number)) {  // runs the item's own __index__
                if (!PyLong_CheckExact(item)) numbers = Py_TYPE(item);
                filter.indices.push_back(number);
                continue;
            }
        }
        mismatch =
            "[" + std::to_string(i) + "] is " + a_type_name(item) +
            (mask ? ", not a bool (a mask holds bools only)" : ", not an int (a list of indices holds ints only)");
        return std::nullopt;
    }
    return filter;
}

// A list or tuple as a tuple of its items, which the caller's code (an item's __index__, a
// buffer's exporter) cannot change while they are read.
py::tuple snapshot(PyObject* sequence) {
    if (PyTuple_Check(sequence)) return py::reinterpret_borrow<py::tuple>(sequence);
    return py::reinterpret_steal<py::tuple>(checked(PyList_AsTuple(sequence)));
}

std::span<PyObject* const> tuple_items(const py::tuple& tuple) {
    return {&PyTuple_GET_ITEM(tuple.ptr(), 0), static_cast<std::size_t>(PyTuple_GET_SIZE(tuple.ptr()))};
}

// One filter: bytes or a bytearray (a mask), a list or tuple of bools (a mask) or of integers
// (document numbers), or a buffer of bools or integers.
std::optional<DocumentFilter> one_filter(PyObject* src, std::string& mismatch) {
    if (PyBytes_Check(src) || PyByteArray_Check(src)) {
        DocumentFilter filter;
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
    const py::tuple items = snapshot(src);
    return items_filter(tuple_items(items), mismatch);
}

// Whether `src` is a list of filters rather than a filter: a list or tuple whose first item is a
// sequence or an array itself (not a single value, such as a NumPy integer, that exports a
// buffer too).
bool holds_filters(const py::tuple& src) {
    if (PyTuple_GET_SIZE(src.ptr()) == 0) return false;
    PyObject* first = PyTuple_GET_ITEM(src.ptr(), 0);
    if (PyList_Check(first) || PyTuple_Check(first) || PyBytes_Check(first) || PyByteArray_Check(first)) return true;
    if (PyLong_Check(first) || !PyObject_CheckBuffer(first)) return false;
    BufferView view;
    return !view.get(first) || view->ndim != 0;
}

}  // namespace

bool Allow::load(py::handle src) {
    filters.clear();
    mismatch.clear();
    given = !src.is_none();
    if (!given) return true;
    const bool sequence = PyList_Check(src.ptr()) || PyTuple_Check(src.ptr());
    const py::tuple items = sequence ? snapshot(src.ptr()) : py::tuple();
    per_query = sequence && holds_filters(items);
    if (!per_query) {
        std::optional<DocumentFilter> filter =
            sequence ? items_filter(tuple_items(items), mismatch) : one_filter(src.ptr(), mismatch);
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
    const std::span<PyObject* const> queries = tuple_items(items);
    for (std::size_t q = 0; q < queries.size(); ++q) {
        std::string problem;
        std::optional<DocumentFilter> filter = one_filter(queries[q], problem);
        if (!filter) {
            mismatch = "[" + std::to_string(q) + "]" +
                       (problem.empty() ? " is " + a_type_name(queries[q]) + ", not a filter" : problem);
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

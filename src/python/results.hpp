#pragma once
// Query results as Python lists: each refused up front, with MemoryError, when it would not fit
// in the memory available, and built with allocations that fail as MemoryError.

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "python/conversions.hpp"
#include "model/Base.hpp"

namespace termsift::python {

using FloatLists = py::typing::List<py::typing::List<float>>;
using IntLists = py::typing::List<py::typing::List<int>>;
// Lists of the caller's own documents, whatever they are: "list[list[T]]" in signatures, where T
// is what the documents given are.
class ObjectLists : public py::list {
    PYBIND11_OBJECT_DEFAULT(ObjectLists, py::list, PyList_Check)
};
// Lists of copies of the caller's records: "list[list[dict[K, V]]]", K and V those of the records.
class RecordLists : public py::list {
    PYBIND11_OBJECT_DEFAULT(RecordLists, py::list, PyList_Check)
};

// Bytes a Python float takes (object and list slot), an int (at most 2**30), and a record copy.
constexpr double float_bytes = sizeof(PyFloatObject) + sizeof(PyObject*);
constexpr double index_bytes = 32 + sizeof(PyObject*);
constexpr double record_bytes = 256 + sizeof(PyObject*);
// Bytes of an entry of the native results that a batch makes before it converts them, and which
// live until the whole result is made: a score, a top-k entry (its score and document), a
// document kept (of get_topk_docs).
constexpr double native_score_bytes = sizeof(double);
constexpr double native_document_bytes = sizeof(std::uint32_t);
constexpr double native_top_bytes = native_score_bytes + native_document_bytes;

// Refuses, before any work, a batch whose results would not fit in memory: `per_query` entries
// for each query, each of `entry_bytes` (every copy of it that lives at once: the native entry a
// result is converted from as well as the converted one); `what` names the operation.
void require_room_for_results(std::size_t queries, std::size_t per_query, double entry_bytes, const char* what);

// A query's entries: all documents for scores, the n best otherwise (n larger than the documents
// is refused later, with its own message).
inline std::size_t kept_per_query(const Base& self, std::size_t n) { return std::min(n, self.doc_n()); }

// A list with one entry per query, each made by `to_python` (a new object); the collector waits.
template <class Lists, class Rows, class ToPython>
Lists lists_of(const Rows& rows, ToPython to_python) {
    const CollectorPause pause;
    py::list out = new_list(rows.size());
    for (std::size_t q = 0; q < rows.size(); ++q) set_item(out, q, to_python(rows[q]).release().ptr());
    return py::reinterpret_steal<Lists>(out.release());
}

py::typing::Tuple<FloatLists, IntLists> topk_result(const TopK& top);

}  // namespace termsift::python

template <>
struct pybind11::detail::handle_type_name<termsift::python::ObjectLists> {
    static constexpr auto name = const_name("list[list[T]]");
};
template <>
struct pybind11::detail::handle_type_name<termsift::python::RecordLists> {
    static constexpr auto name = const_name("list[list[dict[K, V]]]");
};

#pragma once
// The `allow` argument of query batches: no filter, one filter for the whole batch, or one per
// query, each a list of document numbers (ints or anything with __index__, such as NumPy
// integers) or a mask of one bool per document (a list of bools, Python's or NumPy's, bytes or
// a bytearray of 0x00 and 0x01); or a one-dimensional buffer (a NumPy array, a memoryview, a
// ctypes array) of integers, read as numbers, or of bools, read as a mask, in the byte order its
// format names. Taken into native filters up front; checked against the document count later.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "search/document_filter.hpp"

namespace termsift::python {

namespace py = pybind11;

struct Allow {
    bool given = false;
    bool per_query = false;
    std::vector<DocumentFilter> filters;  // one, or one per query
    std::string mismatch;                 // after a failed load: what is wrong, after the name

    bool load(py::handle src);
};

// A batch's allowed documents, once the model is locked: one list per query (shared when one
// filter serves the batch).
class AllowedLists {
public:
    // Checks `allow` against the batch's `queries` and the model's `doc_n`: IndexError and
    // ValueError as DocumentFilter::allowed says, and ValueError for a per-query list of other
    // than one filter per query. `ascending` as DocumentFilter::allowed.
    AllowedLists(const Allow& allow, std::size_t queries, std::size_t doc_n, bool ascending);
    // Empty when no filter was given.
    std::span<const std::span<const std::uint32_t>> spans() const { return spans_; }
    // The most documents one query may get.
    std::size_t largest() const;

private:
    std::vector<std::vector<std::uint32_t>> lists_;
    std::vector<std::span<const std::uint32_t>> spans_;
};

}  // namespace termsift::python

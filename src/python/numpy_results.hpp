#pragma once
// Query results as NumPy arrays (as_numpy=True), filled in place without a Python object per
// value. NumPy is an optional extra, imported on first use.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <cstddef>
#include <cstdint>

#include "python/registration.hpp"
#include "python/results.hpp"

namespace termsift::python {

namespace py = pybind11;

// A float64 or int64 array, as signatures name it for type checkers.
class ScoreArray : public py::object {
    using object::object;
};
class IndexArray : public py::object {
    using object::object;
};
// What get_scores and get_topk return: lists, or arrays when asked.
using ScoresResult = py::typing::Union<FloatLists, ScoreArray, py::typing::List<ScoreArray>>;
using TopKResult =
    py::typing::Union<py::typing::Tuple<FloatLists, IntLists>, py::typing::Tuple<ScoreArray, IndexArray>>;

// get_scores(..., as_numpy=True): one array of queries x doc_n scores, or with a filter one
// array per query of its allowed documents' scores.
ScoresResult numpy_scores(Base& self, const Queries& queries, const Allow& allow, const BatchOptions& options);
// get_topk(..., as_numpy=True): arrays of queries x n scores and indices; a row of a query whose
// filter allows fewer than n documents is padded with NaN and -1.
TopKResult numpy_topk(Base& self, const Queries& queries, std::size_t n, const Allow& allow,
                      const BatchOptions& options);

}  // namespace termsift::python

namespace pybind11::detail {
template <>
struct handle_type_name<termsift::python::ScoreArray> {
    static constexpr auto name = const_name("numpy.typing.NDArray[numpy.float64]");
};
template <>
struct handle_type_name<termsift::python::IndexArray> {
    static constexpr auto name = const_name("numpy.typing.NDArray[numpy.int64]");
};
}  // namespace pybind11::detail

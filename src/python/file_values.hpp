#pragma once
// The tables of a model file as native values, at a bounded cost whatever the file holds. A
// pickle can name one list or dict thousands of times, so a small file can stand for a huge
// table: each value's native size, counted through its repeats, is checked against the memory
// available before it is built, and an object named again is converted once. Ctrl-C is polled
// throughout. A value of the wrong shape is refused with py::cast_error (RuntimeError).

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "index/doc_term_counts.hpp"
#include "index/interruption.hpp"
#include "index/term_map.hpp"
#include "index/vocabulary.hpp"

namespace termsift::python {

namespace py = pybind11;

class FileValues {
public:
    // `key` names the value in messages; `interruption` is polled.
    FileValues(std::string_view key, const Interruption& interruption) : key_(key), interruption_(interruption) {}

    std::vector<double> reals(py::handle value);                            // list[float]
    std::vector<std::uint32_t> counts(py::handle value);                    // list[int]
    std::vector<std::vector<std::uint32_t>> count_lists(py::handle value);  // list[list[int]]
    TermMap<double> term_values(py::handle value, Vocabulary& terms);       // dict[str, float]
    std::vector<TermMap<double>> term_value_lists(py::handle value, Vocabulary& terms);
    DocTermCounts doc_term_counts(py::handle value, Vocabulary& terms);  // list[dict[str, int]]
    std::vector<DocTermCounts> doc_term_count_lists(py::handle value, Vocabulary& terms);

    // Refuses the value: it is not a `type`.
    [[noreturn]] void refuse(const char* type) const;

private:
    std::string key_;
    const Interruption& interruption_;
};

}  // namespace termsift::python

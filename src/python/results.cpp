/*
 * Estimates the memory that a batch's result will take before it is computed, and converts
 * finished top-k results into a pair of Python lists of lists.
 */
#include "python/results.hpp"

#include "python/available_memory.hpp"
#include "python/tables.hpp"

namespace termsift::python {

void require_room_for_results(std::size_t queries, std::size_t per_query, double entry_bytes, const char* what) {
    // Multiplied as doubles, so that an enormous batch cannot wrap around std::size_t and pass as
    // a small one.
    require_memory(static_cast<double>(queries) * static_cast<double>(per_query) * entry_bytes,
                   std::string("the result of ") + what + " (" + std::to_string(queries) + " queries x " +
                       std::to_string(per_query) + " entries)",
                   "pass fewer queries at a time, or a smaller n");
}

py::typing::Tuple<FloatLists, IntLists> topk_result(const TopK& top) {
    const auto scores = lists_of<FloatLists>(top.scores, [](const std::vector<double>& s) { return float_list(s); });
    const auto indices =
        lists_of<IntLists>(top.indices, [](const std::vector<std::uint32_t>& i) { return int_list(i); });
    // PyTuple_Pack takes references of its own, so both lists are only lent to it here.
    return py::reinterpret_steal<py::typing::Tuple<FloatLists, IntLists>>(
        checked(PyTuple_Pack(2, scores.ptr(), indices.ptr())));
}

}  // namespace termsift::python

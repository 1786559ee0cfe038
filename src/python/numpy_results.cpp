/*
 * Runs get_scores and get_topk with NumPy arrays as the result. Each function splits its work in
 * two callables for querying: `ready` checks the room and prepares what needs Python, and the
 * second does the native search. Unfiltered scores and top results go straight into arrays
 * allocated in `ready`, through raw pointers. Filtered scores differ in length from query to
 * query, so they are gathered natively first and then copied into one array each.
 */
#include "python/numpy_results.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "python/filters.hpp"

namespace termsift::python {

namespace {

// Raises ImportError, naming the extra, when NumPy cannot be imported.
void require_numpy() {
    try {
        py::module_::import("numpy");
    } catch (py::error_already_set& error) {
        // Only a failed import gets the install hint; another error raised while NumPy loads
        // passes through unchanged.
        if (!error.matches(PyExc_ImportError)) throw;
        throw py::import_error(
            "as_numpy=True needs NumPy, which is not installed: pip install numpy (or termsift[numpy])");
    }
}

// An array of rows x columns entries, C order; its entries are written later, without the
// interpreter lock, through `data`.
template <class T>
py::array_t<T> matrix(std::size_t rows, std::size_t columns, T*& data) {
    // NumPy leaves this memory uninitialised, so the caller has to write every entry, padding
    // included.
    py::array_t<T> out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(columns)});
    // The pointer stays good while some reference to the array lives; moving `out` moves the
    // handle and not the buffer.
    data = out.mutable_data();
    return out;
}

using Floats = py::array_t<double>;
using Indices = py::array_t<std::int64_t>;

}  // namespace

ScoresResult numpy_scores(Base& self, const Queries& queries, const Allow& allow, const BatchOptions& options) {
    if (allow.given) {
        std::optional<AllowedLists> allowed;
        const auto ready = [&] {
            allowed.emplace(allow, queries.size(), self.doc_n(), false);
            require_room_for_results(queries.size(), allowed->largest(), sizeof(double) + native_score_bytes,
                                     "get_scores");
            // Placed in `ready` so that a missing NumPy ends the call before any query is scored.
            require_numpy();
        };
        const auto scores =
            querying(self, ready, [&] { return self.get_allowed_scores(queries, allowed->spans(), options); });
        py::list out = new_list(queries.size());
        for (std::size_t q = 0; q < scores.size(); ++q) {
            Floats row(static_cast<py::ssize_t>(scores[q].size()));
            std::copy(scores[q].begin(), scores[q].end(), row.mutable_data());
            // release() hands over the array's reference with the pointer, so `row` no longer
            // drops it when it goes out of scope.
            set_item(out, q, row.release().ptr());
        }
        return py::reinterpret_steal<ScoresResult>(out.release());
    }
    Floats out;
    double* data = nullptr;
    std::size_t doc_n = 0;
    const auto ready = [&] {
        // Read once per attempt, so the array's width and the row stride below are the same
        // number.
        doc_n = self.doc_n();
        require_room_for_results(queries.size(), doc_n, sizeof(double), "get_scores");
        require_numpy();
        out = matrix(queries.size(), doc_n, data);
    };
    querying(self, ready, [&] {
        // Starts at zero inside the callable, so an attempt that runs again fills from the first
        // row.
        std::size_t q = 0;
        // Row q begins at data + q * doc_n: with 4 documents, the third query (q = 2) writes
        // entries 8 to 11. This needs the visits to come one at a time, in query order.
        self.visit_scores(
            queries, [&](std::span<const double> score) { std::copy(score.begin(), score.end(), data + q++ * doc_n); },
            options);
    });
    return py::reinterpret_steal<ScoresResult>(out.release());
}

TopKResult numpy_topk(Base& self, const Queries& queries, std::size_t n, const Allow& allow,
                      const BatchOptions& options) {
    TopKFilter filter;
    Floats scores;
    Indices indices;
    double* score_data = nullptr;
    std::int64_t* index_data = nullptr;
    std::size_t width = 0;
    const auto ready = [&] {
        filter.ready(self, allow, queries.size(), n, sizeof(double) + sizeof(std::int64_t) + native_top_bytes,
                     "get_topk");
        require_numpy();
        width = kept_per_query(self, n);  // n itself, or the call is refused for n > doc_n
        scores = matrix(queries.size(), width, score_data);
        indices = matrix(queries.size(), width, index_data);
    };
    querying(self, ready, [&] {
        const TopK top = self.get_topk(queries, n, options, filter.spans());
        for (std::size_t q = 0; q < top.indices.size(); ++q) {
            double* row_scores = score_data + q * width;
            std::int64_t* row_indices = index_data + q * width;
            const std::size_t kept = top.indices[q].size();
            std::copy(top.scores[q].begin(), top.scores[q].end(), row_scores);
            // The copy converts each index to a signed 64-bit integer, which leaves -1 free to
            // mark padding.
            std::copy(top.indices[q].begin(), top.indices[q].end(), row_indices);
            // With width 3 and a filter that allows 2 documents, kept is 2 and only the last
            // column is padded. A full row has an empty range here.
            std::fill(row_scores + kept, row_scores + width, std::numeric_limits<double>::quiet_NaN());
            std::fill(row_indices + kept, row_indices + width, std::int64_t{-1});
        }
    });
    return py::reinterpret_steal<TopKResult>(py::make_tuple(scores, indices).release());
}

}  // namespace termsift::python

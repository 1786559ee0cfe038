#pragma once
// The bounds the pruned searches compare with the best score so far, widened so that rounding
// cannot make a bound fall below a score it bounds.

#include <algorithm>
#include <cstddef>
#include <utility>

#include "search/query_term.hpp"

namespace termsift {

// A bound summed in any order, and scores summed in query order, differ from the real sums by
// at most one rounding per addition; bounds are widened by more than that.
inline double widened(double bound, std::size_t terms) {
    return bound * (1.0 + static_cast<double>(terms + 2) * 0x1p-50) + 1e-300;
}

// The range of weight * idf over a column's listed documents.
inline std::pair<double, double> product_range(const QueryTerm& term) {
    const WeightColumn::ListedRange& range = term.column->listed_range();
    const double a = range.min * term.idf;
    const double b = range.max * term.idf;
    return {std::min(a, b), std::max(a, b)};
}

}  // namespace termsift

/*
 * Picks the indices of the n highest scores, best first: a partition moves them to the front in
 * linear time, and just that front is then sorted.
 */
#include "index/top_k.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace termsift {

void select_top(std::span<const double> scores, std::size_t n, std::vector<std::uint32_t>& out) {
    // A strict total order over indices, so the selection is reproducible.
    const auto better = [&](std::uint32_t a, std::uint32_t b) {
        const double sa = scores[a], sb = scores[b];
        const bool nan_a = std::isnan(sa), nan_b = std::isnan(sb);
        // NaN would break the ordering, so it ranks below every number; scores {2, NaN, 5, 5} give
        // 2, 3, 0, 1.
        if (nan_a || nan_b) return nan_a == nan_b ? a < b : nan_b;
        return sa != sb ? sa > sb : a < b;
    };
    out.resize(scores.size());
    std::iota(out.begin(), out.end(), std::uint32_t{0});
    if (n < out.size()) std::nth_element(out.begin(), out.begin() + n, out.end(), better);
    out.resize(n);
    std::sort(out.begin(), out.end(), better);
}

}  // namespace termsift

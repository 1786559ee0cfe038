#include "search/top_k.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace termsift {

void select_top(std::span<const double> scores, std::size_t n, std::vector<std::uint32_t>& scratch,
                std::vector<std::uint32_t>& out) {
    // A strict total order over indices, so the selection is reproducible.
    const auto better = [&](std::uint32_t a, std::uint32_t b) {
        const double sa = scores[a], sb = scores[b];
        const bool nan_a = std::isnan(sa), nan_b = std::isnan(sb);
        if (nan_a || nan_b) return nan_a == nan_b ? a < b : nan_b;
        return sa != sb ? sa > sb : a < b;
    };
    if (scores.size() > UINT32_MAX) throw std::length_error("document indices are 32-bit: at most 4294967295 scores");
    const auto keep_best = [&](std::size_t count) {
        if (count < scratch.size()) std::nth_element(scratch.begin(), scratch.begin() + count, scratch.end(), better);
        scratch.resize(std::min(count, scratch.size()));
    };

    // One pass with a candidate buffer of 2n: whenever it fills, keep its n best and let only
    // documents better than the n-th of them in. Each compaction costs O(n) and follows n
    // insertions, so the pass is O(N), and only the final n are sorted.
    scratch.clear();
    const std::size_t capacity = 2 * n;
    bool bounded = false;
    std::uint32_t threshold = 0;
    double threshold_score = 0.0;
    for (std::uint32_t i = 0; i < scores.size() && n > 0; ++i) {
        // Most documents fall below the threshold; a plain comparison settles those.
        if (bounded && (scores[i] < threshold_score || !better(i, threshold))) continue;
        scratch.push_back(i);
        if (scratch.size() == capacity) {
            keep_best(n);
            threshold = *std::max_element(scratch.begin(), scratch.end(), better);
            threshold_score = scores[threshold];
            bounded = true;
        }
    }
    keep_best(n);
    std::sort(scratch.begin(), scratch.end(), better);
    out.assign(scratch.begin(), scratch.end());
}

}  // namespace termsift

/*
 * Compresses a dense weight vector into a fill value and the ascending entries that differ from
 * it, comparing bit patterns so that -0.0 and each NaN come back exactly.
 */
#include "weights/kinds/explicit.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>

namespace termsift {

ExplicitWeights ExplicitWeights::from_dense(std::span<const double> weights) {
    if (weights.size() > UINT32_MAX) throw std::length_error("a weight vector holds at most 4294967295 entries");
    // The fill is the majority bit pattern when there is one (found by majority vote), else +0.0.
    std::uint64_t candidate = 0;
    std::size_t votes = 0;
    for (const double w : weights) {
        const auto bits = std::bit_cast<std::uint64_t>(w);
        if (votes == 0) candidate = bits;
        // Adding size_t(-1) wraps round to subtracting one; votes is at least 1 then, since a zero
        // count has just taken bits as candidate.
        votes += bits == candidate ? 1 : std::size_t(-1);
    }
    const auto count = static_cast<std::size_t>(std::count_if(
        weights.begin(), weights.end(), [&](double w) { return std::bit_cast<std::uint64_t>(w) == candidate; }));
    // The vote may end on a minority: 1, 2, 3 leaves candidate 3 with count 1, and 2 > 3 fails.
    const std::uint64_t fill = 2 * count > weights.size() ? candidate : 0;

    ExplicitWeights out;
    out.length = weights.size();
    out.fill = std::bit_cast<double>(fill);
    for (std::size_t i = 0; i < weights.size(); ++i) {
        if (std::bit_cast<std::uint64_t>(weights[i]) == fill) continue;
        out.docs.push_back(static_cast<std::uint32_t>(i));
        out.values.push_back(weights[i]);
    }
    return out;
}

}  // namespace termsift

#include "weights/nonzero_docs.hpp"

#include <cmath>

namespace termsift {

namespace {

// The documents below n for which `chosen` holds.
template <class Chosen>
NonzeroDocs docs_where(std::size_t n, Chosen chosen) {
    NonzeroDocs out;
    for (std::size_t i = 0; i < n; ++i) {
        if (!chosen(i)) continue;
        out.docs.push_back(static_cast<std::uint32_t>(i));
        if (out.docs.size() > n / dense_share) {
            out.dense = true;
            out.docs = {};
            break;
        }
    }
    return out;
}

}  // namespace

NonzeroDocs NonzeroDocs::of(std::span<const double> weights) {
    // Zero of either sign counts as zero; NaN does not.
    return docs_where(weights.size(), [&](std::size_t i) { return weights[i] != 0.0; });
}

NonzeroDocs NonzeroDocs::degenerate(std::span<const double> norms) {
    return docs_where(norms.size(), [&](std::size_t i) { return norms[i] == 0.0 || std::isnan(norms[i]); });
}

}  // namespace termsift

#pragma once
// The column kind for arbitrary weights written by a caller: a fill value plus the entries that
// differ from it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace termsift {

// Arbitrary weights, as written by a caller: `fill` everywhere but at `docs`.
struct ExplicitWeights {
    std::size_t length = 0;
    double fill = 0.0;
    std::vector<std::uint32_t> docs;  // ascending
    std::vector<double> values;       // aligned with docs

    static ExplicitWeights from_dense(std::span<const double> weights);
};

struct ExplicitColumn {
    std::shared_ptr<const ExplicitWeights> weights;

    std::size_t length() const { return weights->length; }
    std::span<const std::uint32_t> listed() const { return weights->docs; }
    double listed_weight(std::size_t j, std::size_t) const { return weights->values[j]; }
    const double* weights_by_posting() const { return weights->values.data(); }
    double other_weight(std::size_t) const { return weights->fill; }
    bool others_dense() const { return weights->fill != 0.0; }  // NaN included
    std::span<const std::uint32_t> others_nonzero() const { return {}; }
};

}  // namespace termsift

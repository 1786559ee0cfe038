#pragma once
// The documents that scoring must visit besides a column's listed ones.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace termsift {

// Past this share of documents with a non-zero weight, one pass over every document beats
// merging their list with the postings.
inline constexpr std::size_t dense_share = 16;

// A set of documents that scoring must visit besides the listed ones: ascending, or `dense`
// (and empty) when they are so many that listing them saves nothing.
struct NonzeroDocs {
    std::vector<std::uint32_t> docs;
    bool dense = false;

    // The documents whose weight is not zero (NaN included).
    static NonzeroDocs of(std::span<const double> weights);
    // The documents whose length norm is 0 or NaN.
    static NonzeroDocs degenerate(std::span<const double> norms);
};

}  // namespace termsift

#pragma once
// Selection of the best-scoring documents of one score list.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace termsift {

// A document with its score as a key that orders as results do: a smaller key is a higher
// score, NaN after every number, +0.0 and -0.0 alike; equal keys order by document.
struct Candidate {
    std::uint64_t key;
    std::uint32_t doc;
    auto operator<=>(const Candidate&) const = default;
};
std::uint64_t result_key(double score);

// Replaces `out` with the indices of the n best scores, best first: descending score, NaN
// after every number, equal scores by ascending index. Requires n <= scores.size(). `scratch`
// is working space, reused between calls.
void select_top(std::span<const double> scores, std::size_t n, std::vector<Candidate>& scratch,
                std::vector<std::uint32_t>& out);

}  // namespace termsift

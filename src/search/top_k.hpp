#pragma once
// Selection of the best-scoring documents of one score list.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace termsift {

// Replaces `out` with the indices of the n best scores, best first: descending score, NaN
// after every number, equal scores by ascending index. Requires n <= scores.size(). `scratch`
// is working space, reused between calls.
void select_top(std::span<const double> scores, std::size_t n, std::vector<std::uint32_t>& scratch,
                std::vector<std::uint32_t>& out);

}  // namespace termsift

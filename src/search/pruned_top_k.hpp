#pragma once
// The best documents of one query without scoring every document (MaxScore): documents that
// only the query's low-weight terms contain are skipped once the n-th best score found so far
// is out of their reach, and every document that may still enter is scored exactly, term by
// term in query order, as exhaustive scoring scores it. The result is exhaustive scoring's
// result, bit for bit, or nothing when the query's weights do not allow the bounds to be proved.
// Queries whose weights all fall along one rank order (presence weights by descending present
// weight, parameter weights by ascending norm, fielded weights by descending weight with every
// field present) go through documents by rank, where each window is bounded by the weights from
// its first rank on; others go in document order.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "search/best_so_far.hpp"
#include "search/eligibility.hpp"
#include "search/pruned_scratch.hpp"
#include "search/query_term.hpp"

namespace termsift {

// The n best documents of a prunable query among doc_n (n <= doc_n), best first (descending
// score, equal scores by ascending index), as select_top orders exhaustive scores; their scores
// go to `scores`. With `allowed`, the n best of the documents it allows (n no more than those).
// `plan` is pruned_plan's for the query.
void pruned_top(std::span<const QueryTerm> query, const PrunedPlan& plan, std::size_t doc_n, std::size_t n,
                PrunedScratch& scratch, std::vector<std::uint32_t>& out, std::vector<double>& scores,
                AllowedBits allowed = nullptr);

}  // namespace termsift

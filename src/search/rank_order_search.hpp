#pragma once
// The pruned search for queries whose weights all fall along one rank order: the documents go by
// rank, window after window, each window bounded by its tokens' weights from its first rank on,
// and the search ends once no document left can reach the best n so far.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "search/best_so_far.hpp"
#include "search/eligibility.hpp"
#include "search/pruned_scratch.hpp"

namespace termsift {

// The n best documents of a query that `ranked` orders (0 < n <= doc_n), as pruned_top gives them.
void rank_order_top(std::span<const QueryTerm> query, std::size_t doc_n, std::size_t n, PrunedScratch& scratch,
                    const RankedQuery& ranked, std::vector<std::uint32_t>& out, std::vector<double>& scores,
                    AllowedBits allowed = nullptr);

}  // namespace termsift

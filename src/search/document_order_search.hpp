#pragma once
// The pruned search that goes through the documents in index order, window after window
// (MaxScore): the tokens whose bounds together fall below the best n so far stop proposing
// documents, and only the documents the others propose are scored exactly.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "search/best_so_far.hpp"
#include "search/pruned_scratch.hpp"
#include "search/query_term.hpp"

namespace termsift {

// The n best documents of a prunable query (0 < n <= doc_n), as pruned_top gives them.
void document_order_top(std::span<const QueryTerm> query, std::size_t doc_n, std::size_t n, PrunedScratch& scratch,
                        std::vector<std::uint32_t>& out, std::vector<double>& scores, AllowedBits allowed = nullptr);

}  // namespace termsift

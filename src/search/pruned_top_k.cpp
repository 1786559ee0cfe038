/*
 * Empties the outputs, settles the trivial queries, then hands the rest to the search its plan
 * chose.
 */
#include "search/pruned_top_k.hpp"

#include "search/best_so_far.hpp"
#include "search/document_order_search.hpp"
#include "search/rank_order_search.hpp"

namespace termsift {

void pruned_top(std::span<const QueryTerm> query, const PrunedPlan& plan, std::size_t doc_n, std::size_t n,
                PrunedScratch& scratch, std::vector<std::uint32_t>& out, std::vector<double>& scores,
                AllowedBits allowed) {
    // Cleared before any return, as a batch's threads reuse score buffers between queries.
    out.clear();
    scores.clear();
    if (n == 0) return;
    // pruned_plan gives an empty query a plan too, with `ranked` unset.
    if (query.empty()) {  // every document scores +0.0
        BestSoFar(n, doc_n, scratch.kept, allowed).result(out, scores);
        return;
    }
    if (plan.ranked) {
        rank_order_top(query, doc_n, n, scratch, *plan.ranked, out, scores, allowed);
    } else {
        document_order_top(query, doc_n, n, scratch, out, scores, allowed);
    }
}

}  // namespace termsift

#include "search/eligibility.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "search/pruning_bounds.hpp"
#include "weights/rank_order.hpp"

namespace termsift {

namespace {

// Whether bounds hold over the query's weights in any rank order that bounds them: no IDF is
// negative and every listed weight is finite and at least the absent weight. A window's bound is
// then its top weight times the IDF, a document's score is at least the score of a document no
// token lists, and sums grow with their terms.
bool ranked_terms_bounded(std::span<const QueryTerm> query, double absent) {
    double total = 0.0;
    for (const QueryTerm& term : query) {
        if (!std::isfinite(term.idf) || term.idf < 0.0) return false;
        const WeightColumn::ListedRange& range = term.column->listed_range();
        if (!range.finite || !(range.min >= absent)) return false;
        total += std::max(range.max, absent) * term.idf;
    }
    return total <= DBL_MAX / 4;
}

}  // namespace

std::optional<RankedQuery> ranked_query(std::span<const QueryTerm> query, std::size_t doc_n) {
    if (query.empty()) return std::nullopt;
    const std::optional<RankedKind> kind = query.front().column->ranked_kind(doc_n);
    if (!kind) return std::nullopt;
    for (const QueryTerm& term : query.subspan(1)) {
        const std::optional<RankedKind> other = term.column->ranked_kind(doc_n);
        if (!other || other->computation != kind->computation || other->weight != kind->weight) return std::nullopt;
    }
    if (!ranked_terms_bounded(query, kind->absent)) return std::nullopt;
    RankedQuery ranked{kind->weight, nullptr, kind->absent};
    // One computation, one order. A presence column always has its view; the others' may fail
    // (weights that do not fall along the order), and are asked here, before the search.
    const std::size_t asked = kind->weight == RankedWeight::key ? 1 : query.size();
    for (const QueryTerm& term : query.first(asked)) {
        const std::optional<RankedView> view = term.column->ranked_view();
        if (!view) return std::nullopt;
        ranked.order = view->order;
    }
    return ranked;
}

std::optional<PrunedPlan> pruned_plan(std::span<const QueryTerm> query, std::size_t doc_n) {
    if (query.size() > 64) return std::nullopt;  // one bit per token
    // Built here (the rank order and its bitmaps), read by pruned_top.
    if (std::optional<RankedQuery> ranked = ranked_query(query, doc_n)) return PrunedPlan{ranked};
    double total = 0.0;
    for (const QueryTerm& term : query) {
        const WeightColumn& column = *term.column;
        if (!std::isfinite(term.idf) || column.others_dense() || !column.others_nonzero().empty()) return std::nullopt;
        if (column.length() < doc_n || !column.listed_range().finite) return std::nullopt;
        const auto [low, high] = product_range(term);
        if (!(low >= 0.0)) return std::nullopt;  // a negative product: sums would not grow with their terms
        total += high;
    }
    if (!(total <= DBL_MAX / 4)) return std::nullopt;
    for (const QueryTerm& term : query) term.column->listed_bits();
    return PrunedPlan{};
}

}  // namespace termsift

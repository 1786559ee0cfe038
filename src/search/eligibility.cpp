#include "search/eligibility.hpp"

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

// Presence weights rank documents by descending present weight; the absent weight must be +-0.0
// everywhere, or one finite positive value.
std::optional<RankedQuery> presence_ranked(std::span<const QueryTerm> query, std::size_t doc_n,
                                           const PresenceWeights& shared) {
    if (shared.doc_count() != doc_n) return std::nullopt;
    RankedQuery ranked;
    if (shared.absent_nonzero().dense || !shared.absent_nonzero().docs.empty()) {
        const std::optional<double> absent = shared.uniform_absent();
        if (!absent || !std::isfinite(*absent) || !(*absent > 0.0)) return std::nullopt;
        ranked.absent = *absent;
    }
    for (const QueryTerm& term : query) {
        if (term.column->presence_weights() != &shared) return std::nullopt;
    }
    if (!ranked_terms_bounded(query, ranked.absent)) return std::nullopt;
    ranked.order = &shared.rank_order();
    return ranked;
}

// Parameter weights rank documents by ascending norm, for rows whose weights fall along it; the
// absent weights must be +-0.0 everywhere.
std::optional<RankedQuery> parameter_ranked(std::span<const QueryTerm> query, std::size_t doc_n,
                                            const ParameterWeights& shared) {
    if (shared.doc_count() != doc_n || shared.degenerate_docs().dense || !shared.degenerate_docs().docs.empty()) {
        return std::nullopt;
    }
    for (const QueryTerm& term : query) {
        const ParameterColumn* column = term.column->parameter_column();
        if (!column || column->weights.get() != &shared || shared.absent_dense(column->row)) return std::nullopt;
    }
    if (!ranked_terms_bounded(query, 0.0)) return std::nullopt;
    for (const QueryTerm& term : query) {
        if (!shared.falls_along_ranks(term.column->parameter_column()->row)) return std::nullopt;
    }
    return RankedQuery{&shared.rank_order(), shared.formula(), nullptr, 0.0};
}

// Fielded weights rank documents by descending weight with every field present, for columns on
// no earlier weights whose absent weights are +-0.0 everywhere.
std::optional<RankedQuery> fielded_ranked(std::span<const QueryTerm> query, std::size_t doc_n,
                                          const FieldWeights& shared) {
    if (shared.doc_count() != doc_n) return std::nullopt;
    for (const QueryTerm& term : query) {
        const FieldColumn* column = term.column->field_column();
        if (!column || column->weights.get() != &shared || column->term->length != doc_n) return std::nullopt;
        if (column->term->others.dense || !column->term->others.docs.empty()) return std::nullopt;
    }
    if (!ranked_terms_bounded(query, 0.0)) return std::nullopt;
    for (const QueryTerm& term : query) {
        if (!term.column->field_ranked_row()) return std::nullopt;
    }
    const FieldRanking* ranking = shared.ranking();
    return RankedQuery{&ranking->order, nullptr, ranking, 0.0};
}

}  // namespace

std::optional<RankedQuery> ranked_query(std::span<const QueryTerm> query, std::size_t doc_n) {
    if (query.empty()) return std::nullopt;
    const WeightColumn& first = *query.front().column;
    if (const PresenceWeights* presence = first.presence_weights()) return presence_ranked(query, doc_n, *presence);
    if (const ParameterColumn* parameter = first.parameter_column()) {
        return parameter_ranked(query, doc_n, *parameter->weights);
    }
    if (const FieldColumn* field = first.field_column()) return fielded_ranked(query, doc_n, *field->weights);
    return std::nullopt;
}


bool prunable(std::span<const QueryTerm> query, std::size_t doc_n) {
    if (query.size() > 64) return false;  // one bit per token
    // Built here, read by pruned_top.
    if (const std::optional<RankedQuery> ranked = ranked_query(query, doc_n)) {  // builds the rank order
        if (!ranked->fields) {  // fielded rows keep bitmaps of their own
            for (const QueryTerm& term : query) term.column->listed_bits();
        }
        return true;
    }
    double total = 0.0;
    for (const QueryTerm& term : query) {
        const WeightColumn& column = *term.column;
        if (!std::isfinite(term.idf) || column.others_dense() || !column.others_nonzero().empty()) return false;
        if (column.length() < doc_n || !column.listed_range().finite) return false;
        const auto [low, high] = product_range(term);
        if (!(low >= 0.0)) return false;  // a negative product: sums would not grow with their terms
        total += high;
    }
    if (!(total <= DBL_MAX / 4)) return false;
    for (const QueryTerm& term : query) term.column->listed_bits();
    return true;
}

}  // namespace termsift

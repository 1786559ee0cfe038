/*
 * Computes the weight of every posting from its row's parameter and its document's norm, and
 * decides which rows can be searched in rank order. The constructor stores the posted weights and
 * notes which norms could give an absent term a weight. ranked_kind turns down rows on those
 * notes, and ranked_view on falls_along_ranks, which walks the shared rank order once and
 * remembers its verdict per row.
 */
#include "weights/kinds/parameter.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace termsift {

ParameterWeights::ParameterWeights(std::vector<double> norm, std::vector<double> parameters, Postings postings,
                                   ParameterFormula formula, std::vector<std::uint32_t> counts)
    : norm_(std::move(norm)),
      parameters_(std::move(parameters)),
      postings_(std::move(postings)),
      formula_(formula),
      counts_(std::move(counts)),
      falls_(std::make_unique<std::atomic<std::int8_t>[]>(postings_.rows())) {
    present_.resize(postings_.docs.size());
    for (std::size_t r = 0; r < postings_.rows(); ++r) {
        for (std::size_t p = postings_.offsets[r]; p < postings_.offsets[r + 1]; ++p) {
            const double f = counts_.empty() ? 1.0 : static_cast<double>(counts_[p]);
            present_[p] = formula_(f, parameters_[r], norm_[postings_.docs[p]]);
        }
    }
    // With an ordinary parameter (finite, not zero) the absent weight (k + 1) * 0 / (0 + k * norm)
    // is +-0.0 unless k * norm is zero or NaN: where the norm is 0 or NaN, or where the product
    // underflows, which min_ordinary_norm_ bounds.
    degenerate_ = NonzeroDocs::degenerate(norm_);
    min_ordinary_norm_ = INFINITY;
    for (const double norm : norm_) {
        if (norm != 0.0 && !std::isnan(norm)) min_ordinary_norm_ = std::min(min_ordinary_norm_, std::fabs(norm));
    }
}

const RankOrder& ParameterWeights::rank_order() const {
    return *rank_order_.get([&] { return std::optional(rank_by(norm_, true, postings_)); });
}

bool ParameterWeights::falls_along_ranks(std::size_t row) const {
    // 0 means undecided, 1 falls, -1 does not. Relaxed order is enough: threads that race here
    // reach the same verdict, and the flag announces no other data.
    const std::int8_t decided = falls_[row].load(std::memory_order_relaxed);
    if (decided != 0) return decided > 0;
    const RankOrder& order = rank_order();
    const auto weight_at = [&](std::size_t rank) { return formula_(1.0, parameters_[row], order.key[rank]); };
    bool falls = true;
    double previous = INFINITY;
    std::size_t next_window = 0;  // the first multiple of rank_window not checked yet
    for (RankCursor ranks = ranked_postings(row); falls && ranks.rank() != RankCursor::none; ranks.advance()) {
        const double w = weight_at(ranks.rank());
        falls = w <= previous;  // false for NaN
        // The start of a window must weigh at least as much as the next posting, so that it bounds
        // all postings from there on. If rank_window were 100, postings at ranks 30 and 250 would
        // check rank 0 against the first, then 100 and 200 against the second.
        for (; falls && next_window <= ranks.rank(); next_window += rank_window) falls = weight_at(next_window) >= w;
        previous = w;
    }
    falls_[row].store(falls ? 1 : -1, std::memory_order_relaxed);
    return falls;
}

std::optional<RankedKind> ParameterColumn::ranked_kind(std::size_t doc_n) const {
    // The rank order bounds weights of f = 1 only.
    if (!weights->counts().empty()) return std::nullopt;
    const NonzeroDocs& degenerate = weights->degenerate_docs();
    if (weights->doc_count() != doc_n || degenerate.dense || !degenerate.docs.empty()) return std::nullopt;
    if (weights->absent_dense(row)) return std::nullopt;
    RankedKind kind;
    kind.weight = RankedWeight::parameter;
    kind.computation = weights.get();
    return kind;
}

std::optional<RankedView> ParameterColumn::ranked_view() const {
    if (!weights->falls_along_ranks(row)) return std::nullopt;
    RankedView view;
    view.order = &weights->rank_order();
    view.ranks = weights->ranked_postings(row);
    view.bits = view.order->row_bits(row);
    view.formula = weights->formula();
    view.parameter = weights->parameter(row);
    return view;
}

bool ParameterWeights::absent_dense(std::size_t row) const {
    const double parameter = parameters_[row];
    // A zero parameter makes the absent weight 0 / 0, and an infinite one makes (k + 1) * 0 NaN,
    // whatever the document.
    if (!std::isfinite(parameter) || parameter == 0.0) return true;
    // A parameter and a norm of 1e-200 each multiply to 0, so the row counts as dense. With no
    // ordinary norm the minimum stays infinite and this test never holds.
    if (std::fabs(parameter) * min_ordinary_norm_ < DBL_MIN) return true;
    return degenerate_.dense;
}

}  // namespace termsift

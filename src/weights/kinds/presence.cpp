/*
 * Holds one computation's present and absent weights for every row that shares them, and answers
 * for a single column whether it can be searched by rank. ranked_kind decides from the weights
 * alone, without building an order. ranked_view asks for the order, which the first call builds
 * and later calls from any column of the computation reuse.
 */
#include "weights/kinds/presence.hpp"

#include <algorithm>
#include <cmath>

namespace termsift {

PresenceWeights::PresenceWeights(Array<double> present, Array<double> absent, Postings postings,
                                 std::string_view formula)
    : present_(std::move(present)),
      absent_(std::move(absent)),
      postings_(std::move(postings)),
      formula_(formula),
      absent_nonzero_(NonzeroDocs::of(absent_)) {
    // Only where some absent weight is not +-0.0 is there a shared one worth knowing.
    const auto same = [&](double a) { return a == absent_.front(); };  // false for NaN
    // An empty table has no nonzero documents, so front() is never reached for it. Absent weights
    // {0.5, 0.5} give 0.5, while {0.5, 0.0} give none.
    if ((absent_nonzero_.dense || !absent_nonzero_.docs.empty()) && std::all_of(absent_.begin(), absent_.end(), same)) {
        uniform_absent_ = absent_.front();
    }
}

const RankOrder& PresenceWeights::rank_order() const {
    // The build always returns a value, so the pointer from get is not null here.
    return *rank_order_.get([&] { return std::optional(rank_by(present_, false, postings_)); });
}

std::optional<RankedKind> PresenceColumn::ranked_kind(std::size_t doc_n) const {
    if (weights->doc_count() != doc_n) return std::nullopt;
    RankedKind kind;
    kind.weight = RankedWeight::key;
    kind.computation = weights.get();
    const NonzeroDocs& absent_nonzero = weights->absent_nonzero();
    if (absent_nonzero.dense || !absent_nonzero.docs.empty()) {
        const std::optional<double> absent = weights->uniform_absent();
        // Differing absent weights leave uniform_absent empty, so they end here along with
        // negative and infinite ones.
        if (!absent || !std::isfinite(*absent) || !(*absent > 0.0)) return std::nullopt;
        kind.absent = *absent;
    }
    return kind;
}

std::optional<RankedView> PresenceColumn::ranked_view() const {
    RankedView view;
    view.order = &weights->rank_order();
    view.ranks = weights->ranked_postings(row);
    view.bits = view.order->row_bits(row);
    return view;
}

}  // namespace termsift

#include "weights/kinds/presence.hpp"

#include <algorithm>

namespace termsift {

PresenceWeights::PresenceWeights(std::vector<double> present, std::vector<double> absent, Postings postings)
    : present_(std::move(present)),
      absent_(std::move(absent)),
      postings_(std::move(postings)),
      absent_nonzero_(NonzeroDocs::of(absent_)) {
    // Only where some absent weight is not +-0.0 is there a shared one worth knowing.
    const auto same = [&](double a) { return a == absent_.front(); };  // false for NaN
    if ((absent_nonzero_.dense || !absent_nonzero_.docs.empty()) && std::all_of(absent_.begin(), absent_.end(), same)) {
        uniform_absent_ = absent_.front();
    }
}

const RankOrder& PresenceWeights::rank_order() const {
    return *rank_order_.get([&] { return std::optional(rank_by(present_, false, postings_)); });
}

}  // namespace termsift

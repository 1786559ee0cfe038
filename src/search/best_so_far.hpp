#pragma once
// Keeps the best documents a search has scored so far, and the bar a document must beat to
// enter them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace termsift {

// Better in the order of results: higher score, then lower index.
inline bool better(const std::pair<double, std::uint32_t>& a, const std::pair<double, std::uint32_t>& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
}

// The documents a filtered search may return: one bit per document, set where it may. A null
// filter allows every document.
using AllowedBits = const std::uint64_t*;

// The best documents found so far: up to 2n of them; whenever 2n are kept, the best n stay and
// the worst of those becomes the bar any later document must beat (as select_top does). With a
// filter, only allowed documents count, and n must not exceed how many it allows.
class BestSoFar {
public:
    BestSoFar(std::size_t n, std::size_t doc_n, std::vector<std::pair<double, std::uint32_t>>& kept,
              AllowedBits allowed = nullptr)
        : n_(n), doc_n_(doc_n), kept_(kept), allowed_(allowed) {
        kept_.clear();
    }
    bool allows(std::uint32_t doc) const { return !allowed_ || (allowed_[doc / 64] >> (doc % 64) & 1); }
    void offer(double score, std::uint32_t doc) {
        if (!allows(doc)) return;
        const std::pair<double, std::uint32_t> entry{score, doc};
        if (barred_ && !better(entry, bar_)) return;
        kept_.push_back(entry);
        if (kept_.size() < 2 * n_) return;
        std::nth_element(kept_.begin(), kept_.begin() + (n_ - 1), kept_.end(), better);
        kept_.resize(n_);
        bar_ = kept_.back();
        barred_ = true;
    }
    // The bar is a lower bound of the n-th best score: documents that cannot reach it need no
    // exact score, once it is above zero.
    bool pruning() const { return barred_ && bar_.first > 0.0; }
    double bar() const { return bar_.first; }
    // The n best, as select_top orders them, where every document that was not offered scores
    // `base` (+0.0, or what a document that no token lists scores); requires that every allowed
    // document scoring above `base` that may be among them was offered.
    void result(std::vector<std::uint32_t>& out, std::vector<double>& scores, double base = 0.0);

private:
    std::size_t n_;
    std::size_t doc_n_;
    std::vector<std::pair<double, std::uint32_t>>& kept_;
    AllowedBits allowed_;
    std::pair<double, std::uint32_t> bar_{0.0, 0};
    bool barred_ = false;
};

}  // namespace termsift

#pragma once
// Keeps the best documents a search has scored so far, and the bar a document must beat to
// enter them.

#include <algorithm>
#include <cmath>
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

// The best documents found so far, and the bar any later document must beat: for small n, the n
// best in a heap whose top, the worst of them, is the bar once n are kept; for larger n, up to
// 2n of them, and whenever 2n are kept the best n stay and the worst of those becomes the bar
// (as select_top does), since sifting through a large heap on every offer costs more than the
// sooner bar saves (measured on the Debian descriptions: a heap made top-10 5% faster and
// top-100 15% slower). With a filter, only allowed documents count, and n must not exceed how
// many it allows.
class BestSoFar {
public:
    BestSoFar(std::size_t n, std::size_t doc_n, std::vector<std::pair<double, std::uint32_t>>& kept,
              AllowedBits allowed = nullptr)
        : n_(n), doc_n_(doc_n), kept_(kept), allowed_(allowed), heap_(n <= 32) {
        kept_.clear();
    }
    std::size_t capacity() const { return n_; }
    bool filtered() const { return allowed_ != nullptr; }
    bool allows(std::uint32_t doc) const { return !allowed_ || (allowed_[doc / 64] >> (doc % 64) & 1); }
    // Raises the bar to `floor` where it is lower: n allowed documents are known to score at
    // least that, so no other below it can be among the best.
    void raise_floor(double floor) { floor_ = std::max(floor_, floor); }
    void offer(double score, std::uint32_t doc) {
        if (!allows(doc) || n_ == 0 || score < floor_) return;
        const std::pair<double, std::uint32_t> entry{score, doc};
        if (barred_ && !better(entry, bar_)) return;
        if (!heap_) {
            kept_.push_back(entry);
            if (kept_.size() < 2 * n_) return;
            std::nth_element(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(n_ - 1), kept_.end(), better);
            kept_.resize(n_);
        } else if (kept_.size() < n_) {
            kept_.push_back(entry);
            std::push_heap(kept_.begin(), kept_.end(), better);  // `better` as "less": the worst on top
            if (kept_.size() < n_) return;
        } else {
            std::pop_heap(kept_.begin(), kept_.end(), better);
            kept_.back() = entry;
            std::push_heap(kept_.begin(), kept_.end(), better);
        }
        bar_ = heap_ ? kept_.front() : kept_.back();
        barred_ = true;
    }
    // The bar is a lower bound of the n-th best score: documents that cannot reach it need no
    // exact score, once it is above zero.
    bool pruning() const { return (barred_ || floor_ > 0.0) && bar() > 0.0; }
    double bar() const {
        const double kept = barred_ ? bar_.first : 0.0;
        return floor_ > kept ? floor_ : kept;
    }
    // The n best, as select_top orders them, where every document that was not offered scores
    // `base` (+0.0, or what a document that no token lists scores); requires that every allowed
    // document scoring above `base` that may be among them was offered.
    void result(std::vector<std::uint32_t>& out, std::vector<double>& scores, double base = 0.0);

private:
    std::size_t n_;
    std::size_t doc_n_;
    std::vector<std::pair<double, std::uint32_t>>& kept_;
    AllowedBits allowed_;
    bool heap_;
    std::pair<double, std::uint32_t> bar_{0.0, 0};
    bool barred_ = false;
    double floor_ = -INFINITY;
};

}  // namespace termsift

#include "search/best_so_far.hpp"

namespace termsift {

void BestSoFar::result(std::vector<std::uint32_t>& out, std::vector<double>& scores, double base) {
    std::sort(kept_.begin(), kept_.end(), better);
    for (const auto& [score, doc] : kept_) {
        if (out.size() == n_ || !(score > base)) break;
        out.push_back(doc);
        scores.push_back(score);
    }
    if (out.size() == n_) return;
    // Fewer than n documents score above the base, so none was skipped (no bound fell below the
    // base): every other document scores the base and they follow by ascending index.
    std::vector<std::uint32_t> positive(out);
    std::sort(positive.begin(), positive.end());
    std::size_t p = 0;
    for (std::uint32_t doc = 0; out.size() < n_ && doc < doc_n_; ++doc) {
        if (p < positive.size() && positive[p] == doc) {
            ++p;
            continue;
        }
        if (!allows(doc)) continue;
        out.push_back(doc);
        scores.push_back(base);
    }
}

}  // namespace termsift

#pragma once
// The search by rank itself, one query at a time: what rank_order_search.cpp runs, declared
// apart from its definitions there.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "search/best_so_far.hpp"
#include "search/eligibility.hpp"
#include "search/pruned_scratch.hpp"
#include "search/query_term.hpp"
#include "weights/kinds/fielded.hpp"
#include "weights/rank_order.hpp"
#include "weights/ranked_view.hpp"

namespace termsift::ranked {

// One query's search when every token's weights fall along one rank order: the documents go by
// rank, window after window, so that a token's weight in a window is bounded by its weights from
// the window's first rank on. As the bounds fall and the bar rises, ever more tokens only confirm
// documents that others propose, and the search stops once no document left can reach the bar.
template <RankedWeight Weight>
class RankedSearch {
public:
    RankedSearch(std::span<const QueryTerm> query, std::size_t doc_n, std::size_t n, PrunedScratch& scratch,
                 const RankedQuery& ranked, AllowedBits allowed);
    void run();
    void result(std::vector<std::uint32_t>& out, std::vector<double>& scores) { best_.result(out, scores, base_); }

private:
    static constexpr std::size_t window = rank_window;
    static constexpr bool fielded = Weight == RankedWeight::fielded;
    static constexpr std::size_t max_terms = 64;
    // The bar is primed for n up to this, from this many documents per result (at 1,000 it made
    // top-1,000 of a million equal-length documents 1.37 times as fast).
    static constexpr std::size_t max_primed = 1000;
    static constexpr std::size_t primed_per_result = 2;

    // Scores the first documents of the rarest tokens' lists (by rank, those whose weights are
    // highest), to start with a bar from the n-th best of them instead of none.
    void prime_bar();
    // What the window from rank `low` needs, from the tokens' bounds in it and from it on.
    enum class Plan { search, skip, stop };
    Plan bound_window(std::size_t low);
    void score_window(std::size_t low, std::size_t high);
    void skim_window(std::size_t low, std::size_t high);
    // Scores a document that the essential tokens propose (`listed_in` which of them list it)
    // if it may still reach the bar.
    void confirm(std::size_t rank, std::uint64_t listed_in);
    // The sum of the products of the tokens in `listed_in` at `rank`, which they list, and of the
    // absent products of the essential tokens not in it.
    double known_products(std::size_t rank, std::uint64_t listed_in);
    // Adds the products of the non-essential tokens with bitmaps (without a branch per token,
    // since about half of them list a proposed document), and marks those that list it.
    void test_bitmaps(std::size_t rank, double& known, std::uint64_t& listed_in);
    // Whether token i lists the document at `rank`, looked up in its bitmap or from `ranks` (a
    // cursor over its row, moved forward), and then its weight there; a fielded token keeps the
    // subset it found at the rank's window position.
    bool lists(std::size_t i, RankCursor& ranks, std::size_t rank, double& weight);
    // Token i's weight at a rank that it lists, where the rank alone tells it (not fielded).
    double rank_weight(std::size_t i, std::size_t rank) const {
        if constexpr (Weight == RankedWeight::parameter) {
            return formula_(1.0, s_.parameter[i], rank_.key[rank]);
        } else {
            return rank_.key[rank];
        }
    }
    // Token i's weight at the rank its cursor stands on, which it lists.
    double listed_weight(std::size_t i) const {
        if constexpr (fielded) {
            return fields_->weight(ranks_[i].rank(), rows_[i]->subset_at(ranks_[i]));
        } else {
            return rank_weight(i, ranks_[i].rank());
        }
    }
    // Token i's bounds, before the IDF, on its weights in the window from rank `low` and on
    // those from `low` on. Along one rank order (not fielded) the first bounds the second.
    void top_weights(std::size_t i, std::size_t low, double& in_window, double& from_window) const {
        if constexpr (fielded) {
            rows_[i]->bounds(low / window, in_window, from_window);
        } else {
            in_window = from_window = rank_weight(i, low);
        }
    }
    // Where a fielded search keeps the subset of fields that hold token i at window position
    // `at`, once read (a byte per token and position: the window's fit in the nearest cache).
    std::uint8_t& found(std::size_t i, std::size_t at) { return s_.subsets[i * window + at]; }
    // Token i's weight at `rank`, which it lists: from the rank, or for a fielded token from the
    // subset found there.
    double weight_found(std::size_t i, std::size_t rank) {
        if constexpr (fielded) {
            return fields_->weight(rank, found(i, rank % window));
        } else {
            return rank_weight(i, rank);
        }
    }
    // Token i's product in a document that it does not list.
    double absent_product(std::size_t i) const { return absent_ * idf_[i]; }

    std::size_t doc_n_;
    std::size_t m_;
    PrunedScratch& s_;
    const RankOrder& rank_;
    ParameterFormula formula_ = nullptr;
    const FieldRanking* fields_ = nullptr;
    // Per token, in query order (a query has at most max_terms, one bit each in a mask):
    std::array<RankCursor, max_terms> ranks_;    // its postings as ranks, walked forward
    std::array<std::size_t, max_terms> listed_;  // its number of postings
    std::array<double, max_terms> idf_;
    std::array<double, max_terms> per_posting_;         // its bound over its number of postings
    std::array<const std::uint64_t*, max_terms> bits_;  // its listed ranks, where kept as a bitmap
    std::array<const FieldRankedRow*, max_terms> rows_;
    std::uint64_t essential_ = 0;    // one bit per token
    std::size_t non_essential_ = 0;  // the first `non_essential_` tokens of s_.order propose none
    // The non-essential tokens split by how a document is looked up in them: by bitmap (tested all
    // at once) and the others, in s_.order, with the bounds of the others summed up to each.
    std::array<std::size_t, max_terms> by_bits_;
    std::size_t by_bits_n_ = 0;
    std::array<std::size_t, max_terms> by_skips_;
    std::size_t by_skips_n_ = 0;
    std::array<double, max_terms + 1> skips_bound_;
    double absent_;      // every document's weight where a token does not list it
    double base_ = 0.0;  // the score of a document that no token lists
    BestSoFar best_;
};

}  // namespace termsift::ranked

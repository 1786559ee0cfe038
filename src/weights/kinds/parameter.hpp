#pragma once
// The column kind for weights that depend on the term's own parameter and the document: a row
// of postings with the posted weights stored, other documents' weights recomputed by the one
// formula that made them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "index/postings.hpp"
#include "weights/lazy.hpp"
#include "weights/nonzero_docs.hpp"
#include "weights/rank_order.hpp"
#include "weights/ranked_view.hpp"

namespace termsift {

// The result of one weight computation in which each term has a parameter of its own: the
// weight of row r in document d is formula(f, parameter[r], norm[d]). The posted weights are
// stored (f = 1, or with `counts` aligned with the postings, f = the posting's count); the others
// (f = 0) are recomputed when asked for.
class ParameterWeights {
public:
    ParameterWeights(std::vector<double> norm, std::vector<double> parameters, Postings postings,
                     ParameterFormula formula, std::vector<std::uint32_t> counts = {});

    std::size_t doc_count() const { return norm_.size(); }
    std::span<const std::uint32_t> postings(std::size_t row) const { return postings_.row(row); }
    double present(std::size_t row, std::size_t j) const { return present_[postings_.offsets[row] + j]; }
    const double* row_present(std::size_t row) const { return present_.data() + postings_.offsets[row]; }
    double absent(std::size_t row, std::size_t doc) const { return formula_(0.0, parameters_[row], norm_[doc]); }
    // Whether the absent weights of `row` may be other than +-0.0 outside degenerate_docs().
    bool absent_dense(std::size_t row) const;
    // The documents where an absent weight may be NaN for any ordinary parameter.
    const NonzeroDocs& degenerate_docs() const { return degenerate_; }

    double parameter(std::size_t row) const { return parameters_[row]; }
    // What the weights were made from, for files.
    std::span<const double> norms() const { return norm_; }
    std::span<const double> parameters() const { return parameters_; }
    const Postings& all_postings() const { return postings_; }
    ParameterFormula formula() const { return formula_; }
    // Each posting's count where f counts occurrences; empty where f is presence.
    std::span<const std::uint32_t> counts() const { return counts_; }
    // The documents by ascending norm (the key), and each row in that order. Built on first use.
    const RankOrder& rank_order() const;
    RankCursor ranked_postings(std::size_t row) const { return rank_order().row(row); }
    // Whether row's posted weights never rise along rank_order(), and the weight a posting would
    // have at each multiple of rank_window is at least the next posted one: then that weight
    // bounds every posted weight from there on. Decided on first use for the row.
    bool falls_along_ranks(std::size_t row) const;

private:
    std::vector<double> norm_;
    std::vector<double> parameters_;
    Postings postings_;
    std::vector<double> present_;  // aligned with postings_.docs
    ParameterFormula formula_;
    std::vector<std::uint32_t> counts_;  // aligned with postings_.docs, or empty
    NonzeroDocs degenerate_;
    double min_ordinary_norm_ = 0.0;  // the smallest |norm| that is neither 0 nor NaN
    Lazy<RankOrder> rank_order_;
    // Per row: 0 undecided, 1 yes, -1 no. Threads that decide a row at once write the same value.
    std::unique_ptr<std::atomic<std::int8_t>[]> falls_;
};

struct ParameterColumn {
    std::shared_ptr<const ParameterWeights> weights;
    std::size_t row = 0;

    std::size_t length() const { return weights->doc_count(); }
    std::span<const std::uint32_t> listed() const { return weights->postings(row); }
    double listed_weight(std::size_t j, std::size_t) const { return weights->present(row, j); }
    const double* weights_by_posting() const { return weights->row_present(row); }
    double other_weight(std::size_t doc) const { return weights->absent(row, doc); }
    bool others_dense() const { return weights->absent_dense(row); }
    std::span<const std::uint32_t> others_nonzero() const { return weights->degenerate_docs().docs; }

    // Ranked by ascending norm, where the absent weights are +-0.0 everywhere and the row's
    // posted weights fall along the ranks.
    std::optional<RankedKind> ranked_kind(std::size_t doc_n) const;
    std::optional<RankedView> ranked_view() const;
};

}  // namespace termsift

#pragma once
// The column kind for weights that depend only on whether the term occurs in the document: a
// row of postings into weights shared by every term of one computation (a present and an absent
// weight per document).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "index/array.hpp"
#include "index/postings.hpp"
#include "weights/lazy.hpp"
#include "weights/nonzero_docs.hpp"
#include "weights/rank_order.hpp"
#include "weights/ranked_view.hpp"

namespace termsift {

// The result of one weight computation in which a term's weight in a document depends only on
// whether the term occurs there: present[i] where it does, absent[i] where it does not.
class PresenceWeights {
public:
    // `formula`: the name of the formula that made the weights (of static storage), or empty for
    // weights that none made (read from dense values).
    PresenceWeights(Array<double> present, Array<double> absent, Postings postings, std::string_view formula = {});

    std::size_t doc_count() const { return present_.size(); }
    double present(std::size_t doc) const { return present_[doc]; }
    const double* present_weights() const { return present_.data(); }
    double absent(std::size_t doc) const { return absent_[doc]; }
    std::span<const std::uint32_t> postings(std::size_t row) const { return postings_.row(row); }
    // What the weights were made from, for files.
    std::span<const double> present_all() const { return present_; }
    std::span<const double> absent_all() const { return absent_; }
    const Postings& all_postings() const { return postings_; }
    std::string_view formula() const { return formula_; }
    const NonzeroDocs& absent_nonzero() const { return absent_nonzero_; }
    // The absent weight when every document has the same one, neither +-0.0 nor NaN; else none.
    std::optional<double> uniform_absent() const { return uniform_absent_; }
    // The documents by descending present weight, and each row in that order. Built on first use.
    const RankOrder& rank_order() const;
    // Row `row` as ascending ranks of rank_order().
    RankCursor ranked_postings(std::size_t row) const { return rank_order().row(row); }

private:
    Array<double> present_;
    Array<double> absent_;
    Postings postings_;
    std::string_view formula_;
    NonzeroDocs absent_nonzero_;
    std::optional<double> uniform_absent_;
    Lazy<RankOrder> rank_order_;
};

struct PresenceColumn {
    std::shared_ptr<const PresenceWeights> weights;
    std::size_t row = 0;

    std::size_t length() const { return weights->doc_count(); }
    std::span<const std::uint32_t> listed() const { return weights->postings(row); }
    double listed_weight(std::size_t, std::size_t doc) const { return weights->present(doc); }
    double other_weight(std::size_t doc) const { return weights->absent(doc); }
    bool others_dense() const { return weights->absent_nonzero().dense; }
    std::span<const std::uint32_t> others_nonzero() const { return weights->absent_nonzero().docs; }

    // Ranked by descending present weight, where each absent weight is +-0.0 or all are one
    // finite positive value.
    std::optional<RankedKind> ranked_kind(std::size_t doc_n) const;
    std::optional<RankedView> ranked_view() const;
    // A listed document's weight is its present weight.
    const double* weights_by_document() const { return weights->present_weights(); }
};

}  // namespace termsift

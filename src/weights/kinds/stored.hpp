#pragma once
// The column kind for weights kept one by one at their postings, beside a weight per document
// shared by every column of the set: weights read back from dense values, or counted term
// frequencies.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "index/postings.hpp"
#include "weights/nonzero_docs.hpp"

namespace termsift {

// Weights read back together: per row, the weights at its listed documents; everywhere else one
// weight per document, shared by every row.
class StoredWeights {
public:
    // `formula`: the name of the formula that made the weights (of static storage), or empty for
    // weights that none made (read from dense values).
    StoredWeights(std::vector<double> others, Postings postings, std::vector<double> values,
                  std::string_view formula = {})
        : others_(std::move(others)),
          postings_(std::move(postings)),
          values_(std::move(values)),
          formula_(formula),
          others_nonzero_(NonzeroDocs::of(others_)) {}

    std::size_t doc_count() const { return others_.size(); }
    std::span<const std::uint32_t> postings(std::size_t row) const { return postings_.row(row); }
    double value(std::size_t row, std::size_t j) const { return values_[postings_.offsets[row] + j]; }
    const double* row_values(std::size_t row) const { return values_.data() + postings_.offsets[row]; }
    double other(std::size_t doc) const { return others_[doc]; }
    const NonzeroDocs& others_nonzero() const { return others_nonzero_; }
    // What the weights were made from, for files.
    std::span<const double> others() const { return others_; }
    const Postings& all_postings() const { return postings_; }
    std::span<const double> values() const { return values_; }
    std::string_view formula() const { return formula_; }

private:
    std::vector<double> others_;
    Postings postings_;
    std::vector<double> values_;  // aligned with postings_.docs
    std::string_view formula_;
    NonzeroDocs others_nonzero_;
};

struct StoredColumn {
    std::shared_ptr<const StoredWeights> weights;
    std::size_t row = 0;

    std::size_t length() const { return weights->doc_count(); }
    std::span<const std::uint32_t> listed() const { return weights->postings(row); }
    double listed_weight(std::size_t j, std::size_t) const { return weights->value(row, j); }
    const double* weights_by_posting() const { return weights->row_values(row); }
    double other_weight(std::size_t doc) const { return weights->other(doc); }
    bool others_dense() const { return weights->others_nonzero().dense; }
    std::span<const std::uint32_t> others_nonzero() const { return weights->others_nonzero().docs; }
};

}  // namespace termsift

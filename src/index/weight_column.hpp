#pragma once
// Compact storage of the weight table: each term's column of per-document weights is kept
// either as a reference into a presence-based weight computation shared by all its terms, or
// as explicit values (a common fill value plus the entries that differ from it).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace termsift {

// Posting lists: for each row (one per weighted term) the ascending documents that contain it.
struct Postings {
    std::vector<std::size_t> offsets{0};
    std::vector<std::uint32_t> docs;

    std::span<const std::uint32_t> row(std::size_t r) const {
        return {docs.data() + offsets[r], docs.data() + offsets[r + 1]};
    }
};

// The result of one weight computation in which a term's weight in a document depends only on
// whether the term occurs there: present[i] where it does, absent[i] where it does not.
class PresenceWeights {
public:
    PresenceWeights(std::vector<double> present, std::vector<double> absent, Postings postings);

    std::size_t doc_count() const { return present_.size(); }
    double present(std::size_t doc) const { return present_[doc]; }
    double absent(std::size_t doc) const { return absent_[doc]; }
    std::span<const std::uint32_t> postings(std::size_t row) const { return postings_.row(row); }
    // Whether the absent weight is non-zero (or NaN) in so many documents that scoring a term
    // is cheapest as one pass over all documents.
    bool absent_dense() const { return absent_dense_; }
    // The documents whose absent weight is not zero, when not absent_dense().
    std::span<const std::uint32_t> absent_nonzero() const { return absent_nonzero_; }

private:
    std::vector<double> present_;
    std::vector<double> absent_;
    Postings postings_;
    std::vector<std::uint32_t> absent_nonzero_;
    bool absent_dense_ = false;
};

// Arbitrary weights, as written by a caller: `fill` everywhere but at `docs`.
struct ExplicitWeights {
    std::size_t length = 0;
    double fill = 0.0;
    std::vector<std::uint32_t> docs;  // ascending
    std::vector<double> values;       // aligned with docs

    static ExplicitWeights from_dense(std::span<const double> weights);
};

// One term's weights in every document. Cheap to copy: the storage behind it is shared and
// never changes once built.
class WeightColumn {
public:
    WeightColumn() = default;
    WeightColumn(std::shared_ptr<const PresenceWeights> weights, std::size_t row)
        : presence_(std::move(weights)), row_(row) {}
    explicit WeightColumn(std::shared_ptr<const ExplicitWeights> weights) : explicit_(std::move(weights)) {}

    std::size_t length() const;
    // Writes the column's weights into `out`, which holds length() entries.
    void expand(std::span<double> out) const;
    // score[i] += weight[i] * idf for every document i below score.size() <= length(), touching
    // only the documents where the product can change the sum.
    void add_scaled(std::span<double> score, double idf) const;

private:
    std::shared_ptr<const PresenceWeights> presence_;
    std::size_t row_ = 0;
    std::shared_ptr<const ExplicitWeights> explicit_;
};

}  // namespace termsift

#pragma once
// The column kind for fielded weights: a term's weight combines its presence in several fields
// of a document, each weighted and length-normalised per field, then saturated, on top of the
// weights the term had before (if any). The weights at the term's postings are stored, other
// documents' weights recomputed from the fields' norms.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "weights/lazy.hpp"
#include "weights/nonzero_docs.hpp"
#include "weights/rank_order.hpp"
#include "weights/ranked_view.hpp"

namespace termsift {

class WeightColumn;

// Documents ranked for searches over fielded weights, where (on no earlier weights) a term's
// weight in a document is fixed by the subset of fields that hold it there: for every subset,
// that weight in every document. Documents go by descending weight with every field present.
struct FieldRanking {
    static constexpr std::size_t max_fields = 4;

    std::size_t subsets = 0;             // 2^fields - 1; subset s (a bitmask, s >= 1) at s - 1
    RankOrder order;                     // doc_of and key, no rows
    std::vector<std::uint32_t> rank_of;  // document -> rank
    std::vector<double> weights;         // [rank * subsets + s - 1]

    double weight(std::size_t rank, std::size_t subset) const { return weights[rank * subsets + subset - 1]; }
};

// A fielded column's postings as ranks of a FieldRanking, each with the subset of fields that
// holds the term there.
struct FieldRankedRow {
    std::vector<std::uint32_t> ranks;  // ascending, then RankCursor::none
    std::vector<std::uint8_t> subset;  // aligned with ranks
    std::uint32_t seen = 0;            // the subsets that occur (bit s - 1 for s)
    // For a row that lists at least 1/32 of the documents (its postings then take as much room
    // as the bits), one bitmap over ranks per subset that occurs: set where it holds the term.
    std::vector<std::uint8_t> bit_subsets;
    std::vector<std::uint64_t> bits;  // bit_subsets.size() bitmaps of `words` words
    std::size_t words = 0;
    // Per window of ranks where the row has postings (ascending): the largest posted weight in
    // it and from it on (NaN ignored). A subset's weight falls along the ranks only where its
    // fields are the ones that set the order, so the row's own postings bound it far tighter
    // than every document of the subset would, and a window's own top tighter than what follows.
    std::vector<std::uint32_t> block_window;
    std::vector<double> block_top;
    std::vector<double> block_rest;

    RankCursor cursor() const { return {ranks.data(), ranks.data() + ranks.size() - 1}; }
    std::size_t subset_at(const RankCursor& at) const { return subset[at.position() - ranks.data()]; }
    bool has_bits() const { return !bit_subsets.empty(); }
    // The subset that holds the term at `rank`, 0 for none (for a row with bitmaps).
    std::size_t subset_of_rank(std::size_t rank) const {
        for (std::size_t b = 0; b < bit_subsets.size(); ++b) {
            if (bits[b * words + rank / 64] >> (rank % 64) & 1) return bit_subsets[b];
        }
        return 0;
    }
    // The largest posted weight in window `window` (`in_window`) and from it on (`from_window`),
    // -inf where there is none.
    void bounds(std::size_t window, double& in_window, double& from_window) const;
};

// What one fielded weight computation shares between its terms: per field and document the
// length norm, per field the field's weight, the saturation parameter, and the two formulas.
class FieldWeights {
public:
    // A field's contribution from presence p, the field's weight and the document's norm.
    using Contribution = double (*)(double p, double field_weight, double norm);
    // The weight of a combined frequency x under saturation k.
    using Saturation = double (*)(double x, double k);

    FieldWeights(std::size_t doc_n, std::vector<std::vector<double>> norms, std::vector<double> field_weights, double k,
                 Contribution contribution, Saturation saturation);

    std::size_t doc_count() const { return doc_n_; }
    double contribution(std::size_t field, double p, std::size_t doc) const {
        return contribution_(p, field_weights_[field], norms_[field][doc]);
    }
    double saturate(double x) const { return saturation_(x, k_); }
    // Documents where field f's contribution of an absent term may be NaN (norm 0 or NaN).
    const NonzeroDocs& degenerate_docs(std::size_t field) const { return degenerate_[field]; }
    // Whether an absent term's contribution of field f may be other than +-0.0 in every document.
    bool field_dense(std::size_t field) const;
    // Whether saturating +-0.0 may give other than +-0.0.
    bool saturation_dense() const;
    // Built on first use; null for more than FieldRanking::max_fields fields.
    const FieldRanking* ranking() const;
    // What the weights were made from, for files.
    const std::vector<std::vector<double>>& norms() const { return norms_; }
    const std::vector<double>& field_weights() const { return field_weights_; }
    double saturation_k() const { return k_; }
    Contribution contribution_formula() const { return contribution_; }
    Saturation saturation_formula() const { return saturation_; }

private:
    std::size_t doc_n_;
    std::vector<std::vector<double>> norms_;
    std::vector<double> field_weights_;
    double k_;
    Contribution contribution_;
    Saturation saturation_;
    std::vector<NonzeroDocs> degenerate_;
    Lazy<FieldRanking> ranking_;

    std::optional<FieldRanking> rank_fields() const;
};

// Repeated fielded computations stack columns on the ones before; beyond this many a column
// starts again from explicit weights, so that no weight is read through an unbounded chain.
inline constexpr std::size_t max_stack_depth = 32;

// One term's part of a fielded computation.
struct FieldTerm {
    std::vector<std::uint32_t> fields;         // the fields whose vocabulary holds the term, in order
    std::shared_ptr<const WeightColumn> base;  // the term's weights before, or null
    std::vector<std::uint32_t> docs;           // ascending: the term's postings, and base's listed documents
    std::vector<double> weights;               // aligned with docs
    NonzeroDocs others;                        // unlisted documents that may weigh other than +-0.0
    std::size_t length = 0;                    // doc_n, or base's length when that is longer
    std::size_t depth = 1;                     // how many FieldTerms stack up here, base's included
    bool counted = false;                      // whether a field's p is the term's count there
    Lazy<FieldRankedRow> ranked_row;           // see FieldColumn::ranked_view
};

// The unlisted documents where a term of `fields` on top of `base` (or null) may weigh other
// than +-0.0: every one when a formula or the base says so, else the base's and the fields'
// degenerate ones.
NonzeroDocs field_others(const FieldWeights& weights, std::span<const std::uint32_t> fields, const WeightColumn* base);

struct FieldColumn {
    std::shared_ptr<const FieldWeights> weights;
    std::shared_ptr<const FieldTerm> term;

    std::size_t length() const { return term->length; }
    std::span<const std::uint32_t> listed() const { return term->docs; }
    double listed_weight(std::size_t j, std::size_t) const { return term->weights[j]; }
    const double* weights_by_posting() const { return term->weights.data(); }
    double other_weight(std::size_t doc) const;
    bool others_dense() const { return term->others.dense; }
    std::span<const std::uint32_t> others_nonzero() const { return term->others.docs; }

    // Ranked by descending weight with every field present, on no earlier weights, where the
    // absent weights are +-0.0 everywhere and every posted weight is one of the ranking's
    // subset weights.
    std::optional<RankedKind> ranked_kind(std::size_t doc_n) const;
    std::optional<RankedView> ranked_view() const;

private:
    // The postings as ranks of the weights' ranking(), each with its subset; none when a posted
    // weight is not a subset weight at its rank.
    std::optional<FieldRankedRow> rank_row(const FieldRanking& ranking) const;
};

}  // namespace termsift

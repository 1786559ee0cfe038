#pragma once
// Compact storage of the weight table. A term's column of per-document weights is one of a
// closed set of kinds, each kept in proportion to the term's postings, never as a dense vector:
//
//   PresenceColumn   the weight depends only on whether the term occurs in the document: a
//                    row of postings into weights shared by all terms of one computation
//                    (present and absent weight per document);
//   ParameterColumn  the weight depends on the term's own parameter and the document: a row of
//                    postings with the posted weights stored, other documents' weights
//                    recomputed by the one formula that made them;
//   FieldColumn      the weight combines the term's presence in several fields of a document,
//                    each weighted and length-normalised per field, then saturated, on top of
//                    the weights the term had before (if any): the weights at the term's
//                    postings stored, other documents' weights recomputed from the fields'
//                    norms;
//   ExplicitColumn   arbitrary weights written by a caller: a fill value plus the entries that
//                    differ from it;
//   StoredColumn     arbitrary weights read back from a file: the entries that differ from a
//                    weight per document shared by every column read together.
//
// Every kind answers the same questions, which is all that scoring and expansion ask
// (the kernels are written once, in weight_column.cpp):
//   length()                 the number of documents covered
//   listed()                 ascending documents whose weights the kind keeps one by one
//   listed_weight(j, doc)    the weight of listed()[j], which is doc
//   other_weight(doc)        the weight of any document not listed
//   others_dense()           whether so many unlisted documents may weigh other than +-0.0
//                            that scoring is cheapest as one pass over every document
//   others_nonzero()         otherwise, the ascending unlisted documents that may weigh other
//                            than +-0.0 (NaN included)
// A new kind is a struct with these members and an entry in WeightColumn::Kind.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "index/postings.hpp"
#include "weights/rank_order.hpp"

namespace termsift {

// A set of documents that scoring must visit besides the listed ones: ascending, or `dense`
// (and empty) when they are so many that listing them saves nothing.
struct NonzeroDocs {
    std::vector<std::uint32_t> docs;
    bool dense = false;

    // The documents whose weight is not zero (NaN included).
    static NonzeroDocs of(std::span<const double> weights);
    // The documents whose length norm is 0 or NaN.
    static NonzeroDocs degenerate(std::span<const double> norms);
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
    const NonzeroDocs& absent_nonzero() const { return absent_nonzero_; }
    // The absent weight when every document has the same one, neither +-0.0 nor NaN; else none.
    std::optional<double> uniform_absent() const { return uniform_absent_; }
    // The documents by descending present weight, and each row in that order. Built on first
    // use and kept: call it on one thread before the weights are shared.
    const RankOrder& rank_order() const;
    // Row `row` as ascending ranks of rank_order().
    RankCursor ranked_postings(std::size_t row) const { return rank_order().row(row); }

private:
    std::vector<double> present_;
    std::vector<double> absent_;
    Postings postings_;
    NonzeroDocs absent_nonzero_;
    std::optional<double> uniform_absent_;
    mutable std::shared_ptr<const RankOrder> rank_order_;
};

// A term's weight from its presence f (0.0 or 1.0), its own parameter and the document's
// normalisation.
using ParameterFormula = double (*)(double f, double parameter, double norm);

// The result of one weight computation in which each term has a parameter of its own: the
// weight of row r in document d is formula(f, parameter[r], norm[d]). The posted (f = 1)
// weights are stored; the others are recomputed when asked for.
class ParameterWeights {
public:
    ParameterWeights(std::vector<double> norm, std::vector<double> parameters, Postings postings,
                     ParameterFormula formula);

    std::size_t doc_count() const { return norm_.size(); }
    std::span<const std::uint32_t> postings(std::size_t row) const { return postings_.row(row); }
    double present(std::size_t row, std::size_t j) const { return present_[postings_.offsets[row] + j]; }
    double absent(std::size_t row, std::size_t doc) const { return formula_(0.0, parameters_[row], norm_[doc]); }
    // Whether the absent weights of `row` may be other than +-0.0 outside degenerate_docs().
    bool absent_dense(std::size_t row) const;
    // The documents where an absent weight may be NaN for any ordinary parameter.
    const NonzeroDocs& degenerate_docs() const { return degenerate_; }

    double parameter(std::size_t row) const { return parameters_[row]; }
    ParameterFormula formula() const { return formula_; }
    // The documents by ascending norm (the key), and each row in that order. Built on first use
    // and kept: call it on one thread before the weights are shared.
    const RankOrder& rank_order() const;
    RankCursor ranked_postings(std::size_t row) const { return rank_order().row(row); }
    // Whether row's posted weights never rise along rank_order(), and the weight a posting would
    // have at each multiple of rank_window is at least the next posted one: then that weight
    // bounds every posted weight from there on. Decided on first use for the row, like
    // rank_order().
    bool falls_along_ranks(std::size_t row) const;

private:
    std::vector<double> norm_;
    std::vector<double> parameters_;
    Postings postings_;
    std::vector<double> present_;  // aligned with postings_.docs
    ParameterFormula formula_;
    NonzeroDocs degenerate_;
    double min_ordinary_norm_ = 0.0;  // the smallest |norm| that is neither 0 nor NaN
    mutable std::shared_ptr<const RankOrder> rank_order_;
    mutable std::vector<std::int8_t> falls_;  // per row: 0 undecided, 1 yes, -1 no
};

class WeightColumn;

// Documents ranked for searches over fielded weights, where (on no earlier weights) a term's
// weight in a document is fixed by the subset of fields that hold it there: for every subset,
// that weight in every document, and its largest value from each window of ranks on. Documents
// go by descending weight with every field present.
struct FieldRanking {
    static constexpr std::size_t max_fields = 4;

    std::size_t subsets = 0;             // 2^fields - 1; subset s (a bitmask, s >= 1) at s - 1
    RankOrder order;                     // doc_of and key, no rows
    std::vector<std::uint32_t> rank_of;  // document -> rank
    std::vector<double> weights;         // [rank * subsets + s - 1]
    std::vector<double> window_max;      // [window * subsets + s - 1], NaN ignored

    double weight(std::size_t rank, std::size_t subset) const { return weights[rank * subsets + subset - 1]; }
    // The largest weight from window `window` on over the subsets in `seen` (bit s - 1 for s).
    double bound(std::size_t window, std::uint32_t seen) const;
};

// A fielded column's postings as ranks of a FieldRanking, each with the subset of fields that
// holds the term there.
struct FieldRankedRow {
    std::vector<std::uint16_t> gaps;
    std::vector<std::uint8_t> subset;  // aligned with gaps: at each posting's last code
    std::uint32_t seen = 0;            // the subsets that occur (bit s - 1 for s)
    // For a row that lists at least 1/32 of the documents (its postings then take as much room
    // as the bits), one bitmap over ranks per subset that occurs: set where it holds the term.
    std::vector<std::uint8_t> bit_subsets;
    std::vector<std::uint64_t> bits;  // bit_subsets.size() bitmaps of `words` words
    std::size_t words = 0;

    RankCursor cursor() const { return {gaps.data(), gaps.data() + gaps.size()}; }
    std::size_t subset_at(const RankCursor& ranks) const { return subset[ranks.code_end() - gaps.data() - 1]; }
    bool has_bits() const { return !bit_subsets.empty(); }
    // The subset that holds the term at `rank`, 0 for none (for a row with bitmaps).
    std::size_t subset_of_rank(std::size_t rank) const {
        for (std::size_t b = 0; b < bit_subsets.size(); ++b) {
            if (bits[b * words + rank / 64] >> (rank % 64) & 1) return bit_subsets[b];
        }
        return 0;
    }
};

// What one fielded weight computation shares between its terms: per field and document the
// length norm, per field the field's weight, the saturation parameter, and the two formulas.
class FieldWeights {
public:
    // A field's contribution from presence p, the field's weight and the document's norm.
    using Contribution = double (*)(double p, double field_weight, double norm);
    // The weight of a combined frequency x under saturation k.
    using Saturation = double (*)(double x, double k);

    FieldWeights(std::size_t doc_n, std::vector<std::vector<double>> norms, std::vector<double> field_weights,
                 double k, Contribution contribution, Saturation saturation);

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
    // Built on first use and kept (call it on one thread before the weights are shared); null
    // for more than FieldRanking::max_fields fields.
    const FieldRanking* ranking() const;

private:
    std::size_t doc_n_;
    std::vector<std::vector<double>> norms_;
    std::vector<double> field_weights_;
    double k_;
    Contribution contribution_;
    Saturation saturation_;
    std::vector<NonzeroDocs> degenerate_;
    mutable std::shared_ptr<const FieldRanking> ranking_;
    mutable bool ranking_decided_ = false;
};

// One term's part of a fielded computation.
struct FieldTerm {
    std::vector<std::uint32_t> fields;         // the fields whose vocabulary holds the term, in order
    std::shared_ptr<const WeightColumn> base;  // the term's weights before, or null
    std::vector<std::uint32_t> docs;           // ascending: the term's postings, and base's listed documents
    std::vector<double> weights;               // aligned with docs
    NonzeroDocs others;                        // unlisted documents that may weigh other than +-0.0
    std::size_t length = 0;                    // doc_n, or base's length when that is longer
    std::size_t depth = 1;                     // how many FieldTerms stack up here, base's included
};

// Arbitrary weights, as written by a caller: `fill` everywhere but at `docs`.
struct ExplicitWeights {
    std::size_t length = 0;
    double fill = 0.0;
    std::vector<std::uint32_t> docs;  // ascending
    std::vector<double> values;       // aligned with docs

    static ExplicitWeights from_dense(std::span<const double> weights);
};

// Weights read back together: per row, the weights at its listed documents; everywhere else one
// weight per document, shared by every row.
class StoredWeights {
public:
    StoredWeights(std::vector<double> others, Postings postings, std::vector<double> values);

    std::size_t doc_count() const { return others_.size(); }
    std::span<const std::uint32_t> postings(std::size_t row) const { return postings_.row(row); }
    double value(std::size_t row, std::size_t j) const { return values_[postings_.offsets[row] + j]; }
    double other(std::size_t doc) const { return others_[doc]; }
    const NonzeroDocs& others_nonzero() const { return others_nonzero_; }

private:
    std::vector<double> others_;
    Postings postings_;
    std::vector<double> values_;  // aligned with postings_.docs
    NonzeroDocs others_nonzero_;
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
};

struct ParameterColumn {
    std::shared_ptr<const ParameterWeights> weights;
    std::size_t row = 0;

    std::size_t length() const { return weights->doc_count(); }
    std::span<const std::uint32_t> listed() const { return weights->postings(row); }
    double listed_weight(std::size_t j, std::size_t) const { return weights->present(row, j); }
    double other_weight(std::size_t doc) const { return weights->absent(row, doc); }
    bool others_dense() const { return weights->absent_dense(row); }
    std::span<const std::uint32_t> others_nonzero() const { return weights->degenerate_docs().docs; }
};

struct FieldColumn {
    std::shared_ptr<const FieldWeights> weights;
    std::shared_ptr<const FieldTerm> term;

    std::size_t length() const { return term->length; }
    std::span<const std::uint32_t> listed() const { return term->docs; }
    double listed_weight(std::size_t j, std::size_t) const { return term->weights[j]; }
    double other_weight(std::size_t doc) const;
    bool others_dense() const { return term->others.dense; }
    std::span<const std::uint32_t> others_nonzero() const { return term->others.docs; }
};

struct ExplicitColumn {
    std::shared_ptr<const ExplicitWeights> weights;

    std::size_t length() const { return weights->length; }
    std::span<const std::uint32_t> listed() const { return weights->docs; }
    double listed_weight(std::size_t j, std::size_t) const { return weights->values[j]; }
    double other_weight(std::size_t) const { return weights->fill; }
    bool others_dense() const { return weights->fill != 0.0; }  // NaN included
    std::span<const std::uint32_t> others_nonzero() const { return {}; }
};

struct StoredColumn {
    std::shared_ptr<const StoredWeights> weights;
    std::size_t row = 0;

    std::size_t length() const { return weights->doc_count(); }
    std::span<const std::uint32_t> listed() const { return weights->postings(row); }
    double listed_weight(std::size_t j, std::size_t) const { return weights->value(row, j); }
    double other_weight(std::size_t doc) const { return weights->other(doc); }
    bool others_dense() const { return weights->others_nonzero().dense; }
    std::span<const std::uint32_t> others_nonzero() const { return weights->others_nonzero().docs; }
};

// One term's weights in every document. Cheap to copy: the storage behind it is shared and
// never changes once built.
class WeightColumn {
public:
    using Kind =
        std::variant<std::monostate, PresenceColumn, ParameterColumn, FieldColumn, ExplicitColumn, StoredColumn>;

    WeightColumn() = default;
    WeightColumn(Kind kind) : kind_(std::move(kind)) {}

    std::size_t length() const;
    // Writes the column's weights into `out`, which holds length() entries.
    void expand(std::span<double> out) const;
    // score[i] += weight[i] * idf for every document i below score.size() <= length(), touching
    // only the documents where the product can change the sum.
    void add_scaled(std::span<double> score, double idf) const;

    // The questions every kind answers (see above), for a column built on top of this one.
    std::span<const std::uint32_t> listed() const;
    double listed_weight(std::size_t j, std::size_t doc) const;
    double other_weight(std::size_t doc) const;
    bool others_dense() const;
    std::span<const std::uint32_t> others_nonzero() const;
    // How many fielded computations are stacked in this column (0 for any other kind).
    std::size_t stack_depth() const;

    // The smallest and largest listed weight; `finite` is false when one of them is not.
    struct ListedRange {
        double min = 0.0;
        double max = 0.0;
        bool finite = true;
    };
    // Computed on first use and kept: call it on one thread before the column is shared.
    const ListedRange& listed_range() const;
    // For a column that lists at least 1/32 of its documents (its postings then take as much
    // room as the bits), one bit per document: set where the document is listed; else null.
    // Built on first use, like listed_range().
    const std::vector<std::uint64_t>* listed_bits() const;
    // The presence weights behind a presence column (a listed document's weight is then
    // present(doc)), else null.
    const PresenceWeights* presence_weights() const;
    // The parameter column behind this one, else null.
    const ParameterColumn* parameter_column() const;
    // The fielded column behind this one, else null.
    const FieldColumn* field_column() const { return std::get_if<FieldColumn>(&kind_); }
    // A fielded column on no earlier weights, as ranks of its weights' ranking(), when every
    // posted weight is one of that ranking's subset weights; else null. Built on first use,
    // like listed_range().
    const FieldRankedRow* field_ranked_row() const;
    // A presence or parameter column's listed documents as ranks of its weights' rank_order(),
    // else none.
    RankCursor ranked_listed() const;

private:
    Kind kind_;
    mutable std::shared_ptr<const ListedRange> range_;
    mutable std::shared_ptr<const std::vector<std::uint64_t>> bits_;
    mutable bool bits_decided_ = false;
    mutable std::shared_ptr<const FieldRankedRow> field_row_;
    mutable bool field_row_decided_ = false;
};

}  // namespace termsift

#pragma once
// Building the weight table's columns from an index: posting lists, and one column per term of
// a weight computation, for each column kind that a computation produces.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "index/doc_term_counts.hpp"
#include "index/interruption.hpp"
#include "index/postings.hpp"
#include "index/term_map.hpp"
#include "weights/weight_column.hpp"

namespace termsift {

// What a weight computation reads of an index.
struct IndexView {
    const TermMap<double>& df;
    const DocTermCounts& freq;
    std::span<const std::uint32_t> dl;  // empty when the computation ignores lengths
    double avgdl = 0.0;
    std::size_t doc_n = 0;

    double length(std::size_t doc) const { return dl.empty() ? 0.0 : static_cast<double>(dl[doc]); }
};

// What f is in a weight formula: 1.0 where the term occurs in the document however often
// (presence, the default), or the number of times it occurs there (count).
enum class TermFrequency : std::uint8_t { presence = 0, count = 1 };

// The ascending documents below index.doc_n that contain each key of index.df, one row per key
// in df's order.
Postings postings_of(const IndexView& index, const Interruption& interruption);
// The postings of every key of index.df (as postings_of gives them) and, where f counts
// occurrences, each posting's count of its term.
struct FrequencyPostings {
    Postings postings;
    std::vector<std::uint32_t> counts;  // aligned with postings.docs; empty for presence

    // Row r's counts; empty for presence.
    std::span<const std::uint32_t> row_counts(std::size_t r) const {
        if (counts.empty()) return {};
        return std::span(counts).subspan(postings.offsets[r], postings.offsets[r + 1] - postings.offsets[r]);
    }
};
FrequencyPostings frequency_postings_of(const IndexView& index, TermFrequency mode, const Interruption& interruption);

// A term's weight in a document from its frequency f there, the document's length and the
// average length, under the name of the formula: the weights it makes keep the name, by which
// files record what made them (a name of static storage).
struct PresenceFormula {
    std::string_view name;
    std::function<double(double f, double dl, double avgdl)> weight;

    double operator()(double f, double dl, double avgdl) const { return weight(f, dl, avgdl); }
};

// `tf` with the column of every key of index.df replaced by its presence weights.
TermMap<WeightColumn> with_presence_columns(TermMap<WeightColumn> tf, const IndexView& index,
                                            const PresenceFormula& formula, const Interruption& interruption);
// The same from `postings`, which must be postings_of(index) (as edited from the postings of an
// earlier index).
TermMap<WeightColumn> with_presence_columns(TermMap<WeightColumn> tf, const IndexView& index,
                                            const PresenceFormula& formula, Postings postings,
                                            const Interruption& interruption);

// `tf` with the column of every key of index.df replaced by its counted weights: a StoredColumn
// whose posted weight is formula(count) and whose other weights are formula(0).
TermMap<WeightColumn> with_counted_columns(TermMap<WeightColumn> tf, const IndexView& index,
                                           const PresenceFormula& formula, const Interruption& interruption);
// with_presence_columns or with_counted_columns, as `mode` says.
TermMap<WeightColumn> with_term_frequency_columns(TermMap<WeightColumn> tf, const IndexView& index,
                                                  const PresenceFormula& formula, TermFrequency mode,
                                                  const Interruption& interruption);

// `tf` with the column of every key of `df` replaced by its row of `weights` (row p for the key
// at position p).
TermMap<WeightColumn> with_parameter_columns(TermMap<WeightColumn> tf, const TermMap<double>& df,
                                             const std::shared_ptr<const ParameterWeights>& weights,
                                             const Interruption& interruption);

// One field of a fielded index: its vocabulary with document frequencies, and its per-document
// term counts.
struct FieldIndex {
    const TermMap<double>& df;
    const DocTermCounts& freq;
};

// `tf` with every entry replaced by a FieldColumn of `weights`: each term of the fields'
// vocabularies gains, field after field, the field's contribution on top of the weights it held
// (entries are created in that order), and then every entry, also one no field touched, is
// saturated. Every column of `tf` must cover weights->doc_count() documents. A field's p is the
// term's presence there, or its count as `mode` says.
TermMap<WeightColumn> with_field_columns(const TermMap<WeightColumn>& tf, std::span<const FieldIndex> fields,
                                         const std::shared_ptr<const FieldWeights>& weights, TermFrequency mode,
                                         const Interruption& interruption);

}  // namespace termsift

/*
 * Inverts the per-document term counts into posting lists and sets one weight column for each key
 * of df. Rows and columns are both numbered by the key's position in df, and that position is all
 * a column keeps to find its term's data in the weights it shares with the others. The column maps
 * are taken by value, filled and returned.
 */
#include "index/column_builders.hpp"

#include <algorithm>
#include <vector>

namespace termsift {

namespace {
// Sets one column per key of df, the key at position p getting make_column(p).
template <class MakeColumn>
TermMap<WeightColumn> with_columns(TermMap<WeightColumn> tf, const TermMap<double>& df, MakeColumn make_column,
                                   const Interruption& interruption) {
    tf.reserve(std::max(tf.size(), df.size()));  // at least the final size
    for (std::size_t p = 0; p < df.size(); ++p) {
        interruption.check_every(p, poll_period);
        // Only keys of df are assigned here; columns that tf holds for other terms stay as they
        // were.
        tf.assign(df.key_at(p), WeightColumn(make_column(p)));
    }
    return tf;
}
}  // namespace

Postings postings_of(const IndexView& index, const Interruption& interruption) {
    const TermMap<double>& df = index.df;
    std::vector<std::uint32_t> row_of;
    for (std::size_t p = 0; p < df.size(); ++p) {
        const TermId t = df.key_at(p);
        // The table grows to the largest id met, and gaps are filled with no_term. Keys 5 and 2,
        // in that order, give six slots with row 0 at 5, row 1 at 2 and no_term elsewhere.
        if (t >= row_of.size()) row_of.resize(static_cast<std::size_t>(t) + 1, no_term);
        row_of[t] = static_cast<std::uint32_t>(p);
    }
    const auto row = [&](TermId t) { return t < row_of.size() ? row_of[t] : no_term; };

    Postings postings;
    postings.offsets.assign(df.size() + 1, 0);
    for (std::size_t i = 0; i < index.doc_n; ++i) {
        interruption.check_every(i, poll_period);
        for (const TermCount& c : index.freq.doc(i)) {
            // Counting one place to the right lets the running sum below turn counts into row
            // starts: rows of 2, 0 and 1 documents give {0, 2, 0, 1}, then {0, 2, 2, 3}.
            if (const std::uint32_t r = row(c.term); r != no_term) ++postings.offsets[r + 1];
        }
    }
    for (std::size_t r = 0; r < df.size(); ++r) postings.offsets[r + 1] += postings.offsets[r];
    postings.docs.resize(postings.offsets.back());
    // The next free place in each row. The last offset is left out because it ends the final row
    // and starts none.
    std::vector<std::size_t> next(postings.offsets.begin(), postings.offsets.end() - 1);
    for (std::size_t i = 0; i < index.doc_n; ++i) {
        interruption.check_every(i, poll_period);
        for (const TermCount& c : index.freq.doc(i)) {
            // Documents are visited in ascending order, so every row comes out sorted. The filter
            // must match the counting pass, or rows would run into each other.
            if (const std::uint32_t r = row(c.term); r != no_term) postings.docs[next[r]++] = static_cast<std::uint32_t>(i);
        }
    }
    return postings;
}

TermMap<WeightColumn> with_presence_columns(TermMap<WeightColumn> tf, const IndexView& index,
                                            const PresenceFormula& formula, const Interruption& interruption) {
    std::vector<double> present(index.doc_n), absent(index.doc_n);
    for (std::size_t i = 0; i < index.doc_n; ++i) {
        interruption.check_every(i, poll_period);
        // The formula sees only presence, length and average length, so two values per document
        // serve all terms.
        present[i] = formula(1.0, index.length(i), index.avgdl);
        absent[i] = formula(0.0, index.length(i), index.avgdl);
    }
    auto weights = std::make_shared<const PresenceWeights>(std::move(present), std::move(absent),
                                                           postings_of(index, interruption));
    return with_columns(
        std::move(tf), index.df, [&](std::size_t p) { return PresenceColumn{weights, p}; }, interruption);
}

TermMap<WeightColumn> with_parameter_columns(TermMap<WeightColumn> tf, const TermMap<double>& df,
                                             const std::shared_ptr<const ParameterWeights>& weights,
                                             const Interruption& interruption) {
    return with_columns(
        std::move(tf), df, [&](std::size_t p) { return ParameterColumn{weights, p}; }, interruption);
}

}  // namespace termsift

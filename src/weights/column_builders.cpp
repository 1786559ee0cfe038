/*
 * Computes weight columns from an index and puts them into a table by term. Counts that lie by
 * document are first turned into postings by term, whose row p belongs to the key at position p of
 * df. Weights are then worked out per document or per posting, and the columns made in one call
 * share them and differ in their row. Fielded columns also have a part of their own per term,
 * which merges the postings of several fields with the column that the term had before.
 */
#include "weights/column_builders.hpp"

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
        // Replaces the column of a key already in the table; keys outside df keep theirs.
        tf.assign(df.key_at(p), WeightColumn(make_column(p)));
    }
    return tf;
}
}  // namespace

namespace {

// The postings of every key of index.df (see postings_of), and where `counts` is given, each
// posting's count of the term in its document, aligned with the postings.
Postings collect_postings(const IndexView& index, const Interruption& interruption,
                          std::vector<std::uint32_t>* counts) {
    const TermMap<double>& df = index.df;
    // A table indexed by term id, grown as ids turn up, with no_term in the gaps: keys 7 and 2
    // give a size of 8, with row_of[7] = 0, row_of[2] = 1 and no row for the others.
    std::vector<std::uint32_t> row_of;
    for (std::size_t p = 0; p < df.size(); ++p) {
        const TermId t = df.key_at(p);
        if (t >= row_of.size()) row_of.resize(static_cast<std::size_t>(t) + 1, no_term);
        row_of[t] = static_cast<std::uint32_t>(p);
    }
    const auto row = [&](TermId t) { return t < row_of.size() ? row_of[t] : no_term; };

    // Row r is counted one place up, in offsets[r + 1], so that the running sum leaves its start
    // in offsets[r]. Rows with 2, 0 and 3 postings go from 0, 2, 0, 3 to 0, 2, 2, 5; the last
    // entry is the total.
    std::vector<std::size_t> offsets(df.size() + 1, 0);
    for (std::size_t i = 0; i < index.doc_n; ++i) {
        interruption.check_every(i, poll_period);
        for (const TermCount& c : index.freq.doc(i)) {
            if (const std::uint32_t r = row(c.term); r != no_term) ++offsets[r + 1];
        }
    }
    for (std::size_t r = 0; r < df.size(); ++r) offsets[r + 1] += offsets[r];
    std::vector<std::uint32_t> docs(offsets.back());
    if (counts) counts->assign(offsets.back(), 0);
    // Where each row's next posting goes. This is a copy because the offsets themselves are
    // returned; the last one starts no row and is left out.
    std::vector<std::size_t> next(offsets.begin(), offsets.end() - 1);
    // Documents are visited in ascending order, so each row comes out ascending, which the merge
    // in field_term depends on.
    for (std::size_t i = 0; i < index.doc_n; ++i) {
        interruption.check_every(i, poll_period);
        for (const TermCount& c : index.freq.doc(i)) {
            if (const std::uint32_t r = row(c.term); r != no_term) {
                // The count goes in before the next statement moves the cursor, which keeps it at
                // the same slot as its document.
                if (counts) (*counts)[next[r]] = c.count;
                docs[next[r]++] = static_cast<std::uint32_t>(i);
            }
        }
    }
    return {std::move(offsets), std::move(docs)};
}

// Each document's weights of a term that occurs once there (f = 1) and of one that does not
// (f = 0).
struct PresentAbsent {
    std::vector<double> present;
    std::vector<double> absent;
};

PresentAbsent presence_weights(const IndexView& index, const PresenceFormula& formula,
                               const Interruption& interruption) {
    PresentAbsent out{std::vector<double>(index.doc_n), std::vector<double>(index.doc_n)};
    std::vector<double>& present = out.present;
    std::vector<double>& absent = out.absent;
    // The formula is a pure function of the length (avgdl fixed), and most documents share a
    // short length with many others: it runs once for each of those lengths.
    constexpr std::size_t remembered = 4096;
    std::vector<std::uint32_t> known;  // length -> position in present/absent of a document with it + 1
    // Zero means that no document of that length was seen yet, hence the + 1. If document 5 has
    // length 12, known[12] becomes 6, and a later document of length 12 copies position 5. Lengths
    // past the table's end are computed afresh.
    known.resize(std::min(remembered, index.doc_n), 0);
    for (std::size_t i = 0; i < index.doc_n; ++i) {
        interruption.check_every(i, poll_period);
        // Without lengths the documents share entry 0, so the formula runs for document 0 only.
        const std::size_t length = index.dl.empty() ? 0 : index.dl[i];
        if (length < known.size() && known[length] != 0) {
            present[i] = present[known[length] - 1];
            absent[i] = absent[known[length] - 1];
            continue;
        }
        present[i] = formula(1.0, index.length(i), index.avgdl);
        absent[i] = formula(0.0, index.length(i), index.avgdl);
        if (length < known.size()) known[length] = static_cast<std::uint32_t>(i + 1);
    }
    return out;
}

}  // namespace

Postings postings_of(const IndexView& index, const Interruption& interruption) {
    return collect_postings(index, interruption, nullptr);
}

FrequencyPostings frequency_postings_of(const IndexView& index, TermFrequency mode, const Interruption& interruption) {
    FrequencyPostings out;
    // Outside count mode the counts stay empty, which field_term takes as one occurrence per
    // posting.
    out.postings = collect_postings(index, interruption, mode == TermFrequency::count ? &out.counts : nullptr);
    return out;
}

TermMap<WeightColumn> with_presence_columns(TermMap<WeightColumn> tf, const IndexView& index,
                                            const PresenceFormula& formula, const Interruption& interruption) {
    return with_presence_columns(std::move(tf), index, formula, postings_of(index, interruption), interruption);
}

TermMap<WeightColumn> with_presence_columns(TermMap<WeightColumn> tf, const IndexView& index,
                                            const PresenceFormula& formula, Postings postings,
                                            const Interruption& interruption) {
    // `postings` must have its rows in the order of index.df, as postings_of gives them, because
    // the column for the key at position p names row p.
    PresentAbsent weights_by_document = presence_weights(index, formula, interruption);
    auto weights = std::make_shared<const PresenceWeights>(std::move(weights_by_document.present),
                                                           std::move(weights_by_document.absent), std::move(postings),
                                                           formula.name);
    return with_columns(
        std::move(tf), index.df, [&](std::size_t p) { return PresenceColumn{weights, p}; }, interruption);
}

TermMap<WeightColumn> with_counted_columns(TermMap<WeightColumn> tf, const IndexView& index,
                                           const PresenceFormula& formula, const Interruption& interruption) {
    PresentAbsent by_document = presence_weights(index, formula, interruption);
    auto [postings, counts] = frequency_postings_of(index, TermFrequency::count, interruption);
    std::vector<double> posted(counts.size());
    for (std::size_t slot = 0; slot < counts.size(); ++slot) {
        interruption.check_every(slot, poll_period);
        const std::uint32_t doc = postings.docs[slot];
        // A single occurrence weighs what presence does (the same formula of the same values).
        posted[slot] = counts[slot] == 1 ? by_document.present[doc]
                                         : formula(static_cast<double>(counts[slot]), index.length(doc), index.avgdl);
    }
    // Documents without the term take the absent weights; the present ones served the loop above
    // and are not kept.
    auto weights = std::make_shared<const StoredWeights>(std::move(by_document.absent), std::move(postings),
                                                         std::move(posted), formula.name);
    return with_columns(std::move(tf), index.df, [&](std::size_t p) { return StoredColumn{weights, p}; }, interruption);
}

TermMap<WeightColumn> with_term_frequency_columns(TermMap<WeightColumn> tf, const IndexView& index,
                                                  const PresenceFormula& formula, TermFrequency mode,
                                                  const Interruption& interruption) {
    if (mode == TermFrequency::count) return with_counted_columns(std::move(tf), index, formula, interruption);
    return with_presence_columns(std::move(tf), index, formula, interruption);
}

TermMap<WeightColumn> with_parameter_columns(TermMap<WeightColumn> tf, const TermMap<double>& df,
                                             const std::shared_ptr<const ParameterWeights>& weights,
                                             const Interruption& interruption) {
    return with_columns(std::move(tf), df, [&](std::size_t p) { return ParameterColumn{weights, p}; }, interruption);
}

namespace {

// A term's rows in the fields that hold it.
struct FieldRow {
    std::uint32_t field;
    std::uint32_t row;
};

// The weights of one term of a fielded computation, on top of `base` (null for a new entry).
FieldTerm field_term(std::span<const FieldRow> rows, const std::vector<FrequencyPostings>& postings,
                     std::shared_ptr<const WeightColumn> base, const FieldWeights& weights, TermFrequency mode) {
    const std::size_t doc_n = weights.doc_count();
    FieldTerm t;
    t.counted = mode == TermFrequency::count;
    t.base = std::move(base);
    t.length = t.base ? std::max(doc_n, t.base->length()) : doc_n;
    t.depth = t.base ? t.base->stack_depth() + 1 : 1;
    for (const FieldRow& r : rows) t.fields.push_back(r.field);

    std::vector<std::span<const std::uint32_t>> lists;
    std::vector<const std::uint32_t*> counts;  // each list's counts, or null
    for (const FieldRow& r : rows) {
        const FrequencyPostings& field = postings[r.field];
        lists.push_back(field.postings.row(r.row));
        counts.push_back(field.counts.empty() ? nullptr : field.row_counts(r.row).data());
    }
    const std::span<const std::uint32_t> base_listed = t.base ? t.base->listed() : std::span<const std::uint32_t>();
    std::vector<std::size_t> at(lists.size(), 0);
    std::size_t base_at = 0;
    // Each round takes the smallest document at the head of the fields' lists and the base's, all
    // of them ascending. Fields listing {1, 4} and {4} over a base listing {2} give 1, 2, 4. With
    // no rows, the result lists the base's documents alone.
    for (;;) {
        // The next document of the union, ascending.
        std::uint64_t doc = UINT64_MAX;
        for (std::size_t i = 0; i < lists.size(); ++i) {
            if (at[i] < lists[i].size()) doc = std::min<std::uint64_t>(doc, lists[i][at[i]]);
        }
        if (base_at < base_listed.size()) doc = std::min<std::uint64_t>(doc, base_listed[base_at]);
        if (doc == UINT64_MAX) break;
        const auto d = static_cast<std::uint32_t>(doc);
        const bool in_base = base_at < base_listed.size() && base_listed[base_at] == d;
        double weight = 0.0;
        // Field postings stay below doc_n, so such a document came from the base: t.base is set
        // and base_at stands on it.
        if (d >= doc_n) {
            weight = t.base->listed_weight(base_at, d);  // beyond doc_n the weights stay as they were
        } else {
            double x = 0.0;
            bool have = false;
            if (t.base) {
                x = in_base ? t.base->listed_weight(base_at, d) : t.base->other_weight(d);
                have = true;
            }
            for (std::size_t i = 0; i < lists.size(); ++i) {
                // A field that lacks this document still contributes, with a frequency of 0.
                const bool present = at[i] < lists[i].size() && lists[i][at[i]] == d;
                const double p = !present ? 0.0 : counts[i] ? static_cast<double>(counts[i][at[i]]) : 1.0;
                const double c = weights.contribution(rows[i].field, p, d);
                // The sum starts from the base's weight, or from the first field's contribution
                // when there is no base. A base weight of 0.5 with contributions of 0.25 and 1.0
                // makes x 1.75, which is then saturated once.
                x = have ? c + x : c;
                have = true;
            }
            weight = weights.saturate(x);
        }
        t.docs.push_back(d);
        t.weights.push_back(weight);
        // Every list standing on d moves on, after its count has been used; one left behind would
        // bring d up again in the next round.
        for (std::size_t i = 0; i < lists.size(); ++i) {
            if (at[i] < lists[i].size() && lists[i][at[i]] == d) ++at[i];
        }
        if (in_base) ++base_at;
    }

    // Needs the fields and the base already in place. Reading an index file derives `others` by
    // the same call, so both places must pass the same arguments.
    t.others = field_others(weights, t.fields, t.base.get());
    return t;
}

}  // namespace

TermMap<WeightColumn> with_field_columns(const TermMap<WeightColumn>& tf, std::span<const FieldIndex> fields,
                                         const std::shared_ptr<const FieldWeights>& weights, TermFrequency mode,
                                         const Interruption& interruption) {
    const std::size_t doc_n = weights->doc_count();
    std::vector<FrequencyPostings> postings;
    postings.reserve(fields.size());
    TermMap<std::vector<FieldRow>> rows;  // in the order the fields' vocabularies name the terms
    for (std::size_t f = 0; f < fields.size(); ++f) {
        // Collecting postings uses df, freq and doc_n alone, so the lengths and their average are
        // left blank.
        const IndexView field{fields[f].df, fields[f].freq, {}, 0.0, doc_n};
        postings.push_back(frequency_postings_of(field, mode, interruption));
        for (std::size_t p = 0; p < fields[f].df.size(); ++p) {
            // p is both the key's position in the field's df and its row in that field's postings.
            // Since f rises, a term's rows, and with them its fields, come out in ascending field
            // order.
            rows.get_or_insert(fields[f].df.key_at(p), {})
                .push_back({static_cast<std::uint32_t>(f), static_cast<std::uint32_t>(p)});
        }
    }
    const auto column = [&](std::span<const FieldRow> term_rows, const WeightColumn* old) {
        std::shared_ptr<const WeightColumn> base;
        if (old && old->stack_depth() >= max_stack_depth) {
            // Reading a weight walks the whole stack: past this depth, start again from its values.
            std::vector<double> dense(old->length());
            old->expand(dense);
            // The expanded values become an explicit column with no base beneath it, so the stack
            // starts over from here.
            base = std::make_shared<const WeightColumn>(
                ExplicitColumn{std::make_shared<const ExplicitWeights>(ExplicitWeights::from_dense(dense))});
        } else if (old) {
            base = std::make_shared<const WeightColumn>(*old);
        }
        auto term = std::make_shared<const FieldTerm>(field_term(term_rows, postings, std::move(base), *weights, mode));
        return WeightColumn(FieldColumn{weights, std::move(term)});
    };
    // Old columns are looked up in tf, not in this copy, so a base is what the term had before the
    // call, whatever has been assigned here since.
    TermMap<WeightColumn> out = tf;
    out.reserve(std::max(tf.size(), rows.size()));
    for (std::size_t p = 0; p < rows.size(); ++p) {
        interruption.check_every(p, poll_period);
        out.assign(rows.key_at(p), column(rows.value_at(p), tf.find(rows.key_at(p))));
    }
    // Terms that no field holds go through the computation too, with no rows: below doc_n their
    // weights are the base's, saturated. Their keys came from tf, so find gives a column, and
    // assigning to a key already present leaves the size that the loop runs to unchanged.
    for (std::size_t p = 0; p < out.size(); ++p) {
        interruption.check_every(p, poll_period);
        if (!rows.find(out.key_at(p))) out.assign(out.key_at(p), column({}, tf.find(out.key_at(p))));
    }
    return out;
}

}  // namespace termsift

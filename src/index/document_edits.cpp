/*
 * Extends an index's document tables with new documents, or builds the tables of a chosen subset.
 * Both paths go through the documents in order and enter each one's length, counts and document
 * frequencies before the next, so a document has the same number in every table and df's keys keep
 * their order of first occurrence.
 */
#include "index/document_edits.hpp"

#include "index/corpus_statistics.hpp"

#include <stdexcept>
#include <string_view>

namespace termsift {

namespace {
void count_document_frequencies(std::span<const TermCount> counts, TermMap<double>& df) {
    for (const TermCount& c : counts) df.get_or_insert(c.term, 0.0) += 1.0;
}
}  // namespace

void append_documents(DocumentTables tables, const DocumentSource& corpus, Vocabulary& vocabulary,
                      const Interruption& interruption, std::atomic<std::size_t>* progress) {
    // Compares by subtraction so that the sum cannot overflow, and does so before any table
    // changes.
    if (corpus.size() > UINT32_MAX - tables.dl.size()) {
        throw std::length_error("a corpus holds at most 4294967295 documents");
    }
    tables.dl.reserve(tables.dl.size() + corpus.size());
    std::vector<std::string_view> tokens;
    std::vector<CountedTerm> counted;
    std::vector<TermId> ids;
    std::vector<TermCount> id_counts;
    DocumentCounter counter;
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        if ((i & 1023) == 0) {
            interruption.check();
            // Credits the 1024 documents before this one; the line after the loop adds the rest.
            // For 2500 documents that is 1024 at i = 1024, 1024 at i = 2048 and 452 at the end.
            if (progress && i) progress->fetch_add(1024, std::memory_order_relaxed);
        }
        const std::size_t doc = tables.dl.size();
        if (corpus.counted_terms(i, counted)) {  // never spelled out token by token
            std::uint64_t length = 0;
            id_counts.clear();
            for (const auto& [term, count] : counted) {
                if (count == 0) continue;  // a term the document does not hold: indexing never sees it
                length += count;
                id_counts.push_back({vocabulary.intern(term, interruption), count});
            }
            // The 64-bit sum is checked before counting, so the counter's 32-bit additions for
            // repeated terms cannot overflow.
            tables.dl.push_back(document_length(length, doc));
            // The source may list a term more than once; the counter merges the repeats, which
            // append() and the document frequencies rely on.
            counter.count(id_counts);
        } else {
            corpus.tokens(i, tokens);
            tables.dl.push_back(document_length(tokens.size(), doc));
            ids.clear();
            for (const std::string_view token : tokens) ids.push_back(vocabulary.intern(token, interruption));
            counter.count(ids);
        }
        tables.freq.append(counter.counts());
        count_document_frequencies(counter.counts(), tables.df);
    }
    if (progress && corpus.size()) progress->fetch_add((corpus.size() - 1) % 1024 + 1, std::memory_order_relaxed);
}

// `out` must not refer to the tables being read, since it grows while `dl` and `freq` are still in
// use.
void keep_documents(std::span<const std::uint32_t> dl, const DocTermCounts& freq, std::span<const std::uint32_t> kept,
                    DocumentTables out, const Interruption& interruption) {
    out.dl.reserve(kept.size());
    std::vector<std::size_t> offsets{0};
    offsets.reserve(kept.size() + 1);
    std::vector<TermCount> entries;
    // An upper bound, reached when every document is kept, so the entries are never reallocated
    // for distinct `kept`.
    entries.reserve(freq.entries().size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        interruption.check_every(i, 1024);
        out.dl.push_back(dl[kept[i]]);
        const std::span<const TermCount> counts = freq.doc(kept[i]);
        entries.insert(entries.end(), counts.begin(), counts.end());
        // Offsets are rebuilt from the copied entries: keeping documents 0 and 2 of {0, 2, 5, 6}
        // gives {0, 2, 3}.
        offsets.push_back(entries.size());
        count_document_frequencies(counts, out.df);
    }
    out.freq = DocTermCounts(std::move(offsets), std::move(entries));
}

double average_length(std::span<const std::uint32_t> dl) {
    std::uint64_t total = 0;
    for (const std::uint32_t length : dl) total += length;
    return mean_length(total, dl.size());
}

}  // namespace termsift

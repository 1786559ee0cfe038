/*
 * Turns document lengths and term counts into one field's corpus totals, appending to `length` and
 * `df` together so that one index names the same field in both.
 */
#include "index/corpus_statistics.hpp"

namespace termsift {

double mean_length(std::uint64_t total, std::size_t doc_n) {
    return static_cast<double>(total) / static_cast<double>(doc_n);
}

double CorpusStatistics::avgdl(std::size_t field) const { return mean_length(length[field], doc_n); }

void add_field_statistics(CorpusStatistics& out, std::span<const std::uint32_t> dl, const DocTermCounts& freq) {
    std::uint64_t total = 0;
    for (std::size_t d = 0; d < out.doc_n; ++d) total += dl[d];
    TermMap<double> df;
    for (std::size_t d = 0; d < out.doc_n; ++d) {
        // A document's terms are distinct, so this counts documents, not occurrences.
        for (const TermCount& c : freq.doc(d)) df.get_or_insert(c.term, 0.0) += 1.0;
    }
    out.length.push_back(total);
    out.df.push_back(std::move(df));
}

}  // namespace termsift

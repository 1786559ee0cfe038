#pragma once
// What the weights of a corpus split into shards depend on beyond each shard's own documents:
// the whole corpus' document count, each field's summed lengths and document frequencies. A
// shard counts its part; the parts add up to the whole.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "index/doc_term_counts.hpp"
#include "index/term_map.hpp"

namespace termsift {

struct CorpusStatistics {
    std::size_t doc_n = 0;
    std::vector<std::uint64_t> length;  // per field: the tokens of every document
    std::vector<TermMap<double>> df;    // per field: the documents that hold each term

    std::size_t fields() const { return length.size(); }
    // Field `field`'s average length, as indexing the whole corpus computes it.
    double avgdl(std::size_t field) const;
};

// The total length over the document count (NaN for no documents).
double mean_length(std::uint64_t total, std::size_t doc_n);

// Adds a field to `out`: the summed lengths and the document frequencies of the first
// out.doc_n documents of `dl` and `freq` (which must hold that many).
void add_field_statistics(CorpusStatistics& out, std::span<const std::uint32_t> dl, const DocTermCounts& freq);

}  // namespace termsift

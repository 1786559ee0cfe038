#pragma once
// Growing and shrinking the tables that describe an index's documents (lengths, term counts,
// document frequencies) exactly as indexing the changed corpus from the start would make them,
// without reading the documents that stay.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "index/doc_term_counts.hpp"
#include "index/document_source.hpp"
#include "index/interruption.hpp"
#include "index/term_map.hpp"
#include "index/vocabulary.hpp"

namespace termsift {

// The tables of an index that describe its documents, as references into the index that holds
// them. df's keys are in order of first occurrence over the documents.
struct DocumentTables {
    std::vector<std::uint32_t>& dl;
    DocTermCounts& freq;
    TermMap<double>& df;
};

// Indexes the documents of `corpus` after those the tables hold, interning their terms into
// `vocabulary`; adds the number of documents indexed to `progress` when given. Throws
// std::length_error past 4294967295 documents in all.
void append_documents(DocumentTables tables, const DocumentSource& corpus, Vocabulary& vocabulary,
                      const Interruption& interruption, std::atomic<std::size_t>* progress = nullptr);

// Fills `out` (empty) with the tables of the documents `kept` (ascending) of `dl` and `freq`,
// numbered from 0 in that order, as indexing only them would.
void keep_documents(std::span<const std::uint32_t> dl, const DocTermCounts& freq, std::span<const std::uint32_t> kept,
                    DocumentTables out, const Interruption& interruption);

// The total length over the document count (NaN for no documents).
double average_length(std::span<const std::uint32_t> dl);

}  // namespace termsift

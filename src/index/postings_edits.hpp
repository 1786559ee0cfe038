#pragma once
// Posting lists brought up to date with an index's documents after some are added or removed,
// from the lists as they were, without reading the term counts of the documents that stay.

#include <cstddef>
#include <cstdint>
#include <span>

#include "index/doc_term_counts.hpp"
#include "index/interruption.hpp"
#include "index/postings.hpp"
#include "index/term_map.hpp"

namespace termsift {

// A document number that the edited postings no longer hold.
inline constexpr std::uint32_t no_document = UINT32_MAX;

// `postings`, whose rows are those of the first postings.rows() keys of `df`, with the documents
// of `freq` from `first` on appended to the rows of their terms; keys of df past those rows get
// rows of their own. Rows in df's order, as postings of the whole of `freq` would be.
Postings appended_postings(const Postings& postings, const TermMap<double>& df, const DocTermCounts& freq,
                           std::size_t first, const Interruption& interruption);

// The rows of `postings` (one per key of `old_df`, in its order) for the keys of `df`, in df's
// order, each document d written as renumbered[d] and left out where that is no_document.
Postings renumbered_postings(const Postings& postings, const TermMap<double>& old_df, const TermMap<double>& df,
                             std::span<const std::uint32_t> renumbered, const Interruption& interruption);

}  // namespace termsift

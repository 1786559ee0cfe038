#pragma once
// Scores of chosen documents only, bit for bit as scoring every document gives them: for
// re-ranking a caller's candidates and for filters that allow few documents.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "search/query_term.hpp"

namespace termsift {

// A query's weighted tokens, in query order: each one's column and its IDF.
using ResolvedQuery = std::vector<QueryTerm>;

// The scores of one query: the sum, in query order, of each token's weight x IDF.
void score_query(const ResolvedQuery& query, std::span<double> out);

// The scores of the documents `docs` (below doc_n, in any order) into `out`, as score_query
// gives them; `dense` is working space.
void score_documents(const ResolvedQuery& query, std::span<const std::uint32_t> docs, std::size_t doc_n,
                     std::vector<double>& dense, std::span<double> out);

// Whether scoring `allowed` of doc_n documents alone costs less than scoring every document.
bool few_documents(std::size_t allowed, std::size_t doc_n);

}  // namespace termsift

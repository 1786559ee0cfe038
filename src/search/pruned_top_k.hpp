#pragma once
// The best documents of one query without scoring every document (MaxScore): documents that
// only the query's low-weight terms contain are skipped once the n-th best score found so far
// is out of their reach, and every document that may still enter is scored exactly, term by
// term in query order, as exhaustive scoring scores it. The result is exhaustive scoring's
// result, bit for bit, or nothing when the query's weights do not allow the bounds to be proved.
// Queries whose weights all fall along one rank order (presence weights by descending present
// weight, parameter weights by ascending norm, fielded weights by descending weight with every
// field present) go through documents by rank, where each window is bounded by the weights from
// its first rank on; others go in document order.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "weights/weight_column.hpp"

namespace termsift {

// One weighted token of a query.
struct QueryTerm {
    const WeightColumn* column;
    double idf;
};

// Working space of one thread, reused from query to query. On cache lines of its own: the
// vectors' ends change as a search keeps documents, and threads' spaces sit side by side.
struct alignas(64) PrunedScratch {
    std::vector<std::size_t> order;
    std::vector<double> parameter;
    std::vector<double> bound;
    std::vector<double> prefix_bound;
    std::vector<double> absent_suffix;
    std::vector<std::size_t> cursor;
    std::vector<std::size_t> end;
    std::vector<double> reach;
    std::vector<std::uint64_t> seen;
    std::vector<std::uint64_t> contains;
    std::vector<std::uint32_t> position;
    std::vector<double> found;
    std::vector<std::pair<double, std::uint32_t>> kept;
};

// Whether the query's columns and IDFs allow pruned selection: every column weighs +-0.0
// outside its listed documents and covers at least doc_n documents, every listed weight and
// IDF is finite, no product of them is negative and no score can overflow. Builds what
// pruned_top reads of the columns, so it runs before a batch is spread over threads.
bool prunable(std::span<const QueryTerm> query, std::size_t doc_n);

// The n best documents of a prunable query among doc_n (n <= doc_n), best first (descending
// score, equal scores by ascending index), as select_top orders exhaustive scores; their scores
// go to `scores`.
void pruned_top(std::span<const QueryTerm> query, std::size_t doc_n, std::size_t n, PrunedScratch& scratch,
                std::vector<std::uint32_t>& out, std::vector<double>& scores);

}  // namespace termsift

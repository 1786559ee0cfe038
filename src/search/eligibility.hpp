#pragma once
// Which queries the pruned searches can answer exactly: those whose weights and IDFs allow their
// bounds to be proved, and among them those whose weights all fall along one rank order.

#include <cstddef>
#include <optional>
#include <span>

#include "search/query_term.hpp"
#include "weights/ranked_view.hpp"

namespace termsift {

// A query whose tokens all take their weights from one computation whose rank order bounds them,
// over exactly doc_n documents, with one absent weight for every document.
struct RankedQuery {
    RankedWeight weight = RankedWeight::key;
    const RankOrder* order = nullptr;
    double absent = 0.0;  // +0.0 where every absent weight is +-0.0
};

// The query's rank order, when its weights allow one to bound them. Builds the order and what
// each column needs of it.
std::optional<RankedQuery> ranked_query(std::span<const QueryTerm> query, std::size_t doc_n);

// How pruned_top answers a query: by rank where `ranked` is set, else in document order.
struct PrunedPlan {
    std::optional<RankedQuery> ranked;
};

// The plan, where the query's columns and IDFs allow pruned selection: by rank as ranked_query
// allows, else where every column weighs +-0.0 outside its listed documents and covers at least
// doc_n documents, every listed weight and IDF is finite, no product of them is negative and no
// score can overflow. Builds what pruned_top reads of the columns, so it runs before a batch is
// spread over threads.
std::optional<PrunedPlan> pruned_plan(std::span<const QueryTerm> query, std::size_t doc_n);

}  // namespace termsift

#pragma once
// A batch of resolved queries (each a list of weighted columns) scored or ranked over doc_n
// documents, on as many threads as the batch can use: every score list in order, or every
// query's n best documents, pruned where the query allows it and exhaustive otherwise, with the
// same result either way. Plain functions over columns, so that they run without a model.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "index/interruption.hpp"
#include "search/document_scores.hpp"
#include "search/pruned_top_k.hpp"

namespace termsift {

// How a caller runs a batch: on at most `threads` threads (0: available_threads(), read when the
// batch starts), counting each query done into `done` when given, so that another thread can show
// progress.
struct BatchOptions {
    std::size_t threads = 0;
    std::atomic<std::size_t>* done = nullptr;
};

// A batch's options, with how its caller stops it (only the calling thread polls).
struct BatchRun {
    Interruption interruption;
    BatchOptions options;
};

// Documents that a filtered batch may score and return: for each query, ascending documents
// below doc_n (or none given: every document).
using AllowedDocuments = std::span<const std::span<const std::uint32_t>>;

// Scores the batch, handing each score list (doc_n entries, valid during the call only) to
// `visit` in query order on the calling thread.
void visit_batch_scores(std::span<const ResolvedQuery> queries, std::size_t doc_n, const BatchRun& run,
                        const std::function<void(std::span<const double>)>& visit);

// Every query's scores of its allowed documents (`allowed[q]`, in the order given), as
// score_query gives them.
std::vector<std::vector<double>> batch_document_scores(std::span<const ResolvedQuery> queries, std::size_t doc_n,
                                                       const BatchRun& run, AllowedDocuments allowed);

// The indices of every query's n best documents (n <= doc_n), best first: descending score, NaN
// after every number, equal scores by ascending index; their scores into `top_scores` when given.
// With `allowed` (one list per query), only the allowed documents count, and a query whose list
// holds fewer than n gets them all.
std::vector<std::vector<std::uint32_t>> batch_top_indices(std::span<const ResolvedQuery> queries, std::size_t doc_n,
                                                          std::size_t n, const BatchRun& run,
                                                          std::vector<std::vector<double>>* top_scores,
                                                          AllowedDocuments allowed = {});

}  // namespace termsift

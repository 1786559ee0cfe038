#include "search/query_batch.hpp"

#include <algorithm>

#include "search/parallel.hpp"
#include "search/top_k.hpp"

namespace termsift {

namespace {

// A bound on the documents that scoring a query touches: each token's column, and the score list.
std::size_t query_work(const ResolvedQuery& query, std::size_t doc_n) { return (query.size() + 1) * doc_n; }

// Whether a batch is worth spreading over threads: starting one costs about as much as
// touching this many documents.
constexpr std::size_t thread_work = 1 << 16;

// How many threads a batch runs on: one when it is too small to gain from more.
std::size_t batch_threads(std::span<const ResolvedQuery> queries, std::size_t doc_n, const BatchOptions& options) {
    if (queries.size() < 2) return 1;
    std::size_t work = 0;
    for (const ResolvedQuery& query : queries) work += query_work(query, doc_n);
    const std::size_t cap = options.threads ? options.threads : available_threads();
    return std::min(cap, work / thread_work + 1);
}

// One more query done, for whoever shows progress.
void count_done(const BatchOptions& options, std::size_t queries = 1) {
    if (options.done) options.done->fetch_add(queries, std::memory_order_relaxed);
}

// Whether the top n of a query are better found by pruned selection than by scoring every
// document. Computes what the pruned selection reads of the columns, so it runs on the calling
// thread before the batch is spread over threads.
bool prune(const ResolvedQuery& query, std::size_t doc_n, std::size_t n) {
    // Past about 1/128 of the documents the n-th best score stays so low that skipping costs
    // more than it saves (measured on Zipf and Debian corpora).
    if (n == 0 || n > doc_n / 128) return false;
    return prunable(query, doc_n);
}

// The n best of the allowed documents `docs` (all of them when fewer), each scored alone; ties
// by position in `docs`, which is ascending, so by document.
void allowed_top(const ResolvedQuery& query, std::span<const std::uint32_t> docs, std::size_t doc_n, std::size_t n,
                 std::vector<double>& score, std::vector<std::uint32_t>& scratch, std::vector<std::uint32_t>& out,
                 std::vector<double>& kept);

}  // namespace

void score_query(const ResolvedQuery& query, std::span<double> out) {
    std::fill(out.begin(), out.end(), 0.0);
    for (const QueryTerm& term : query) term.column->add_scaled(out, term.idf);
}

double score_document(const ResolvedQuery& query, std::size_t doc) {
    double score = 0.0;
    for (const QueryTerm& term : query) {
        if (term.column->length() != 0) score += term.column->weight(doc) * term.idf;
    }
    return score;
}

void score_documents(const ResolvedQuery& query, std::span<const std::uint32_t> docs, std::size_t doc_n,
                     std::vector<double>& dense, std::span<double> out) {
    // Past about one document in 256, one pass over every document costs less than looking each
    // one up in every column (measured on the Debian descriptions: at 1% the pass took 78 us a
    // query, the lookups 115).
    if (docs.size() > doc_n / 256) {
        dense.resize(doc_n);
        score_query(query, dense);
        for (std::size_t i = 0; i < docs.size(); ++i) out[i] = dense[docs[i]];
        return;
    }
    for (std::size_t i = 0; i < docs.size(); ++i) out[i] = score_document(query, docs[i]);
}

void visit_batch_scores(std::span<const ResolvedQuery> queries, std::size_t doc_n, const BatchRun& run,
                        const std::function<void(std::span<const double>)>& visit) {
    if (queries.empty()) return;
    const std::size_t threads = batch_threads(queries, doc_n, run.options);
    // Score lists are made a block at a time, on every thread, and handed to `visit` in order on
    // the calling thread; a block holds a few lists per thread, within about 64 MiB.
    const std::size_t fit = (std::size_t{64} << 20) / (sizeof(double) * std::max<std::size_t>(doc_n, 1));
    const std::size_t block = std::max(threads, std::min(4 * threads, fit));
    std::vector<double> scores(block * doc_n);
    const auto list = [&](std::size_t i) { return std::span<double>(scores).subspan(i * doc_n, doc_n); };
    for (std::size_t first = 0; first < queries.size(); first += block) {
        const std::size_t count = std::min(block, queries.size() - first);
        parallel_for(count, threads, run.interruption,
                     [&](std::size_t, std::size_t i) { score_query(queries[first + i], list(i)); });
        for (std::size_t i = 0; i < count; ++i) visit(list(i));
        count_done(run.options, count);
    }
}

std::vector<std::vector<double>> batch_document_scores(std::span<const ResolvedQuery> queries, std::size_t doc_n,
                                                       const BatchRun& run, AllowedDocuments allowed) {
    std::vector<std::vector<double>> out(queries.size());
    if (queries.empty()) return out;
    const std::size_t threads = batch_threads(queries, doc_n, run.options);
    std::vector<std::vector<double>> dense(threads);
    parallel_for(queries.size(), threads, run.interruption, [&](std::size_t worker, std::size_t q) {
        out[q].resize(allowed[q].size());
        score_documents(queries[q], allowed[q], doc_n, dense[worker], out[q]);
        count_done(run.options);
    });
    return out;
}

std::vector<std::vector<std::uint32_t>> batch_top_indices(std::span<const ResolvedQuery> queries, std::size_t doc_n,
                                                          std::size_t n, const BatchRun& run,
                                                          std::vector<std::vector<double>>* top_scores,
                                                          AllowedDocuments allowed) {
    std::vector<std::vector<std::uint32_t>> out(queries.size());
    if (queries.empty()) return out;
    if (top_scores) top_scores->assign(queries.size(), {});
    std::vector<char> pruned(queries.size());
    for (std::size_t q = 0; q < queries.size(); ++q) pruned[q] = allowed.empty() && prune(queries[q], doc_n, n);
    const std::size_t threads = batch_threads(queries, doc_n, run.options);
    // Each thread's own score list and selection space.
    std::vector<std::vector<double>> score(threads);
    std::vector<std::vector<std::uint32_t>> scratch(threads);
    std::vector<PrunedScratch> pruned_scratch(threads);
    std::vector<std::vector<double>> kept_scores(threads);
    parallel_for(queries.size(), threads, run.interruption, [&](std::size_t worker, std::size_t q) {
        std::vector<double>& kept = top_scores ? (*top_scores)[q] : kept_scores[worker];
        if (!allowed.empty()) {
            allowed_top(queries[q], allowed[q], doc_n, n, score[worker], scratch[worker], out[q], kept);
            count_done(run.options);
            return;
        }
        if (pruned[q]) {
            pruned_top(queries[q], doc_n, n, pruned_scratch[worker], out[q], kept);
            count_done(run.options);
            return;
        }
        score[worker].resize(doc_n);
        score_query(queries[q], score[worker]);
        select_top(score[worker], n, scratch[worker], out[q]);
        if (top_scores) {
            kept.reserve(n);
            for (const std::uint32_t i : out[q]) kept.push_back(score[worker][i]);
        }
        count_done(run.options);
    });
    return out;
}

namespace {

void allowed_top(const ResolvedQuery& query, std::span<const std::uint32_t> docs, std::size_t doc_n, std::size_t n,
                 std::vector<double>& score, std::vector<std::uint32_t>& scratch, std::vector<std::uint32_t>& out,
                 std::vector<double>& kept) {
    std::vector<double> dense;
    score.resize(docs.size());
    score_documents(query, docs, doc_n, dense, score);
    select_top(score, std::min(n, docs.size()), scratch, out);
    kept.clear();
    for (std::uint32_t& position : out) {
        kept.push_back(score[position]);
        position = docs[position];
    }
}

}  // namespace

}  // namespace termsift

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
std::optional<PrunedPlan> prune(const ResolvedQuery& query, std::size_t doc_n, std::size_t n) {
    if (n == 0 || n > doc_n / 32) return std::nullopt;
    // Up to 1/128 of the documents the pruned search paid on every corpus measured. Up to 1/32 it
    // still pays while the query's postings are fewer than half the documents; past that the
    // n-th best score stays so low that skipping costs more than it saves (measured at top-1,000
    // over 300 queries each: Debian descriptions 69 ms exhaustive, 44 pruned by this rule; Zipf
    // corpus of 100,000 documents 114 and 105, where pruning every query took 133).
    if (n > doc_n / 128) {
        std::size_t postings = 0;
        for (const QueryTerm& term : query) postings += term.column->listed().size();
        if (2 * postings >= doc_n) return std::nullopt;
    }
    return pruned_plan(query, doc_n);
}

// How a query of a batch finds its n best.
enum class Path : std::uint8_t {
    exhaustive,      // scores every document
    pruned,          // pruned_top
    allowed,         // scores its allowed documents alone (or every document, and takes theirs)
    pruned_allowed,  // pruned_top, skipping the documents its filter leaves out
};

// A filtered query goes by its allowed documents when they are few; otherwise as an unfiltered
// query would, with the bar of the n best among fewer documents.
// A pruned path keeps its plan in `plan`.
Path path_of(const ResolvedQuery& query, std::size_t doc_n, std::size_t n,
             const std::span<const std::uint32_t>* allowed, std::optional<PrunedPlan>& plan) {
    if (!allowed) {
        plan = prune(query, doc_n, n);
        return plan ? Path::pruned : Path::exhaustive;
    }
    // Up to about one document in 64, scoring the allowed documents alone beats the pruned search
    // (measured on the Debian descriptions at top-10: at 1% about 19 us a query either way, at
    // 5% 42 us against 33).
    if (allowed->size() <= doc_n / 64) return Path::allowed;
    const std::size_t kept = std::min(n, allowed->size());
    if (kept > allowed->size() / 128) return Path::allowed;
    plan = prune(query, doc_n, kept);
    return plan ? Path::pruned_allowed : Path::allowed;
}

// A filter's documents as one bit each, made once for the queries of a batch that share it.
class FilterBits {
public:
    AllowedBits of(std::span<const std::uint32_t> allowed, std::size_t doc_n) {
        if (allowed.data() != source_.data() || allowed.size() != source_.size() || bits_.empty()) {
            bits_.assign(doc_n / 64 + 1, 0);
            for (const std::uint32_t doc : allowed) bits_[doc / 64] |= std::uint64_t{1} << (doc % 64);
            source_ = allowed;
        }
        return bits_.data();
    }

private:
    std::span<const std::uint32_t> source_;
    std::vector<std::uint64_t> bits_;
};

// The n best of the allowed documents `docs` (all of them when fewer), each scored alone; ties
// by position in `docs`, which is ascending, so by document.
void allowed_top(const ResolvedQuery& query, std::span<const std::uint32_t> docs, std::size_t doc_n, std::size_t n,
                 std::vector<double>& dense, std::vector<double>& score, std::vector<Candidate>& scratch,
                 std::vector<std::uint32_t>& out, std::vector<double>& kept);

}  // namespace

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
    std::vector<Path> paths(queries.size());
    std::vector<std::optional<PrunedPlan>> plans(queries.size());
    for (std::size_t q = 0; q < queries.size(); ++q) {
        paths[q] = path_of(queries[q], doc_n, n, allowed.empty() ? nullptr : &allowed[q], plans[q]);
    }
    const std::size_t threads = batch_threads(queries, doc_n, run.options);
    // Each thread's own score list and selection space.
    std::vector<std::vector<double>> score(threads);
    std::vector<std::vector<Candidate>> scratch(threads);
    std::vector<PrunedScratch> pruned_scratch(threads);
    std::vector<std::vector<double>> kept_scores(threads);
    std::vector<FilterBits> filter_bits(threads);
    std::vector<std::vector<double>> dense(threads);
    parallel_for(queries.size(), threads, run.interruption, [&](std::size_t worker, std::size_t q) {
        std::vector<double>& kept = top_scores ? (*top_scores)[q] : kept_scores[worker];
        switch (paths[q]) {
            case Path::allowed:
                allowed_top(queries[q], allowed[q], doc_n, n, dense[worker], score[worker], scratch[worker], out[q],
                            kept);
                count_done(run.options);
                return;
            case Path::pruned_allowed:
                pruned_top(queries[q], *plans[q], doc_n, std::min(n, allowed[q].size()), pruned_scratch[worker], out[q],
                           kept, filter_bits[worker].of(allowed[q], doc_n));
                count_done(run.options);
                return;
            case Path::pruned:
                pruned_top(queries[q], *plans[q], doc_n, n, pruned_scratch[worker], out[q], kept);
                count_done(run.options);
                return;
            case Path::exhaustive:
                break;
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
                 std::vector<double>& dense, std::vector<double>& score, std::vector<Candidate>& scratch,
                 std::vector<std::uint32_t>& out, std::vector<double>& kept) {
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

// The search layer on its own, without a model: batch top-k, pruned where a query allows it, must
// return exactly what scoring every document and sorting returns (indices and score bits, equal
// scores by index, NaN last), over generated columns of every kind, at every thread count.

#include "third_party/doctest/doctest.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "index/doc_term_counts.hpp"
#include "index/term_map.hpp"
#include "search/query_batch.hpp"
#include "search/top_k.hpp"
#include "weights/column_builders.hpp"
#include "weights/stored_columns.hpp"
#include "weights/weight_column.hpp"

using namespace termsift;

namespace {

// A generated corpus as an index: per-document term counts over a Zipf-like vocabulary (so that
// some terms list most documents), lengths, and document frequencies.
struct Corpus {
    std::size_t doc_n = 0;
    TermMap<double> df;
    DocTermCounts freq;
    // Tokens in each document with repeats counted, so a document may have length 0; generated()
    // appends to it in step with freq, and entry d of both describes document d.
    std::vector<std::uint32_t> dl;
    double avgdl = 0.0;

    IndexView view() const { return IndexView{df, freq, dl, avgdl, doc_n}; }
};

// Draws each document's tokens with weight 1 / (t + 1) for term t. With 400 terms those weights
// sum to about 6.57, so term 0 is about 15% of all tokens and, at 0 to 12 tokens a document, lands
// in a little over half of the documents. The result depends on the state of rng, so two calls in
// a row give different corpora.
Corpus generated(std::size_t doc_n, std::size_t terms, std::mt19937_64& rng) {
    Corpus out;
    out.doc_n = doc_n;
    std::vector<double> weight(terms);
    for (std::size_t t = 0; t < terms; ++t) weight[t] = 1.0 / static_cast<double>(t + 1);
    std::discrete_distribution<TermId> term(weight.begin(), weight.end());
    std::uniform_int_distribution<std::size_t> length(0, 12);
    DocumentCounter counter;
    std::vector<TermId> ids;
    std::size_t total = 0;
    for (std::size_t d = 0; d < doc_n; ++d) {
        ids.resize(length(rng));
        for (TermId& id : ids) id = term(rng);
        counter.count(ids);
        out.freq.append(counter.counts());
        // Adds one per counted term rather than per token, which makes df a document frequency: a
        // term seen three times in one document still adds 1.0. The first sight of a term inserts
        // it at 0.0 before the addition.
        for (const TermCount& c : counter.counts()) out.df.get_or_insert(c.term, 0.0) += 1.0;
        out.dl.push_back(static_cast<std::uint32_t>(ids.size()));
        total += ids.size();
    }
    // doc_n must not be 0 here, and at least one document must have a token, because the column
    // builders below divide by avgdl.
    out.avgdl = static_cast<double>(total) / static_cast<double>(doc_n);
    return out;
}

// The pointers lead into tf itself, so the map has to outlive the result and the queries built
// from it. That is why the tests keep each map in a local variable.
std::vector<const WeightColumn*> columns_of(const TermMap<WeightColumn>& tf) {
    std::vector<const WeightColumn*> out;
    out.reserve(tf.size());
    for (std::size_t p = 0; p < tf.size(); ++p) out.push_back(&tf.value_at(p));
    return out;
}

// Rises with f towards k + 1 and is 0 at f = 0 as long as k * norm is positive. With k = 1.2 and
// norm = 1, f = 1 gives 2.2 / 2.2 = 1 and f = 3 gives 6.6 / 4.2, about 1.57.
double bm25(double f, double k, double norm) { return ((k + 1.0) * f) / (f + k * norm); }

// delta is added whatever the count, so a document without the term (f = 0) weighs exactly delta.
// The tests use 0.0 for columns whose absent weight is zero and 0.5 for columns where absent
// documents score too.
TermMap<WeightColumn> presence_columns(const Corpus& corpus, double delta) {
    const auto formula = [delta](double f, double dl, double avgdl) {
        return bm25(f, 1.2, (1.0 - 0.75) + (0.75 * dl) / avgdl) + delta;
    };
    return with_presence_columns({}, corpus.view(), {"shifted BM25", formula}, {});
}

TermMap<WeightColumn> parameter_columns(const Corpus& corpus) {
    std::vector<double> norm(corpus.doc_n);
    // The same length norm as in presence_columns: 1 for a document of average length, 0.25 for an
    // empty one, so it stays above zero and bm25 does not divide by zero.
    for (std::size_t d = 0; d < corpus.doc_n; ++d) norm[d] = 0.25 + (0.75 * corpus.dl[d]) / corpus.avgdl;
    std::vector<double> parameters(corpus.df.size());
    // Gives neighbouring rows different parameters, from 0.5 up to 1.7, starting over every 13
    // rows: row 12 gets 1.7 and row 13 gets 0.5 again.
    for (std::size_t r = 0; r < parameters.size(); ++r) parameters[r] = 0.5 + 0.1 * static_cast<double>(r % 13);
    const auto weights = std::make_shared<const ParameterWeights>(std::move(norm), std::move(parameters),
                                                                  postings_of(corpus.view(), {}), bm25);
    return with_parameter_columns({}, corpus.df, weights, {});
}

// Both corpora must have the same number of documents, since norms are sized by the title's doc_n
// and the body's lengths are read with the same d. Passing one corpus twice is fine.
TermMap<WeightColumn> field_columns(const Corpus& title, const Corpus& body) {
    std::vector<std::vector<double>> norms(2, std::vector<double>(title.doc_n));
    for (std::size_t d = 0; d < title.doc_n; ++d) {
        norms[0][d] = (0.75 * title.dl[d]) / title.avgdl + 0.25;
        norms[1][d] = (0.5 * body.dl[d]) / body.avgdl + 0.5;
    }
    const auto weights = std::make_shared<const FieldWeights>(
        title.doc_n, std::move(norms), std::vector<double>{3.0, 1.0}, 1.5,
        [](double p, double w, double norm) { return (p * w) / norm; },
        [](double x, double k) { return ((k + 1.0) * x) / (k + x); });
    // Title first, then body, in the same order as norms[0] and norms[1] above; swapping one
    // without the other would pair a field with the wrong lengths.
    const std::vector<FieldIndex> fields{{title.df, title.freq}, {body.df, body.freq}};
    return with_field_columns({}, fields, weights, TermFrequency::presence, {});
}

// Sparse dense vectors: mostly +0.0, a few weights (ties among them), as a caller writes them.
std::vector<std::vector<double>> sparse_vectors(std::size_t count, std::size_t doc_n, std::mt19937_64& rng) {
    std::vector<std::vector<double>> out(count, std::vector<double>(doc_n, 0.0));
    std::uniform_int_distribution<std::size_t> doc(0, doc_n - 1);
    std::uniform_int_distribution<int> value(1, 8);
    for (std::size_t c = 0; c < count; ++c) {
        // Later columns get more entries. For 30 columns over 9000 documents, column 0 makes 9000
        // / 120 = 75 draws and column 29 makes 2250, a quarter of the documents.
        const std::size_t listed = (c + 1) * doc_n / (4 * count);
        // Documents are drawn with replacement, so a repeat overwrites the earlier weight and a
        // column may list fewer documents than it made draws. The weights are 0.25 to 2.0 in steps
        // of 0.25, just eight values, which is where the ties come from.
        for (std::size_t i = 0; i < listed; ++i) out[c][doc(rng)] = 0.25 * value(rng);
    }
    return out;
}

TermMap<WeightColumn> explicit_columns(const std::vector<std::vector<double>>& dense) {
    TermMap<WeightColumn> out;
    for (std::size_t c = 0; c < dense.size(); ++c) {
        auto weights = std::make_shared<const ExplicitWeights>(ExplicitWeights::from_dense(dense[c]));
        out.assign(static_cast<TermId>(c), WeightColumn(ExplicitColumn{std::move(weights)}));
    }
    return out;
}

// Presents in-memory vectors through the DenseColumns interface, so that stored_columns can read
// the same data that explicit_columns takes directly.
class VectorColumns final : public DenseColumns {
public:
    explicit VectorColumns(const std::vector<std::vector<double>>& dense) : dense_(dense) {}
    std::size_t size() const override { return dense_.size(); }
    std::size_t length(std::size_t c) const override { return dense_[c].size(); }
    // Copies the whole column, so out needs room for at least length(c) values.
    void read(std::size_t c, std::span<double> out) const override {
        std::copy(dense_[c].begin(), dense_[c].end(), out.begin());
    }

private:
    // A reference, not a copy: the vectors must outlive this object.
    const std::vector<std::vector<double>>& dense_;
};

TermMap<WeightColumn> stored(const std::vector<std::vector<double>>& dense, std::size_t doc_n) {
    // The VectorColumns is a temporary that ends with this statement, so the columns returned must
    // not go on reading through it.
    std::vector<WeightColumn> columns = stored_columns(VectorColumns(dense), doc_n, {});
    TermMap<WeightColumn> out;
    for (std::size_t c = 0; c < columns.size(); ++c) out.assign(static_cast<TermId>(c), std::move(columns[c]));
    return out;
}

// Queries of one to five tokens (repeats allowed) over `columns`, with positive IDFs.
// Queries of 1 to 5 columns, with IDFs between 0.1 and 4 (times `sign`).
std::vector<ResolvedQuery> queries_over(const std::vector<const WeightColumn*>& columns, std::size_t count,
                                        std::mt19937_64& rng, double sign = 1.0) {
    // columns must not be empty, or size() - 1 wraps around to a huge upper bound.
    std::uniform_int_distribution<std::size_t> pick(0, columns.size() - 1);
    std::uniform_int_distribution<std::size_t> size(1, 5);
    std::uniform_real_distribution<double> idf(0.1 * sign, 4.0 * sign);
    std::vector<ResolvedQuery> out(count);
    for (ResolvedQuery& query : out) {
        const std::size_t tokens = size(rng);
        // Each token draws its own column and IDF, so a column picked twice in one query appears
        // as two entries with different IDFs.
        for (std::size_t t = 0; t < tokens; ++t) query.push_back({columns[pick(rng)], idf(rng)});
    }
    return out;
}

// The first n documents by descending score, NaN after every number, equal scores by ascending
// index: what every top-k must return.
std::vector<std::uint32_t> reference_top(std::span<const double> scores, std::size_t n) {
    // n must not exceed the number of scores; the final resize would otherwise pad the order with
    // zeros, which read as document 0.
    std::vector<std::uint32_t> order(scores.size());
    for (std::uint32_t d = 0; d < order.size(); ++d) order[d] = d;
    // The order starts ascending and the sort is stable, so documents that compare equal stay in
    // index order. That covers 0.0 against -0.0 and one NaN against another.
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        // NaN needs its own case because every > against it is false, which would make it tie with
        // all numbers and break the strict weak ordering that the sort relies on.
        if (std::isnan(scores[a]) || std::isnan(scores[b])) return !std::isnan(scores[a]) && std::isnan(scores[b]);
        return scores[a] > scores[b];
    });
    order.resize(n);
    return order;
}

// Every document scored, then the reference order.
std::vector<std::uint32_t> exhaustive_top(const ResolvedQuery& query, std::size_t doc_n, std::size_t n,
                                          std::vector<double>& scores) {
    // The caller's buffer is reused and still holds this query's scores on return;
    // require_exhaustive_results reads them to compare score bits.
    scores.assign(doc_n, 0.0);
    score_query(query, scores);
    return reference_top(scores, n);
}

// Runs the queries through batch_top_indices without and then with a filter, and requires the
// order that scoring everything gives. The columns behind the queries must still be alive.
void require_exhaustive_results(const std::vector<ResolvedQuery>& queries, std::size_t doc_n) {
    // Most of them go through the pruned search (else this would test exhaustive selection alone).
    const auto pruned = std::count_if(queries.begin(), queries.end(), [&](const ResolvedQuery& query) {
        return pruned_plan(query, doc_n).has_value();
    });
    // Strictly more than half: of 60 queries, at least 31 must have a pruned plan.
    REQUIRE(2 * static_cast<std::size_t>(pruned) > queries.size());
    std::vector<double> scores;
    // The last n is doc_n itself, which checks the complete ordering and not just its head.
    for (const std::size_t n : {std::size_t{1}, std::size_t{5}, std::size_t{20}, std::size_t{200}, doc_n}) {
        for (const char* threads : {"1", "2"}) {
            setenv("TERMSIFT_NUM_THREADS", threads, 1);
            std::vector<std::vector<double>> top_scores;
            const auto top = batch_top_indices(queries, doc_n, n, {}, &top_scores);
            REQUIRE(top.size() == queries.size());
            for (std::size_t q = 0; q < queries.size(); ++q) {
                CAPTURE(n);
                CAPTURE(q);
                CAPTURE(threads);
                const std::vector<std::uint32_t> want = exhaustive_top(queries[q], doc_n, n, scores);
                REQUIRE(top[q] == want);
                for (std::size_t i = 0; i < n; ++i) {
                    // Comparing bits makes a NaN equal to itself and tells 0.0 from -0.0, neither
                    // of which == would do.
                    REQUIRE(std::bit_cast<std::uint64_t>(top_scores[q][i]) ==
                            std::bit_cast<std::uint64_t>(scores[want[i]]));
                }
            }
        }
    }
    // Keeps the last thread count from carrying over into the filtered searches and later tests.
    unsetenv("TERMSIFT_NUM_THREADS");
    // Filtered: the best of the allowed documents, at densities that take every path (scored
    // alone, pruned skipping the others, every document scored).
    std::mt19937_64 rng(queries.size());
    // Of 9000 documents these keep about 45, 2700 and 8550. At the lowest density fewer documents
    // are allowed than the largest n asks for, so a result may be shorter than n.
    for (const double density : {0.005, 0.3, 0.95}) {
        std::bernoulli_distribution keep(density);
        std::vector<std::uint32_t> allowed;
        for (std::uint32_t d = 0; d < doc_n; ++d) {
            if (keep(rng)) allowed.push_back(d);
        }
        // Every query gets a span over the same allowed list, which must stay alive and unchanged
        // during the searches.
        const std::vector<std::span<const std::uint32_t>> filters(queries.size(), allowed);
        for (const std::size_t n : {std::size_t{1}, std::size_t{5}, std::size_t{20}, std::size_t{200}}) {
            const auto top = batch_top_indices(queries, doc_n, n, {}, nullptr, filters);
            for (std::size_t q = 0; q < queries.size(); ++q) {
                CAPTURE(density);
                CAPTURE(n);
                CAPTURE(q);
                scores.assign(doc_n, 0.0);
                score_query(queries[q], scores);
                std::vector<double> kept(allowed.size());
                // Gathers the scores by position in allowed. Since allowed is ascending, breaking
                // ties by position is the same as breaking them by document.
                for (std::size_t i = 0; i < allowed.size(); ++i) kept[i] = scores[allowed[i]];
                std::vector<std::uint32_t> want = reference_top(kept, std::min(n, allowed.size()));
                // Turns positions back into documents. With allowed = {4, 9, 12} scoring 1, 3, 3,
                // reference_top gives positions 1, 2, 0, which become 9, 12, 4.
                for (std::uint32_t& i : want) i = allowed[i];
                REQUIRE(top[q] == want);
            }
        }
    }
}

// 9000 / 128 is about 70, so of the sizes tried above 1, 5 and 20 fall within that limit, while
// 200 and doc_n lie beyond it.
constexpr std::size_t doc_n = 9000;  // several windows, and n up to 1/128 of it is pruned

}  // namespace

TEST_CASE("select_top orders by descending score, NaN last, equal scores by index") {
    // Zeros of either sign (one group, by index), negatives below them, infinities, NaN; lists
    // from mostly zero to mostly positive.
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> values{0.0, -0.0, 0.5, 1.0, 1.5, -0.5, -1.0, inf, -inf, std::nan("")};
    std::mt19937_64 rng(3);
    // scratch and out are shared by all the calls below, so select_top must not depend on what an
    // earlier call, perhaps with a larger n, left in them.
    std::vector<Candidate> scratch;
    std::vector<std::uint32_t> out;
    for (const double zero_share : {0.0, 0.5, 0.95}) {
        std::bernoulli_distribution zero(zero_share);
        std::uniform_int_distribution<std::size_t> pick(0, values.size() - 1);
        std::vector<double> scores(500);
        for (double& s : scores) s = zero(rng) ? 0.0 : values[pick(rng)];
        // Includes both ends: nothing asked for, and the whole list.
        for (const std::size_t n : {0, 1, 7, 24, 100, 499, 500}) {
            CAPTURE(zero_share);
            CAPTURE(n);
            select_top(scores, n, scratch, out);
            CHECK(out == reference_top(scores, n));
        }
    }
    // Long lists, where a sample's floor decides which documents may enter: many ties at it (few
    // distinct values), scores all distinct, and positives too few or too rare in the sample for
    // the floor to hold n of them (then it is dropped).
    std::uniform_real_distribution<double> spread(0.0, 1.0);
    // At 0.999 only about 40 of the 40000 scores are drawn as non-zero, fewer than the smallest n
    // below, so zeros have to fill the rest of the result.
    for (const double zero_share : {0.0, 0.5, 0.99, 0.999}) {
        for (const bool distinct : {false, true}) {
            std::bernoulli_distribution zero(zero_share);
            std::uniform_int_distribution<std::size_t> pick(0, values.size() - 1);
            std::vector<double> scores(40000);
            for (double& s : scores) s = zero(rng) ? 0.0 : distinct ? spread(rng) : values[pick(rng)];
            // The last index written is 39 * 997 = 38883, inside the list. These go in after the
            // fill, so special values turn up even in the lists that are nearly all zero or all
            // distinct.
            for (std::size_t i = 0; i < 40; ++i) scores[i * 997] = values[pick(rng)];  // NaN, negatives among them
            for (const std::size_t n : {64, 100, 333, 1000, 1250}) {
                CAPTURE(zero_share);
                CAPTURE(distinct);
                CAPTURE(n);
                select_top(scores, n, scratch, out);
                CHECK(out == reference_top(scores, n));
            }
        }
    }
    // Positives only where the sample looks: the floor it gives lets in too few.
    std::vector<double> scores(40000, 0.0);
    // Every 16th score from index 0 gives 2500 draws, more than either n below, with zeros
    // everywhere between them.
    for (std::size_t i = 0; i < scores.size(); i += 16) scores[i] = spread(rng);
    for (const std::size_t n : {64, 1000}) {
        CAPTURE(n);
        select_top(scores, n, scratch, out);
        CHECK(out == reference_top(scores, n));
    }
}

TEST_CASE("batch top-k equals exhaustive selection over every kind of column") {
    std::mt19937_64 rng(11);
    const Corpus corpus = generated(doc_n, 400, rng);
    const Corpus body = generated(doc_n, 400, rng);
    const auto dense = sparse_vectors(30, doc_n, rng);

    // Each entry is a function, so a kind's columns are built only when its turn comes and dropped
    // before the next. The lambdas capture by reference and rely on corpus, body and dense staying
    // in scope.
    const std::vector<std::pair<const char*, std::function<TermMap<WeightColumn>()>>> kinds{
        {"presence, absent weight zero", [&] { return presence_columns(corpus, 0.0); }},
        {"presence, one positive absent weight everywhere", [&] { return presence_columns(corpus, 0.5); }},
        {"parameter", [&] { return parameter_columns(corpus); }},
        {"fielded", [&] { return field_columns(corpus, body); }},
        {"explicit", [&] { return explicit_columns(dense); }},
        {"stored", [&] { return stored(dense, doc_n); }},
    };
    for (const auto& [kind, make] : kinds) {
        INFO(kind);
        const auto tf = make();
        require_exhaustive_results(queries_over(columns_of(tf), 60, rng), doc_n);
    }
    {  // weights <= 0 under negative IDFs: products >= 0, bounded by the lowest weights
        auto negated = dense;
        for (auto& column : negated) {
            // Unlisted entries become -0.0 here, not +0.0, so these columns also carry negative
            // zeros.
            for (double& w : column) w = -w;
        }
        INFO("explicit, negated, negative IDFs");
        const auto tf = explicit_columns(negated);
        require_exhaustive_results(queries_over(columns_of(tf), 60, rng, -1.0), doc_n);
    }
    {  // every kind in one query
        // The four maps are named locals because the pointers gathered in all lead into them until
        // the search is done.
        const auto presence = presence_columns(corpus, 0.0);
        const auto parameter = parameter_columns(corpus);
        const auto fielded = field_columns(corpus, body);
        const auto written = explicit_columns(dense);
        std::vector<const WeightColumn*> all;
        for (const auto* tf : {&presence, &parameter, &fielded, &written}) {
            for (const WeightColumn* column : columns_of(*tf)) all.push_back(column);
        }
        require_exhaustive_results(queries_over(all, 60, rng), doc_n);
    }
}

TEST_CASE("each kind of column answers the shortcuts the search reads it by") {
    // A column whose shortcut goes unanswered is still searched right, only slower: nothing else
    // would notice it.
    std::mt19937_64 rng(5);
    const Corpus corpus = generated(doc_n, 50, rng);
    const auto dense = sparse_vectors(3, doc_n, rng);
    const std::vector<std::pair<std::string, TermMap<WeightColumn>>> kinds{
        {"presence", presence_columns(corpus, 0.0)},
        {"parameter", parameter_columns(corpus)},
        {"fielded", field_columns(corpus, corpus)},
        {"explicit", explicit_columns(dense)},
        {"stored", stored(dense, doc_n)},
    };
    for (const auto& [kind, tf] : kinds) {
        INFO(kind);
        for (const WeightColumn* column : columns_of(tf)) {
            // On two bools != means exclusive or: a column must answer exactly one of the two, and
            // answering both fails just as answering neither does.
            CHECK((column->weights_by_document() != nullptr) != (column->weights_by_posting() != nullptr));
        }
    }
    // The vector from columns_of is a temporary, but the pointer it held leads into kinds, so the
    // reference stays valid.
    const WeightColumn& presence = *columns_of(kinds.front().second).front();
    CHECK(presence.ranked_kind(doc_n).has_value());
    CHECK(presence.ranked_view().has_value());
}

TEST_CASE("batch scores are each query's scores in query order") {
    std::mt19937_64 rng(5);
    const Corpus corpus = generated(2000, 100, rng);
    const auto tf = presence_columns(corpus, 0.0);
    const auto queries = queries_over(columns_of(tf), 25, rng);
    // Counts the callbacks and so selects the query each one is compared with; this works only if
    // scores arrive one query at a time, in query order.
    std::size_t q = 0;
    std::vector<double> want(corpus.doc_n);
    visit_batch_scores(queries, corpus.doc_n, {}, [&](std::span<const double> got) {
        score_query(queries[q++], want);
        // Passing both end iterators makes a difference in length fail as well, and the bit
        // comparison lets equal NaNs match.
        CHECK(std::equal(got.begin(), got.end(), want.begin(), want.end(), [](double a, double b) {
            return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
        }));
    });
    // Without this, a visitor that was never called, or stopped early, would pass unnoticed.
    CHECK(q == queries.size());
}

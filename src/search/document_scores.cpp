#include "search/document_scores.hpp"

#include <algorithm>
#include <numeric>

#include "search/gallop.hpp"

namespace termsift {

namespace {

// Whether every weight of the column outside its listed documents is +-0.0: its product then
// adds +-0.0 to a sum that is never -0.0 (it starts at +0.0), which leaves the sum as it is.
bool others_zero(const WeightColumn& column) { return !column.others_dense() && column.others_nonzero().empty(); }

// Adds the column's product to the sum of each of the ascending documents `docs` that it lists.
void add_listed(const WeightColumn& column, double idf, std::span<const std::uint32_t> docs, std::span<double> out) {
    const std::span<const std::uint32_t> listed = column.listed();
    const double* by_doc = column.weights_by_document();
    const std::vector<std::uint64_t>* bits = by_doc ? column.listed_bits() : nullptr;
    if (listed.size() < docs.size()) {  // walk the postings, finding each in docs
        std::size_t i = 0;
        for (std::size_t j = 0; j < listed.size() && i < docs.size(); ++j) {
            i = seek(docs, i, listed[j]);
            if (i < docs.size() && docs[i] == listed[j]) out[i] += column.listed_weight(j, listed[j]) * idf;
        }
    } else if (bits) {  // test each document's bit
        for (std::size_t i = 0; i < docs.size(); ++i) {
            const std::uint32_t doc = docs[i];
            if (doc / 64 < bits->size() && ((*bits)[doc / 64] >> (doc % 64) & 1)) out[i] += by_doc[doc] * idf;
        }
    } else {  // find each document in the postings
        std::size_t j = 0;
        for (std::size_t i = 0; i < docs.size(); ++i) {
            j = seek(listed, j, docs[i]);
            if (j < listed.size() && listed[j] == docs[i]) out[i] += column.listed_weight(j, docs[i]) * idf;
        }
    }
}

// Adds the column's product, listed or not, to the sum of each of the ascending documents `docs`.
void add_every(const WeightColumn& column, double idf, std::span<const std::uint32_t> docs, std::span<double> out) {
    const std::span<const std::uint32_t> listed = column.listed();
    std::size_t j = 0;
    for (std::size_t i = 0; i < docs.size(); ++i) {
        const std::uint32_t doc = docs[i];
        j = seek(listed, j, doc);
        const bool is_listed = j < listed.size() && listed[j] == doc;
        out[i] += (is_listed ? column.listed_weight(j, doc) : column.other_weight(doc)) * idf;
    }
}

// The scores of ascending documents, column after column: each document's sum takes the same
// products in the same order as score_query adds them up for it.
void score_ascending(const ResolvedQuery& query, std::span<const std::uint32_t> docs, std::span<double> out) {
    std::fill(out.begin(), out.end(), 0.0);
    for (const QueryTerm& term : query) {
        const WeightColumn& column = *term.column;
        if (column.length() == 0) continue;
        if (others_zero(column)) {
            add_listed(column, term.idf, docs, out);
        } else {
            add_every(column, term.idf, docs, out);
        }
    }
}

}  // namespace

void score_query(const ResolvedQuery& query, std::span<double> out) {
    std::fill(out.begin(), out.end(), 0.0);
    for (const QueryTerm& term : query) term.column->add_scaled(out, term.idf);
}

bool few_documents(std::size_t allowed, std::size_t doc_n) {
    // Up to about one document in 16, finding each one in every column costs less than one pass
    // over every document (measured on the Debian descriptions: 22 us a query against 37 at
    // 0.5%, even from 3% to 6%).
    return allowed <= doc_n / 16;
}

void score_documents(const ResolvedQuery& query, std::span<const std::uint32_t> docs, std::size_t doc_n,
                     std::vector<double>& dense, std::span<double> out) {
    if (!few_documents(docs.size(), doc_n)) {
        dense.resize(doc_n);
        score_query(query, dense);
        for (std::size_t i = 0; i < docs.size(); ++i) out[i] = dense[docs[i]];
        return;
    }
    if (std::is_sorted(docs.begin(), docs.end())) {
        score_ascending(query, docs, out);
        return;
    }
    std::vector<std::uint32_t> order(docs.size());
    std::iota(order.begin(), order.end(), 0U);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return docs[a] < docs[b]; });
    std::vector<std::uint32_t> sorted(docs.size());
    for (std::size_t i = 0; i < docs.size(); ++i) sorted[i] = docs[order[i]];
    std::vector<double> scores(docs.size());
    score_ascending(query, sorted, scores);
    for (std::size_t i = 0; i < docs.size(); ++i) out[order[i]] = scores[i];
}

}  // namespace termsift

#include "search/document_order_search.hpp"

#include <algorithm>

#include "search/best_so_far.hpp"
#include "search/gallop.hpp"
#include "search/pruning_bounds.hpp"
#include "search/window_marks.hpp"

namespace termsift {

namespace {

// One query's search, window after window of documents.
class DocumentOrderSearch {
public:
    DocumentOrderSearch(std::span<const QueryTerm> query, std::size_t doc_n, std::size_t n, PrunedScratch& scratch,
                        AllowedBits allowed);
    void run();
    void result(std::vector<std::uint32_t>& out, std::vector<double>& scores) { best_.result(out, scores); }

private:
    static constexpr std::size_t window = 4096;

    // The tokens whose documents can no longer reach the bar stop proposing documents.
    void drop_tokens_out_of_reach();
    // Scores every listed document of the window exactly, token by token in query order, as
    // exhaustive scoring does, and offers each that scores above zero (the others can only
    // follow, by index, if fewer than n do).
    void score_window(std::size_t low, std::size_t high);
    // The essential tokens' postings add up a bound per document (in any order: a bound,
    // widened) and note which tokens contain it; the documents whose bound can still reach the
    // bar are then scored exactly, in ascending order.
    void skim_window(std::size_t low);
    // A proposed document's score, exactly as exhaustive scoring adds it up: token by token in
    // query order, the essential tokens that contain it in `listed_in`, the others looked up.
    double exact_score(std::uint32_t doc, std::size_t at, std::uint64_t listed_in);
    void offer(double score, std::uint32_t doc) { best_.offer(score, doc); }
    bool pruning() const { return best_.pruning(); }
    double bar() const { return best_.bar(); }
    // The weight of token i in `doc`, which it lists at position j.
    double weight(std::size_t i, std::size_t j, std::uint32_t doc) const {
        return by_doc_[i] ? by_doc_[i][doc] : query_[i].column->listed_weight(j, doc);
    }

    std::span<const QueryTerm> query_;
    std::size_t doc_n_;
    std::size_t n_;
    std::size_t m_;
    PrunedScratch& s_;
    std::vector<std::span<const std::uint32_t>> lists_;  // each token's postings below doc_n
    std::vector<const double*> by_doc_;                  // each token's weights_by_document(), if any
    std::vector<const std::vector<std::uint64_t>*> bits_;
    std::vector<bool> essential_;
    std::size_t non_essential_ = 0;  // the first `non_essential_` tokens of s_.order propose none
    BestSoFar best_;
};

DocumentOrderSearch::DocumentOrderSearch(std::span<const QueryTerm> query, std::size_t doc_n, std::size_t n,
                                         PrunedScratch& scratch, AllowedBits allowed)
    : query_(query),
      doc_n_(doc_n),
      n_(n),
      m_(query.size()),
      s_(scratch),
      lists_(m_),
      by_doc_(m_),
      bits_(m_),
      essential_(m_, true),
      best_(n, doc_n, scratch.kept, allowed) {
    std::vector<double> bound(m_);
    for (std::size_t i = 0; i < m_; ++i) {
        const std::span<const std::uint32_t> listed = query[i].column->listed();
        lists_[i] = listed.first(std::lower_bound(listed.begin(), listed.end(), doc_n) - listed.begin());
        bound[i] = product_range(query[i]).second;
        by_doc_[i] = query[i].column->weights_by_document();
        bits_[i] = query[i].column->listed_bits();
    }
    // Tokens by ascending bound; prefix_bound[e] bounds the score of a document that only the
    // first e of them contain.
    s_.order.resize(m_);
    for (std::size_t i = 0; i < m_; ++i) s_.order[i] = i;
    std::stable_sort(s_.order.begin(), s_.order.end(),
                     [&](std::size_t a, std::size_t b) { return bound[a] < bound[b]; });
    s_.prefix_bound.assign(m_ + 1, 0.0);
    for (std::size_t k = 0; k < m_; ++k) s_.prefix_bound[k + 1] = s_.prefix_bound[k] + bound[s_.order[k]];
    for (double& p : s_.prefix_bound) p = widened(p, m_);

    s_.cursor.assign(m_, 0);
    s_.end.resize(m_);
    s_.prepare_window(window);
    s_.position.resize(m_ * window);
}

void DocumentOrderSearch::run() {
    for (std::size_t low = 0; low < doc_n_; low += window) {
        const std::size_t high = std::min(doc_n_, low + window);
        drop_tokens_out_of_reach();
        std::size_t postings = 0;
        std::size_t proposed = 0;
        for (std::size_t i = 0; i < m_; ++i) {
            s_.end[i] = seek(lists_[i], s_.cursor[i], static_cast<std::uint32_t>(high));
            postings += s_.end[i] - s_.cursor[i];
            if (essential_[i]) proposed += s_.end[i] - s_.cursor[i];
        }
        // Skimming pays when the essential tokens hold few of the window's postings: each of
        // theirs costs several times a plain addition, and each document they propose a lookup
        // per token (the factors measured on long and short queries alike).
        if (proposed * (m_ + 4) * 4 >= postings) {
            score_window(low, high);
        } else {
            skim_window(low);
        }
        for (std::size_t i = 0; i < m_; ++i) s_.cursor[i] = s_.end[i];
    }
}

void DocumentOrderSearch::drop_tokens_out_of_reach() {
    while (pruning() && non_essential_ < m_ && s_.prefix_bound[non_essential_ + 1] < bar()) {
        essential_[s_.order[non_essential_++]] = false;
    }
}

void DocumentOrderSearch::score_window(std::size_t low, std::size_t high) {
    double* const reach = s_.reach.data() - low;  // indexed by document
    for (std::size_t i = 0; i < m_; ++i) {
        const std::uint32_t* docs = lists_[i].data();
        const double idf = query_[i].idf;
        if (const double* by_doc = by_doc_[i]) {
            for (std::size_t j = s_.cursor[i]; j < s_.end[i]; ++j) reach[docs[j]] += by_doc[docs[j]] * idf;
        } else {
            const WeightColumn& column = *query_[i].column;
            for (std::size_t j = s_.cursor[i]; j < s_.end[i]; ++j)
                reach[docs[j]] += column.listed_weight(j, docs[j]) * idf;
        }
    }
    // These windows are dense: one pass over all their documents costs less than marking each
    // posting. Once n scores are kept, nearly every document falls below the bar: a comparison
    // with it (rather than with zero) is then almost always false, and predictable.
    double floor = bar();  // 0.0 until n are kept
    for (std::size_t doc = low; doc < high; ++doc) {
        const double score = reach[doc];
        reach[doc] = 0.0;
        if (score >= floor && score > 0.0) {
            offer(score, static_cast<std::uint32_t>(doc));
            floor = bar();
        }
    }
}

void DocumentOrderSearch::skim_window(std::size_t low) {
    for (std::size_t k = non_essential_; k < m_; ++k) {
        const std::size_t i = s_.order[k];
        const std::span<const std::uint32_t> docs = lists_[i];
        const double idf = query_[i].idf;
        for (std::size_t j = s_.cursor[i]; j < s_.end[i]; ++j) {
            const std::size_t at = docs[j] - low;
            s_.reach[at] += weight(i, j, docs[j]) * idf;
            mark(s_.seen, at);
            s_.contains[at] |= std::uint64_t{1} << i;
            s_.position[i * window + at] = static_cast<std::uint32_t>(j);
        }
    }
    drain_marked(std::span(s_.seen).first(window / 64), [&](std::size_t at) {
        const auto doc = static_cast<std::uint32_t>(low + at);
        const double bound = widened(s_.reach[at] + s_.prefix_bound[non_essential_], m_);
        const std::uint64_t listed_in = s_.contains[at];
        s_.reach[at] = 0.0;
        s_.contains[at] = 0;
        if (best_.allows(doc) && !(pruning() && bound < bar())) offer(exact_score(doc, at, listed_in), doc);
    });
}

double DocumentOrderSearch::exact_score(std::uint32_t doc, std::size_t at, std::uint64_t listed_in) {
    double score = 0.0;
    for (std::size_t i = 0; i < m_; ++i) {
        if (listed_in >> i & 1) {
            score += weight(i, s_.position[i * window + at], doc) * query_[i].idf;
            continue;
        }
        if (essential_[i]) continue;  // its postings were all read: it does not list doc
        if (bits_[i] && !((*bits_[i])[doc / 64] >> (doc % 64) & 1)) continue;
        if (bits_[i] && by_doc_[i]) {
            score += by_doc_[i][doc] * query_[i].idf;
            continue;
        }
        std::size_t& cursor = s_.cursor[i];
        cursor = seek(lists_[i], cursor, doc);
        if (cursor < s_.end[i] && lists_[i][cursor] == doc) score += weight(i, cursor, doc) * query_[i].idf;
    }
    return score;
}

}  // namespace

void document_order_top(std::span<const QueryTerm> query, std::size_t doc_n, std::size_t n, PrunedScratch& scratch,
                        std::vector<std::uint32_t>& out, std::vector<double>& scores, AllowedBits allowed) {
    DocumentOrderSearch search(query, doc_n, n, scratch, allowed);
    search.run();
    search.result(out, scores);
}

}  // namespace termsift

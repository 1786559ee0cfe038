#include "search/document_order_search.hpp"

#include <algorithm>
#include <array>
#include <bit>

#include "search/best_so_far.hpp"
#include "search/gallop.hpp"
#include "search/pruning_bounds.hpp"
#include "search/window_marks.hpp"
#include "weights/block_tops.hpp"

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
    // A window's blocks, one bit each in a mask.
    static constexpr std::size_t blocks = 64;
    static constexpr std::size_t window = blocks * block_docs;

    // Bounds the window's blocks from the tokens' block tops, and splits the tokens for it: those
    // whose tops in the window together fall below the bar propose no documents there. Returns
    // the blocks whose bound reaches the bar (every block before the bar is set).
    std::uint64_t plan_window(std::size_t low, std::size_t high);
    // Scores every listed document of the window's `live` blocks exactly, token by token in
    // query order, as exhaustive scoring does, and offers each that scores above zero (the
    // others can only follow, by index, if fewer than n do).
    void score_window(std::size_t low, std::size_t high, std::uint64_t live);
    // The essential tokens' postings in the `live` blocks add up a bound per document (in any
    // order: a bound, widened) and note which tokens contain it; the documents whose bound, with
    // the other tokens' tops in their block, can still reach the bar are then scored exactly, in
    // ascending order.
    void skim_window(std::size_t low, std::uint64_t live);
    // Calls visit(j, doc) for token i's postings of the window in its `live` blocks, passing over
    // the others.
    template <class Visit>
    void live_postings(std::size_t i, std::size_t low, std::uint64_t live, Visit visit) const;
    // A proposed document's score, exactly as exhaustive scoring adds it up: token by token in
    // query order, the essential tokens that contain it in `listed_in`, the others looked up.
    double exact_score(std::uint32_t doc, std::size_t at, std::uint64_t listed_in);
    void offer(double score, std::uint32_t doc) { best_.offer(score, doc); }
    bool pruning() const { return best_.pruning(); }
    double bar() const { return best_.bar(); }
    // Bounds token i's products in a block from its top weight there: where the IDF is negative
    // (every product then comes from a weight <= 0), from the lowest weight, which the block tops
    // do not keep, so from the column's whole range.
    double block_product(std::size_t i, double top) const {
        return query_[i].idf >= 0.0 ? top * query_[i].idf : product_range(query_[i]).second;
    }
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
    std::vector<const BlockTops*> tops_;
    std::vector<std::size_t> top_cursor_;  // each token's first block top at or after the window
    std::vector<bool> essential_;
    std::size_t non_essential_ = 0;  // in this window, the first `non_essential_` tokens of s_.order propose none
    std::array<double, blocks> block_bound_{};         // per block: every token's top
    std::array<double, blocks> rest_bound_{};          // per block: the non-essential tokens' tops
    std::array<std::uint64_t, blocks> rest_listed_{};  // per block: the non-essential tokens listing some document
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
      tops_(m_),
      top_cursor_(m_, 0),
      essential_(m_, true),
      best_(n, doc_n, scratch.kept, allowed) {
    for (std::size_t i = 0; i < m_; ++i) {
        const std::span<const std::uint32_t> listed = query[i].column->listed();
        lists_[i] = listed.first(std::lower_bound(listed.begin(), listed.end(), doc_n) - listed.begin());
        by_doc_[i] = query[i].column->weights_by_document();
        bits_[i] = query[i].column->listed_bits();
        tops_[i] = &query[i].column->block_tops();
    }
    s_.order.resize(m_);
    s_.bound.resize(m_);
    s_.cursor.assign(m_, 0);
    s_.end.resize(m_);
    s_.prepare_window(window);
    s_.position.resize(m_ * window);
}

void DocumentOrderSearch::run() {
    for (std::size_t low = 0; low < doc_n_; low += window) {
        const std::size_t high = std::min(doc_n_, low + window);
        std::size_t postings = 0;
        std::size_t proposed = 0;
        for (std::size_t i = 0; i < m_; ++i) {
            s_.end[i] = seek(lists_[i], s_.cursor[i], static_cast<std::uint32_t>(high));
            postings += s_.end[i] - s_.cursor[i];
        }
        if (const std::uint64_t live = plan_window(low, high)) {
            for (std::size_t i = 0; i < m_; ++i) {
                if (essential_[i]) proposed += s_.end[i] - s_.cursor[i];
            }
            // Skimming pays when the essential tokens hold few of the window's postings: each of
            // theirs costs several times a plain addition, and each document they propose a
            // lookup per token (the factors measured on long and short queries alike).
            if (proposed * (m_ + 4) * 4 >= postings) {
                score_window(low, high, live);
            } else {
                skim_window(low, live);
            }
        }
        for (std::size_t i = 0; i < m_; ++i) s_.cursor[i] = s_.end[i];
    }
}

std::uint64_t DocumentOrderSearch::plan_window(std::size_t low, std::size_t high) {
    const std::size_t first = low / block_docs;
    const std::size_t last = (high + block_docs - 1) / block_docs;
    block_bound_.fill(0.0);
    for (std::size_t i = 0; i < m_; ++i) {
        const BlockTops& tops = *tops_[i];
        double top = 0.0;
        std::size_t& k = top_cursor_[i];
        for (; k < tops.block.size() && tops.block[k] < last; ++k) {
            const double product = block_product(i, tops.top[k]);
            block_bound_[tops.block[k] - first] += product;
            top = std::max(top, product);
        }
        s_.bound[i] = top;
    }
    non_essential_ = 0;
    std::fill(essential_.begin(), essential_.end(), true);
    rest_bound_.fill(0.0);
    rest_listed_.fill(0);
    const std::uint64_t every = last - first == blocks ? ~std::uint64_t{0} : (std::uint64_t{1} << (last - first)) - 1;
    if (!pruning()) return every;

    std::uint64_t live = 0;
    for (std::size_t b = 0; b < last - first; ++b) {
        if (!(widened(block_bound_[b], m_) < bar())) live |= std::uint64_t{1} << b;
    }
    if (!live) return 0;
    // Tokens by ascending top in the window: the first of them whose tops add up below the bar
    // cannot make a document of the window reach it alone.
    for (std::size_t i = 0; i < m_; ++i) s_.order[i] = i;
    std::stable_sort(s_.order.begin(), s_.order.end(),
                     [&](std::size_t a, std::size_t b) { return s_.bound[a] < s_.bound[b]; });
    double below = 0.0;
    while (non_essential_ < m_ && widened(below + s_.bound[s_.order[non_essential_]], m_) < bar()) {
        below += s_.bound[s_.order[non_essential_]];
        essential_[s_.order[non_essential_++]] = false;
    }
    if (non_essential_ == m_) return 0;
    for (std::size_t k = 0; k < non_essential_; ++k) {
        const std::size_t i = s_.order[k];
        const BlockTops& tops = *tops_[i];
        std::size_t at = top_cursor_[i];
        while (at > 0 && tops.block[at - 1] >= first) --at;
        for (; at < top_cursor_[i]; ++at) {
            rest_bound_[tops.block[at] - first] += block_product(i, tops.top[at]);
            rest_listed_[tops.block[at] - first] |= std::uint64_t{1} << i;
        }
    }
    return live;
}

template <class Visit>
void DocumentOrderSearch::live_postings(std::size_t i, std::size_t low, std::uint64_t live, Visit visit) const {
    const std::span<const std::uint32_t> docs = lists_[i];
    const std::size_t end = s_.end[i];
    std::size_t j = s_.cursor[i];
    while (j < end) {
        const std::size_t b = (docs[j] - low) / block_docs;
        const std::uint64_t ahead = live >> b;
        if (!ahead) return;
        if (!(ahead & 1)) {
            // Past the dead blocks, to the next live one.
            const std::size_t next = b + static_cast<std::size_t>(std::countr_zero(ahead));
            j = seek(docs.first(end), j, static_cast<std::uint32_t>(low + next * block_docs));
            continue;
        }
        const std::size_t block_end = low + (b + 1) * block_docs;
        for (; j < end && docs[j] < block_end; ++j) visit(j, docs[j]);
    }
}

void DocumentOrderSearch::score_window(std::size_t low, std::size_t high, std::uint64_t live) {
    double* const reach = s_.reach.data() - low;  // indexed by document
    for (std::size_t i = 0; i < m_; ++i) {
        const double idf = query_[i].idf;
        if (const double* by_doc = by_doc_[i]) {
            live_postings(i, low, live, [&](std::size_t, std::uint32_t doc) { reach[doc] += by_doc[doc] * idf; });
        } else {
            const WeightColumn& column = *query_[i].column;
            live_postings(i, low, live,
                          [&](std::size_t j, std::uint32_t doc) { reach[doc] += column.listed_weight(j, doc) * idf; });
        }
    }
    // These windows are dense: one pass over all their live documents costs less than marking
    // each posting. Once n scores are kept, nearly every document falls below the bar: a
    // comparison with it (rather than with zero) is then almost always false, and predictable.
    double floor = bar();  // 0.0 until n are kept
    for (std::uint64_t pending = live; pending; pending &= pending - 1) {
        const std::size_t from = low + static_cast<std::size_t>(std::countr_zero(pending)) * block_docs;
        const std::size_t to = std::min(high, from + block_docs);
        for (std::size_t doc = from; doc < to; ++doc) {
            const double score = reach[doc];
            reach[doc] = 0.0;
            if (score >= floor && score > 0.0) {
                offer(score, static_cast<std::uint32_t>(doc));
                floor = bar();
            }
        }
    }
}

void DocumentOrderSearch::skim_window(std::size_t low, std::uint64_t live) {
    for (std::size_t k = non_essential_; k < m_; ++k) {
        const std::size_t i = s_.order[k];
        const double idf = query_[i].idf;
        live_postings(i, low, live, [&](std::size_t j, std::uint32_t doc) {
            const std::size_t at = doc - low;
            s_.reach[at] += weight(i, j, doc) * idf;
            mark(s_.seen, at);
            s_.contains[at] |= std::uint64_t{1} << i;
            s_.position[i * window + at] = static_cast<std::uint32_t>(j);
        });
    }
    drain_marked(std::span(s_.seen).first(window / 64), [&](std::size_t at) {
        const auto doc = static_cast<std::uint32_t>(low + at);
        const double bound = widened(s_.reach[at] + rest_bound_[at / block_docs], m_);
        const std::uint64_t listed_in = s_.contains[at];
        s_.reach[at] = 0.0;
        s_.contains[at] = 0;
        if (best_.allows(doc) && !(pruning() && bound < bar())) offer(exact_score(doc, at, listed_in), doc);
    });
}

double DocumentOrderSearch::exact_score(std::uint32_t doc, std::size_t at, std::uint64_t listed_in) {
    double score = 0.0;
    const std::uint64_t maybe = rest_listed_[at / block_docs];
    for (std::size_t i = 0; i < m_; ++i) {
        if (listed_in >> i & 1) {
            score += weight(i, s_.position[i * window + at], doc) * query_[i].idf;
            continue;
        }
        // An essential token's postings in the block were all read: it does not list doc; nor
        // does a token without postings in the block.
        if (essential_[i] || !(maybe >> i & 1)) continue;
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

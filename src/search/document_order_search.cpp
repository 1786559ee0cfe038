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
    static constexpr std::size_t window = window_blocks * block_docs;
    static_assert(window_blocks == 64, "a window's blocks are one bit each in a mask");

    // Finds each token's blocks in the window from `low`, and bounds the window, then its
    // blocks, from the tokens' tops there; splits the tokens for the window: those whose tops in
    // it together fall below the bar propose no documents there. Returns the blocks whose bound
    // reaches the bar (every block, before the bar is set).
    std::uint64_t plan_window(std::size_t low, std::size_t high);
    // Token i's blocks of the window, as positions in its block tops.
    void find_blocks(std::size_t i, std::size_t low);
    // Bounds every block of the window that token i lists by its top product there.
    void bound_blocks(std::size_t i);
    // The non-essential tokens' top products in block b of the window.
    void bound_rest(std::size_t b);
    // Scores every listed document of the window's `live` blocks exactly, token by token in
    // query order, as exhaustive scoring does, and offers each that scores above zero (the
    // others can only follow, by index, if fewer than n do).
    void score_window(std::size_t low, std::size_t high, std::uint64_t live);
    // The essential tokens' postings in the `live` blocks add up a bound per document (in any
    // order: a bound, widened) and note which tokens contain it; the documents whose bound, with
    // the other tokens' tops in their block, can still reach the bar are then scored exactly, in
    // ascending order.
    void skim_window(std::size_t low, std::uint64_t live);
    // Calls visit(j, doc) for token i's postings in the window's `live` blocks.
    template <class Visit>
    void live_postings(std::size_t i, std::uint64_t live, Visit visit) const;
    // A proposed document's score, exactly as exhaustive scoring adds it up: token by token in
    // query order, the essential tokens that contain it in `listed_in`, the others looked up.
    double exact_score(std::uint32_t doc, std::size_t at, std::uint64_t listed_in);
    void offer(double score, std::uint32_t doc) { best_.offer(score, doc); }
    bool pruning() const { return best_.pruning(); }
    double bar() const { return best_.bar(); }
    // Bounds token i's products from its top weight in a block or window: where the IDF is
    // negative (every product then comes from a weight <= 0), from the lowest weight, which the
    // tops do not keep, so from the column's whole range.
    double top_product(std::size_t i, double top) const {
        return query_[i].idf >= 0.0 ? top * query_[i].idf : product_range(query_[i]).second;
    }
    // Where token i's postings of its block at position k of its block tops end (below doc_n).
    std::size_t block_end(std::size_t i, std::size_t k) const {
        return std::min<std::size_t>(tops_[i]->start[k + 1], lists_[i].size());
    }
    // Token i's postings in this window.
    std::size_t window_postings(std::size_t i) const {
        if (first_block_[i] == last_block_[i]) return 0;
        const std::size_t from = tops_[i]->start[first_block_[i]];
        return std::max(block_end(i, last_block_[i] - 1), from) - from;
    }
    // The position in token i's block tops of block b of this window, which it lists.
    std::size_t block_position(std::size_t i, std::size_t b) const {
        return first_block_[i] +
               static_cast<std::size_t>(std::popcount(listed_blocks_[i] & ((std::uint64_t{1} << b) - 1)));
    }
    // The weight of token i in `doc`, which it lists at position j.
    double weight(std::size_t i, std::size_t j, std::uint32_t doc) const {
        if (by_doc_[i]) return by_doc_[i][doc];
        return by_posting_[i] ? by_posting_[i][j] : query_[i].column->listed_weight(j, doc);
    }

    std::span<const QueryTerm> query_;
    std::size_t doc_n_;
    std::size_t m_;
    PrunedScratch& s_;
    std::vector<std::span<const std::uint32_t>> lists_;  // each token's postings below doc_n
    std::vector<const double*> by_doc_;                  // each token's weights_by_document(), if any
    std::vector<const double*> by_posting_;              // else its weights_by_posting(), if any
    std::vector<const std::vector<std::uint64_t>*> bits_;
    std::vector<const BlockTops*> tops_;
    std::vector<std::size_t> next_window_;  // each token's first window of its tops not yet passed
    std::vector<std::size_t> first_block_;  // in this window, each token's blocks: [first, last)
    std::vector<std::size_t> last_block_;
    std::vector<bool> essential_;
    std::size_t non_essential_ = 0;  // in this window, the first `non_essential_` tokens of s_.order propose none
    std::array<double, window_blocks> block_bound_{};  // per block: every token's top product
    std::vector<std::uint64_t> listed_blocks_;         // per token, the blocks of this window it lists (a bit each)
    // The non-essential tokens' top products in block `rest_block_` of the window, and which of
    // them list documents there.
    std::size_t rest_block_ = window_blocks;
    double rest_bound_ = 0.0;
    std::uint64_t rest_listed_ = 0;
    BestSoFar best_;
};

DocumentOrderSearch::DocumentOrderSearch(std::span<const QueryTerm> query, std::size_t doc_n, std::size_t n,
                                         PrunedScratch& scratch, AllowedBits allowed)
    : query_(query),
      doc_n_(doc_n),
      m_(query.size()),
      s_(scratch),
      lists_(m_),
      by_doc_(m_),
      by_posting_(m_),
      bits_(m_),
      tops_(m_),
      next_window_(m_, 0),
      first_block_(m_, 0),
      last_block_(m_, 0),
      essential_(m_, true),
      listed_blocks_(m_, 0),
      best_(n, doc_n, scratch.kept, allowed) {
    for (std::size_t i = 0; i < m_; ++i) {
        const std::span<const std::uint32_t> listed = query[i].column->listed();
        lists_[i] = listed.first(std::lower_bound(listed.begin(), listed.end(), doc_n) - listed.begin());
        by_doc_[i] = query[i].column->weights_by_document();
        by_posting_[i] = query[i].column->weights_by_posting();
        bits_[i] = query[i].column->listed_bits();
        tops_[i] = &query[i].column->block_tops();
    }
    s_.order.resize(m_);
    s_.bound.resize(m_);
    s_.prepare_window(window);
    s_.position.resize(m_ * window);
}

void DocumentOrderSearch::run() {
    for (std::size_t low = 0; low < doc_n_; low += window) {
        const std::size_t high = std::min(doc_n_, low + window);
        const std::uint64_t live = plan_window(low, high);
        if (!live) continue;
        std::size_t postings = 0;
        std::size_t proposed = 0;
        for (std::size_t i = 0; i < m_; ++i) {
            const std::size_t listed = window_postings(i);
            postings += listed;
            if (essential_[i]) proposed += listed;
        }
        // Skimming pays when the essential tokens hold few of the window's postings: each of
        // theirs costs several times a plain addition, and each document they propose a lookup
        // per token (the factors measured on long and short queries alike).
        if (proposed * (m_ + 4) * 4 >= postings) {
            score_window(low, high, live);
        } else {
            skim_window(low, live);
        }
    }
}

void DocumentOrderSearch::find_blocks(std::size_t i, std::size_t low) {
    const BlockTops& tops = *tops_[i];
    const auto here = static_cast<std::uint32_t>(low / window);
    std::size_t& w = next_window_[i];
    while (w < tops.window.size() && tops.window[w] < here) ++w;
    if (w < tops.window.size() && tops.window[w] == here) {
        first_block_[i] = tops.window_start[w];
        last_block_[i] = tops.window_start[w + 1];
        listed_blocks_[i] = tops.window_listed[w];
        s_.bound[i] = top_product(i, tops.window_top[w]);
    } else {
        first_block_[i] = last_block_[i] = 0;
        listed_blocks_[i] = 0;
        s_.bound[i] = 0.0;
    }
}

std::uint64_t DocumentOrderSearch::plan_window(std::size_t low, std::size_t high) {
    const std::size_t blocks = (high - low + block_docs - 1) / block_docs;
    const std::uint64_t every = blocks == window_blocks ? ~std::uint64_t{0} : (std::uint64_t{1} << blocks) - 1;
    double total = 0.0;
    for (std::size_t i = 0; i < m_; ++i) {
        find_blocks(i, low);
        total += s_.bound[i];
    }
    non_essential_ = 0;
    rest_block_ = window_blocks;
    std::fill(essential_.begin(), essential_.end(), true);
    if (!pruning()) return every;
    if (widened(total, m_) < bar()) return 0;

    block_bound_.fill(0.0);
    for (std::size_t i = 0; i < m_; ++i) bound_blocks(i);
    std::uint64_t live = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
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
    return non_essential_ == m_ ? 0 : live;
}

void DocumentOrderSearch::bound_blocks(std::size_t i) {
    const double* const top = tops_[i]->top.data() + first_block_[i];
    const double idf = query_[i].idf;
    const std::uint64_t listed = listed_blocks_[i];
    if (idf < 0.0) {
        const double product = top_product(i, 0.0);
        for (std::uint64_t pending = listed; pending; pending &= pending - 1) {
            block_bound_[static_cast<std::size_t>(std::countr_zero(pending))] += product;
        }
    } else if (listed == ~std::uint64_t{0}) {
        // Every block of the window (a common token's): no block numbers to find.
        for (std::size_t b = 0; b < window_blocks; ++b) block_bound_[b] += top[b] * idf;
    } else {
        std::size_t k = 0;
        for (std::uint64_t pending = listed; pending; pending &= pending - 1) {
            block_bound_[static_cast<std::size_t>(std::countr_zero(pending))] += top[k++] * idf;
        }
    }
}

void DocumentOrderSearch::bound_rest(std::size_t b) {
    if (rest_block_ == b) return;
    rest_block_ = b;
    rest_bound_ = 0.0;
    rest_listed_ = 0;
    for (std::size_t r = 0; r < non_essential_; ++r) {
        const std::size_t i = s_.order[r];
        if (listed_blocks_[i] >> b & 1) {
            rest_bound_ += top_product(i, tops_[i]->top[block_position(i, b)]);
            rest_listed_ |= std::uint64_t{1} << i;
        }
    }
}

template <class Visit>
void DocumentOrderSearch::live_postings(std::size_t i, std::uint64_t live, Visit visit) const {
    const BlockTops& tops = *tops_[i];
    const std::uint32_t* docs = lists_[i].data();
    if (first_block_[i] == last_block_[i]) return;
    if ((live & listed_blocks_[i]) == listed_blocks_[i]) {
        // Every block it lists is live: one run of postings.
        const std::size_t end = block_end(i, last_block_[i] - 1);
        for (std::size_t j = tops.start[first_block_[i]]; j < end; ++j) visit(j, docs[j]);
        return;
    }
    std::size_t k = first_block_[i];
    for (std::uint64_t pending = listed_blocks_[i]; pending; pending &= pending - 1, ++k) {
        if (!(live >> std::countr_zero(pending) & 1)) continue;
        const std::size_t end = block_end(i, k);
        for (std::size_t j = tops.start[k]; j < end; ++j) visit(j, docs[j]);
    }
}

void DocumentOrderSearch::score_window(std::size_t low, std::size_t high, std::uint64_t live) {
    double* const reach = s_.reach.data() - low;  // indexed by document
    for (std::size_t i = 0; i < m_; ++i) {
        const double idf = query_[i].idf;
        if (const double* by_doc = by_doc_[i]) {
            live_postings(i, live, [&](std::size_t, std::uint32_t doc) { reach[doc] += by_doc[doc] * idf; });
        } else if (const double* by_posting = by_posting_[i]) {
            live_postings(i, live, [&](std::size_t j, std::uint32_t doc) { reach[doc] += by_posting[j] * idf; });
        } else {
            const WeightColumn& column = *query_[i].column;
            live_postings(i, live,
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
    for (std::size_t r = non_essential_; r < m_; ++r) {
        const std::size_t i = s_.order[r];
        const double idf = query_[i].idf;
        live_postings(i, live, [&](std::size_t j, std::uint32_t doc) {
            const std::size_t at = doc - low;
            s_.reach[at] += weight(i, j, doc) * idf;
            mark(s_.seen, at);
            s_.contains[at] |= std::uint64_t{1} << i;
            s_.position[i * window + at] = static_cast<std::uint32_t>(j);
        });
    }
    drain_marked(std::span(s_.seen).first(window / 64), [&](std::size_t at) {
        const auto doc = static_cast<std::uint32_t>(low + at);
        const double reach = s_.reach[at];
        const std::uint64_t listed_in = s_.contains[at];
        s_.reach[at] = 0.0;
        s_.contains[at] = 0;
        if (!best_.allows(doc)) return;
        bound_rest(at / block_docs);
        if (widened(reach + rest_bound_, m_) < bar()) return;
        offer(exact_score(doc, at, listed_in), doc);
    });
}

double DocumentOrderSearch::exact_score(std::uint32_t doc, std::size_t at, std::uint64_t listed_in) {
    double score = 0.0;
    const std::size_t b = at / block_docs;
    for (std::size_t i = 0; i < m_; ++i) {
        if (listed_in >> i & 1) {
            score += weight(i, s_.position[i * window + at], doc) * query_[i].idf;
            continue;
        }
        // An essential token's postings in the live blocks were all read: it does not list doc;
        // nor does a token without postings in doc's block.
        if (essential_[i] || !(rest_listed_ >> i & 1)) continue;
        if (bits_[i] && !((*bits_[i])[doc / 64] >> (doc % 64) & 1)) continue;
        if (bits_[i] && by_doc_[i]) {
            score += by_doc_[i][doc] * query_[i].idf;
            continue;
        }
        const std::size_t k = block_position(i, b);
        const std::size_t end = block_end(i, k);
        const std::size_t j = seek(lists_[i].first(end), tops_[i]->start[k], doc);
        if (j < end && lists_[i][j] == doc) score += weight(i, j, doc) * query_[i].idf;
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

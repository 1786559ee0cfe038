#include "search/rank_order_search.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <stdexcept>

#include "search/pruning_bounds.hpp"
#include "search/ranked_search.hpp"
#include "search/window_marks.hpp"

namespace termsift {

namespace ranked {

template <RankedWeight Weight>
RankedSearch<Weight>::RankedSearch(std::span<const QueryTerm> query, std::size_t doc_n, std::size_t n,
                                   PrunedScratch& scratch, const RankedQuery& ranked, AllowedBits allowed)
    : doc_n_(doc_n),
      m_(query.size()),
      s_(scratch),
      rank_(*ranked.order),
      absent_(ranked.absent),
      best_(n, doc_n, scratch.kept, allowed) {
    if constexpr (Weight == RankedWeight::parameter) s_.parameter.resize(m_);
    for (std::size_t i = 0; i < m_; ++i) {
        idf_[i] = query[i].idf;
        base_ += absent_product(i);  // in query order
        const WeightColumn& column = *query[i].column;
        const std::optional<RankedView> view = column.ranked_view();  // one computation: one formula, one ranking
        if (!view) throw std::logic_error("a column of a query ranked_query accepted has no ranked view");
        listed_[i] = column.listed().size();
        if constexpr (fielded) {
            fields_ = view->fields;
            rows_[i] = view->row;  // its own bitmaps tell the subset too
            bits_[i] = nullptr;
            ranks_[i] = rows_[i]->cursor();
        } else {
            ranks_[i] = view->ranks;
            bits_[i] = view->bits;
            rows_[i] = nullptr;
        }
        if constexpr (Weight == RankedWeight::parameter) {
            formula_ = view->formula;
            s_.parameter[i] = view->parameter;
        }
    }
    s_.order.resize(m_);
    for (std::size_t i = 0; i < m_; ++i) s_.order[i] = i;
    s_.bound.resize(m_);
    s_.prefix_bound.resize(m_ + 1);
    s_.absent_suffix.resize(m_ + 1);
    s_.prepare_window(window);
    if constexpr (fielded) s_.subsets.resize(m_ * window);
}

template <RankedWeight Weight>
void RankedSearch<Weight>::run() {
    // (A fielded token's first ranks are not always its highest weights: priming from them
    // measured slower.)
    if constexpr (!fielded) prime_bar();
    for (std::size_t low = 0; low < doc_n_; low += window) {
        const std::size_t high = std::min(doc_n_, low + window);
        // Weights are finite where tokens list documents: none lists a NaN rank.
        if (std::isnan(rank_.key[low])) break;
        const Plan plan = bound_window(low);
        if (plan == Plan::stop) break;
        if (plan == Plan::skip) continue;
        // Skimming pays wherever some token is not essential: its postings are not read, and a
        // proposal costs a mark and a few lookups for the few that get that far. Where every
        // token proposes, adding up the weights at once is cheaper (BM25F over Debian
        // descriptions, whose tokens often share one IDF: 10% fewer instructions). Where absent
        // weights count, only the listed documents are scored, each as a whole.
        if (absent_ == 0.0 && non_essential_ == 0) {
            score_window(low, high);
        } else {
            skim_window(low, high);
        }
    }
}

template <RankedWeight Weight>
void RankedSearch<Weight>::prime_bar() {
    const std::size_t n = best_.capacity();
    if (n == 0 || n > max_primed) return;
    // Rarest first: the highest IDF, then the shortest list.
    std::vector<std::size_t>& rarest = s_.order;
    std::sort(rarest.begin(), rarest.end(), [&](std::size_t a, std::size_t b) {
        return idf_[a] != idf_[b] ? idf_[a] > idf_[b] : listed_[a] < listed_[b];
    });
    std::vector<std::uint32_t>& seeds = s_.position;
    seeds.clear();
    for (const std::size_t i : rarest) {
        RankCursor ranks = ranks_[i];
        for (; ranks.rank() != RankCursor::none && seeds.size() < primed_per_result * n; ranks.advance()) {
            if (best_.allows(rank_.doc_of[ranks.rank()])) seeds.push_back(ranks.rank());
        }
    }
    std::sort(seeds.begin(), seeds.end());
    seeds.erase(std::unique(seeds.begin(), seeds.end()), seeds.end());
    if (seeds.size() < n) return;
    // Token after token in query order, each seed's sum takes its products in that order.
    std::vector<double>& scores = s_.seed_scores;
    scores.assign(seeds.size(), 0.0);
    for (std::size_t i = 0; i < m_; ++i) {
        RankCursor ranks = ranks_[i];
        for (std::size_t j = 0; j < seeds.size(); ++j) {
            double weight;
            if (!lists(i, ranks, seeds[j], weight)) weight = absent_;
            scores[j] += weight * idf_[i];
        }
    }
    std::erase_if(scores, [](double score) { return std::isnan(score); });
    if (scores.size() < n) return;
    std::nth_element(scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(n - 1), scores.end(),
                     std::greater<>());
    if (scores[n - 1] > base_) best_.raise_floor(scores[n - 1]);
}

template <RankedWeight Weight>
typename RankedSearch<Weight>::Plan RankedSearch<Weight>::bound_window(std::size_t low) {
    // A token's bound: its top weight in the window, or from `low` on, which bounds its listed
    // weights there, and those are at least the absent weight (a top below it, or NaN, means none
    // is listed there).
    const auto at_least_absent = [&](double top) { return top >= absent_ ? top : absent_; };
    double rest = 0.0;
    for (std::size_t i = 0; i < m_; ++i) {
        double in_window;
        double from_window;
        top_weights(i, low, in_window, from_window);
        s_.bound[i] = at_least_absent(in_window) * idf_[i];
        per_posting_[i] = s_.bound[i] / static_cast<double>(listed_[i] + 1);
        if constexpr (fielded) rest += at_least_absent(from_window) * idf_[i];
    }
    if constexpr (fielded) {
        if (best_.pruning() && widened(rest, m_) < best_.bar()) return Plan::stop;
    }
    // Tokens by ascending bound per posting: the first ones, whose bounds together stay below
    // the bar, stop proposing documents, and those should be the ones that would propose the
    // most for the least bound. (For presence weights this is about ascending IDF; for IDF
    // values that count fields, not documents, and so are often equal, it puts the longest
    // lists first.) The order changes little from window to window, so insertion from the
    // last one costs about m.
    const auto before = [&](std::size_t a, std::size_t b) { return per_posting_[a] < per_posting_[b]; };
    for (std::size_t k = 1; k < m_; ++k) {
        const std::size_t i = s_.order[k];
        std::size_t at = k;
        for (; at > 0 && before(i, s_.order[at - 1]); --at) s_.order[at] = s_.order[at - 1];
        s_.order[at] = i;
    }
    double sum = 0.0;
    s_.prefix_bound[0] = widened(sum, m_);
    for (std::size_t k = 0; k < m_; ++k) {
        sum += s_.bound[s_.order[k]];
        s_.prefix_bound[k + 1] = widened(sum, m_);
    }
    s_.absent_suffix[m_] = 0.0;
    for (std::size_t k = m_; k-- > 0;) s_.absent_suffix[k] = s_.absent_suffix[k + 1] + absent_product(s_.order[k]);
    // A document that only the first k tokens may list scores at most prefix_bound[k] plus the
    // others' absent products.
    const auto reach = [&](std::size_t k) { return widened(s_.prefix_bound[k] + s_.absent_suffix[k], m_); };
    const bool pruning = best_.pruning();
    if (pruning && s_.prefix_bound[m_] < best_.bar()) return fielded ? Plan::skip : Plan::stop;
    non_essential_ = 0;
    while (pruning && non_essential_ < m_ && reach(non_essential_ + 1) < best_.bar()) ++non_essential_;
    essential_ = 0;
    for (std::size_t k = non_essential_; k < m_; ++k) essential_ |= std::uint64_t{1} << s_.order[k];
    // (A fielded token's bitmaps, one per subset of fields, take a test each: those go with the
    // others, each checked against the bar first.)
    by_bits_n_ = 0;
    by_skips_n_ = 0;
    skips_bound_[0] = 0.0;
    double skipped = 0.0;
    for (std::size_t k = 0; k < non_essential_; ++k) {
        const std::size_t i = s_.order[k];
        if (!fielded && bits_[i]) {
            by_bits_[by_bits_n_++] = i;
        } else {
            by_skips_[by_skips_n_++] = i;
            skipped += s_.bound[i];
            skips_bound_[by_skips_n_] = widened(skipped, m_);
        }
    }
    return Plan::search;
}

template <RankedWeight Weight>
void RankedSearch<Weight>::score_window(std::size_t low, std::size_t high) {
    for (std::size_t i = 0; i < m_; ++i) {
        const double idf = idf_[i];
        RankCursor& ranks = ranks_[i];
        for (ranks.skip_to(static_cast<std::uint32_t>(low)); ranks.rank() < high; ranks.advance()) {
            s_.reach[ranks.rank() - low] += listed_weight(i) * idf;
            mark(s_.seen, ranks.rank() - low);
        }
    }
    // Only the listed ranks can score above zero; the bar as floor, as in the search in document order.
    double floor = best_.bar();
    drain_marked(std::span(s_.seen).first(window / 64), [&](std::size_t at) {
        const double score = s_.reach[at];
        s_.reach[at] = 0.0;
        if (score >= floor && score > 0.0) {
            best_.offer(score, rank_.doc_of[low + at]);
            floor = best_.bar();
        }
    });
}

template <RankedWeight Weight>
void RankedSearch<Weight>::skim_window(std::size_t low, std::size_t high) {
    for (std::size_t k = non_essential_; k < m_; ++k) {
        const std::size_t i = s_.order[k];
        RankCursor& ranks = ranks_[i];
        for (ranks.skip_to(static_cast<std::uint32_t>(low)); ranks.rank() < high; ranks.advance()) {
            const std::size_t at = ranks.rank() - low;
            // Weights are read later, for the few documents that get that far: from the rank,
            // and for a fielded token from the subset of fields at its cursor, kept here.
            if constexpr (fielded) found(i, at) = static_cast<std::uint8_t>(rows_[i]->subset_at(ranks));
            mark(s_.seen, at);
            s_.contains[at] |= std::uint64_t{1} << i;
        }
    }
    drain_marked(std::span(s_.seen).first(window / 64), [&](std::size_t at) {
        const std::uint64_t listed_in = s_.contains[at];
        s_.contains[at] = 0;
        confirm(low + at, listed_in);
    });
}

template <RankedWeight Weight>
void RankedSearch<Weight>::confirm(std::size_t rank, std::uint64_t listed_in) {
    // The document itself (a read from afar) is needed only to offer it, or where a filter asks.
    if (best_.filtered() && !best_.allows(rank_.doc_of[rank])) return;
    double known = known_products(rank, listed_in);
    if (widened(known + s_.prefix_bound[non_essential_], m_) < best_.bar()) return;
    test_bitmaps(rank, known, listed_in);
    // The others, last in the order first, until the document is known to fall short.
    for (std::size_t k = by_skips_n_; k-- > 0;) {
        if (widened(known + skips_bound_[k + 1], m_) < best_.bar()) return;
        const std::size_t i = by_skips_[k];
        double weight;
        if (lists(i, ranks_[i], rank, weight)) {
            listed_in |= std::uint64_t{1} << i;
            known += weight * idf_[i];
        } else {
            known += absent_product(i);
        }
    }
    if (best_.pruning() && widened(known, m_) < best_.bar()) return;
    double score = 0.0;  // in query order, as exhaustive scoring adds it up
    for (std::size_t i = 0; i < m_; ++i) score += (listed_in >> i & 1 ? weight_found(i, rank) : absent_) * idf_[i];
    best_.offer(score, rank_.doc_of[rank]);
}

template <RankedWeight Weight>
double RankedSearch<Weight>::known_products(std::size_t rank, std::uint64_t listed_in) {
    double known = 0.0;
    for (std::uint64_t listed = listed_in; listed; listed &= listed - 1) {
        const auto i = static_cast<std::size_t>(std::countr_zero(listed));
        known += weight_found(i, rank) * idf_[i];
    }
    if (absent_ != 0.0) {
        for (std::uint64_t missing = essential_ & ~listed_in; missing; missing &= missing - 1) {
            known += absent_product(static_cast<std::size_t>(std::countr_zero(missing)));
        }
    }
    return known;
}

template <RankedWeight Weight>
void RankedSearch<Weight>::test_bitmaps(std::size_t rank, double& known, std::uint64_t& listed_in) {
    if constexpr (!fielded) {  // (a fielded search has none)
        const std::size_t word = rank / 64;
        const std::size_t shift = rank % 64;
        for (std::size_t b = 0; b < by_bits_n_; ++b) {
            const std::size_t i = by_bits_[b];
            const std::uint64_t bit = bits_[i][word] >> shift & 1;
            listed_in |= bit << i;
            const double products[2] = {absent_product(i), rank_weight(i, rank) * idf_[i]};
            known += products[bit];
        }
    }
}

template <RankedWeight Weight>
bool RankedSearch<Weight>::lists(std::size_t i, RankCursor& ranks, std::size_t rank, double& weight) {
    if constexpr (fielded) {
        std::size_t set = 0;
        if (rows_[i]->has_bits()) {
            set = rows_[i]->subset_of_rank(rank);
        } else {
            ranks.skip_to(static_cast<std::uint32_t>(rank));
            if (ranks.rank() == rank) set = rows_[i]->subset_at(ranks);
        }
        if (set == 0) return false;
        found(i, rank % window) = static_cast<std::uint8_t>(set);
        weight = fields_->weight(rank, set);
        return true;
    } else {
        if (bits_[i]) {
            if (!(bits_[i][rank / 64] >> (rank % 64) & 1)) return false;
        } else {
            ranks.skip_to(static_cast<std::uint32_t>(rank));
            if (ranks.rank() != rank) return false;
        }
        weight = rank_weight(i, rank);
        return true;
    }
}

template <RankedWeight Weight>
void run_ranked(std::span<const QueryTerm> query, std::size_t doc_n, std::size_t n, PrunedScratch& scratch,
                const RankedQuery& ranked, std::vector<std::uint32_t>& out, std::vector<double>& scores,
                AllowedBits allowed) {
    RankedSearch<Weight> search(query, doc_n, n, scratch, ranked, allowed);
    search.run();
    search.result(out, scores);
}

}  // namespace ranked

void rank_order_top(std::span<const QueryTerm> query, std::size_t doc_n, std::size_t n, PrunedScratch& scratch,
                    const RankedQuery& ranked, std::vector<std::uint32_t>& out, std::vector<double>& scores,
                    AllowedBits allowed) {
    switch (ranked.weight) {
        case RankedWeight::key:
            return ranked::run_ranked<RankedWeight::key>(query, doc_n, n, scratch, ranked, out, scores, allowed);
        case RankedWeight::parameter:
            return ranked::run_ranked<RankedWeight::parameter>(query, doc_n, n, scratch, ranked, out, scores, allowed);
        case RankedWeight::fielded:
            return ranked::run_ranked<RankedWeight::fielded>(query, doc_n, n, scratch, ranked, out, scores, allowed);
    }
}

}  // namespace termsift

#include "index/pruned_top_k.hpp"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>

namespace termsift {

namespace {

// A bound summed in any order, and scores summed in query order, differ from the real sums by
// at most one rounding per addition; bounds are widened by more than that.
double widened(double bound, std::size_t terms) {
    return bound * (1.0 + static_cast<double>(terms + 2) * 0x1p-50) + 1e-300;
}

// The range of weight * idf over a column's listed documents.
std::pair<double, double> product_range(const QueryTerm& term) {
    const WeightColumn::ListedRange& range = term.column->listed_range();
    const double a = range.min * term.idf;
    const double b = range.max * term.idf;
    return {std::min(a, b), std::max(a, b)};
}

// Better in the order of results: higher score, then lower index.
bool better(const std::pair<double, std::uint32_t>& a, const std::pair<double, std::uint32_t>& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
}

// The first position at or after `from` in `docs` whose document is >= doc (galloping, since
// cursors move forward by small steps mostly).
std::size_t seek(std::span<const std::uint32_t> docs, std::size_t from, std::uint32_t doc) {
    std::size_t step = 1;
    std::size_t low = from;
    std::size_t high = from;
    while (high < docs.size() && docs[high] < doc) {
        low = high + 1;
        high += step;
        step *= 2;
    }
    high = std::min(high, docs.size());
    return static_cast<std::size_t>(std::lower_bound(docs.begin() + low, docs.begin() + high, doc) - docs.begin());
}

}  // namespace

bool prunable(std::span<const QueryTerm> query, std::size_t doc_n) {
    if (query.size() > 64) return false;  // one bit per token
    double total = 0.0;
    for (const QueryTerm& term : query) {
        const WeightColumn& column = *term.column;
        if (!std::isfinite(term.idf) || column.others_dense() || !column.others_nonzero().empty()) return false;
        if (column.length() < doc_n || !column.listed_range().finite) return false;
        const auto [low, high] = product_range(term);
        if (!(low >= 0.0)) return false;  // a negative product: sums would not grow with their terms
        total += high;
    }
    if (!(total <= DBL_MAX / 4)) return false;
    for (const QueryTerm& term : query) term.column->listed_bits();  // built here, read by pruned_top
    return true;
}

void pruned_top(std::span<const QueryTerm> query, std::size_t doc_n, std::size_t n, PrunedScratch& scratch,
                std::vector<std::uint32_t>& out, std::vector<double>& scores) {
    out.clear();
    scores.clear();
    if (n == 0) return;
    const std::size_t m = query.size();

    // Each token's postings below doc_n and the highest product it can add.
    std::vector<std::span<const std::uint32_t>> lists(m);
    std::vector<double> bound(m);
    for (std::size_t i = 0; i < m; ++i) {
        const std::span<const std::uint32_t> listed = query[i].column->listed();
        lists[i] = listed.first(std::lower_bound(listed.begin(), listed.end(), doc_n) - listed.begin());
        bound[i] = product_range(query[i]).second;
    }
    // Tokens by ascending bound; prefix_bound[e] bounds the score of a document that only the
    // first e of them contain.
    auto& order = scratch.order;
    order.resize(m);
    for (std::size_t i = 0; i < m; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return bound[a] < bound[b]; });
    auto& prefix = scratch.prefix_bound;
    prefix.assign(m + 1, 0.0);
    for (std::size_t k = 0; k < m; ++k) prefix[k + 1] = prefix[k] + bound[order[k]];
    for (double& p : prefix) p = widened(p, m);

    // Documents are taken a window at a time. The essential tokens' postings in the window add
    // up a bound per document (in any order: a bound, widened) and note which tokens contain it;
    // the documents whose bound can still reach the n-th best score so far are then scored
    // exactly, in ascending order, the other tokens looked up by their bits or by a search.
    constexpr std::size_t window = 4096;
    auto& cursor = scratch.cursor;  // per token: the first posting not yet passed
    cursor.assign(m, 0);
    auto& reach = scratch.reach;
    reach.assign(window, 0.0);
    auto& seen = scratch.seen;
    seen.assign(window / 64, 0);
    auto& contains = scratch.contains;  // per document of the window, a bit per essential token
    contains.assign(window, 0);
    auto& position = scratch.position;  // per token and document: where it is listed
    position.resize(m * window);
    std::vector<const PresenceWeights*> presence(m);
    std::vector<const std::vector<std::uint64_t>*> bits(m);
    for (std::size_t i = 0; i < m; ++i) {
        presence[i] = query[i].column->presence_weights();
        bits[i] = query[i].column->listed_bits();
    }
    std::vector<bool> essential(m, true);
    std::size_t non_essential = 0;  // the first `non_essential` tokens of `order` propose no document

    // The best documents so far: up to 2n of them; whenever 2n are kept, the best n stay and the
    // worst of those becomes the bar any later document must beat (as select_top does).
    auto& kept = scratch.kept;
    kept.clear();
    std::pair<double, std::uint32_t> bar{0.0, 0};
    bool barred = false;
    // The bar is a lower bound of the n-th best score: documents that cannot reach it need no
    // exact score, once it is above zero.
    const auto pruning = [&] { return barred && bar.first > 0.0; };

    // The weight of token i in `doc`, which it lists at position j.
    const auto weight = [&](std::size_t i, std::size_t j, std::uint32_t doc) {
        return presence[i] ? presence[i]->present(doc) : query[i].column->listed_weight(j, doc);
    };

    const auto offer = [&](double score, std::uint32_t doc) {
        const std::pair<double, std::uint32_t> entry{score, doc};
        if (barred && !better(entry, bar)) return;
        kept.push_back(entry);
        if (kept.size() < 2 * n) return;
        std::nth_element(kept.begin(), kept.begin() + (n - 1), kept.end(), better);
        kept.resize(n);
        bar = kept.back();
        barred = true;
    };
    // Calls visit(at) for every document of the window marked in `seen`, ascending, unmarking it.
    const auto for_each_seen = [&](auto&& visit) {
        for (std::size_t word = 0; word < seen.size(); ++word) {
            for (std::uint64_t pending = seen[word]; pending; pending &= pending - 1) {
                visit(word * 64 + static_cast<std::size_t>(std::countr_zero(pending)));
            }
            seen[word] = 0;
        }
    };
    auto& end = scratch.end;  // per token: the first posting past the window
    end.resize(m);

    for (std::size_t low = 0; low < doc_n; low += window) {
        const auto high = static_cast<std::uint32_t>(std::min(doc_n, low + window));
        while (pruning() && non_essential < m && prefix[non_essential + 1] < bar.first) {
            essential[order[non_essential++]] = false;
        }
        std::size_t postings = 0;
        std::size_t proposed = 0;
        for (std::size_t i = 0; i < m; ++i) {
            end[i] = seek(lists[i], cursor[i], high);
            postings += end[i] - cursor[i];
            if (essential[i]) proposed += end[i] - cursor[i];
        }
        // Skipping pays when the essential tokens hold few of the window's postings: each of
        // theirs costs several times a plain addition, and each document they propose a lookup
        // per token (the factors measured on long and short queries alike).
        if (proposed * (m + 4) * 4 >= postings) {
            // Too little to skip here: score every listed document exactly, token by token in
            // query order, as exhaustive scoring does, and offer each that scores above zero
            // (the others can only follow, by index, if fewer than n do).
            for (std::size_t i = 0; i < m; ++i) {
                const std::uint32_t* docs = lists[i].data();
                const std::size_t first = cursor[i];
                const std::size_t stop = end[i];
                const double idf = query[i].idf;
                double* const window_reach = reach.data() - low;
                if (const PresenceWeights* pw = presence[i]) {
                    for (std::size_t j = first; j < stop; ++j) window_reach[docs[j]] += pw->present(docs[j]) * idf;
                } else {
                    const WeightColumn& column = *query[i].column;
                    for (std::size_t j = first; j < stop; ++j) {
                        window_reach[docs[j]] += column.listed_weight(j, docs[j]) * idf;
                    }
                }
                cursor[i] = stop;
            }
            // Once n scores are kept, nearly every document falls below the n-th: a comparison
            // with it (rather than with zero) is then almost always false, and predictable.
            double floor = barred ? bar.first : 0.0;
            for (std::size_t at = 0; at < high - low; ++at) {
                const double score = reach[at];
                reach[at] = 0.0;
                if (score >= floor && score > 0.0) {
                    offer(score, static_cast<std::uint32_t>(low + at));
                    if (barred) floor = bar.first;
                }
            }
            continue;
        }
        for (std::size_t k = non_essential; k < m; ++k) {
            const std::size_t i = order[k];
            const std::span<const std::uint32_t> docs = lists[i];
            const double idf = query[i].idf;
            for (std::size_t j = cursor[i]; j < end[i]; ++j) {
                const std::size_t at = docs[j] - low;
                reach[at] += weight(i, j, docs[j]) * idf;
                seen[at / 64] |= std::uint64_t{1} << (at % 64);
                contains[at] |= std::uint64_t{1} << i;
                position[i * window + at] = static_cast<std::uint32_t>(j);
            }
        }
        for_each_seen([&](std::size_t at) {
            const auto doc = static_cast<std::uint32_t>(low + at);
            const double bound = widened(reach[at] + prefix[non_essential], m);
            const std::uint64_t listed_in = contains[at];
            reach[at] = 0.0;
            contains[at] = 0;
            if (pruning() && bound < bar.first) return;
            // Exactly as exhaustive scoring adds it up: token by token in query order.
            double score = 0.0;
            for (std::size_t i = 0; i < m; ++i) {
                if (listed_in >> i & 1) {
                    score += weight(i, position[i * window + at], doc) * query[i].idf;
                } else if (!essential[i]) {
                    if (bits[i] && !((*bits[i])[doc / 64] >> (doc % 64) & 1)) continue;
                    if (presence[i] && bits[i]) {
                        score += presence[i]->present(doc) * query[i].idf;
                        continue;
                    }
                    cursor[i] = seek(lists[i], cursor[i], doc);
                    if (cursor[i] < end[i] && lists[i][cursor[i]] == doc) {
                        score += weight(i, cursor[i], doc) * query[i].idf;
                    }
                }
            }
            offer(score, doc);
        });
        for (std::size_t i = 0; i < m; ++i) cursor[i] = end[i];
    }

    std::sort(kept.begin(), kept.end(), better);
    for (const auto& [score, doc] : kept) {
        if (out.size() == n || !(score > 0.0)) break;
        out.push_back(doc);
        scores.push_back(score);
    }
    if (out.size() == n) return;
    // Fewer than n documents score above zero, so nothing was skipped: every other document
    // scores +0.0 and they follow by ascending index.
    std::vector<std::uint32_t> positive(out);
    std::sort(positive.begin(), positive.end());
    std::size_t p = 0;
    for (std::uint32_t doc = 0; out.size() < n && doc < doc_n; ++doc) {
        if (p < positive.size() && positive[p] == doc) {
            ++p;
            continue;
        }
        out.push_back(doc);
        scores.push_back(0.0);
    }
}

}  // namespace termsift

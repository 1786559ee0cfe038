#include "search/pruned_top_k.hpp"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <optional>

#include "weights/rank_order.hpp"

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

// A query whose tokens all take their weights from one computation whose rank order bounds them,
// over exactly doc_n documents, with one absent weight for every document.
struct RankedQuery {
    const RankOrder* order = nullptr;
    ParameterFormula formula = nullptr;  // the weight of a posting from its rank's key, or
    const FieldRanking* fields = nullptr;  // from its rank and subset of fields; neither: the key itself
    double absent = 0.0;                   // +0.0 where every absent weight is +-0.0
};

// Whether bounds hold over the query's weights in any rank order that bounds them: no IDF is
// negative and every listed weight is finite and at least the absent weight. A window's bound is
// then its top weight times the IDF, a document's score is at least the score of a document no
// token lists, and sums grow with their terms.
bool ranked_terms_bounded(std::span<const QueryTerm> query, double absent) {
    double total = 0.0;
    for (const QueryTerm& term : query) {
        if (!std::isfinite(term.idf) || term.idf < 0.0) return false;
        const WeightColumn::ListedRange& range = term.column->listed_range();
        if (!range.finite || !(range.min >= absent)) return false;
        total += std::max(range.max, absent) * term.idf;
    }
    return total <= DBL_MAX / 4;
}

// Presence weights rank documents by descending present weight; the absent weight must be +-0.0
// everywhere, or one finite positive value.
std::optional<RankedQuery> presence_ranked(std::span<const QueryTerm> query, std::size_t doc_n,
                                           const PresenceWeights& shared) {
    if (shared.doc_count() != doc_n) return std::nullopt;
    RankedQuery ranked;
    if (shared.absent_nonzero().dense || !shared.absent_nonzero().docs.empty()) {
        const std::optional<double> absent = shared.uniform_absent();
        if (!absent || !std::isfinite(*absent) || !(*absent > 0.0)) return std::nullopt;
        ranked.absent = *absent;
    }
    for (const QueryTerm& term : query) {
        if (term.column->presence_weights() != &shared) return std::nullopt;
    }
    if (!ranked_terms_bounded(query, ranked.absent)) return std::nullopt;
    ranked.order = &shared.rank_order();
    return ranked;
}

// Parameter weights rank documents by ascending norm, for rows whose weights fall along it; the
// absent weights must be +-0.0 everywhere.
std::optional<RankedQuery> parameter_ranked(std::span<const QueryTerm> query, std::size_t doc_n,
                                            const ParameterWeights& shared) {
    if (shared.doc_count() != doc_n || shared.degenerate_docs().dense || !shared.degenerate_docs().docs.empty()) {
        return std::nullopt;
    }
    for (const QueryTerm& term : query) {
        const ParameterColumn* column = term.column->parameter_column();
        if (!column || column->weights.get() != &shared || shared.absent_dense(column->row)) return std::nullopt;
    }
    if (!ranked_terms_bounded(query, 0.0)) return std::nullopt;
    for (const QueryTerm& term : query) {
        if (!shared.falls_along_ranks(term.column->parameter_column()->row)) return std::nullopt;
    }
    return RankedQuery{&shared.rank_order(), shared.formula(), nullptr, 0.0};
}

// Fielded weights rank documents by descending weight with every field present, for columns on
// no earlier weights whose absent weights are +-0.0 everywhere.
std::optional<RankedQuery> fielded_ranked(std::span<const QueryTerm> query, std::size_t doc_n,
                                          const FieldWeights& shared) {
    if (shared.doc_count() != doc_n) return std::nullopt;
    for (const QueryTerm& term : query) {
        const FieldColumn* column = term.column->field_column();
        if (!column || column->weights.get() != &shared || column->term->length != doc_n) return std::nullopt;
        if (column->term->others.dense || !column->term->others.docs.empty()) return std::nullopt;
    }
    if (!ranked_terms_bounded(query, 0.0)) return std::nullopt;
    for (const QueryTerm& term : query) {
        if (!term.column->field_ranked_row()) return std::nullopt;
    }
    const FieldRanking* ranking = shared.ranking();
    return RankedQuery{&ranking->order, nullptr, ranking, 0.0};
}

// The query's rank order, when its weights allow one to bound them.
std::optional<RankedQuery> ranked_query(std::span<const QueryTerm> query, std::size_t doc_n) {
    if (query.empty()) return std::nullopt;
    const WeightColumn& first = *query.front().column;
    if (const PresenceWeights* presence = first.presence_weights()) return presence_ranked(query, doc_n, *presence);
    if (const ParameterColumn* parameter = first.parameter_column()) {
        return parameter_ranked(query, doc_n, *parameter->weights);
    }
    if (const FieldColumn* field = first.field_column()) return fielded_ranked(query, doc_n, *field->weights);
    return std::nullopt;
}

}  // namespace

bool prunable(std::span<const QueryTerm> query, std::size_t doc_n) {
    if (query.size() > 64) return false;  // one bit per token
    // Built here, read by pruned_top.
    if (const std::optional<RankedQuery> ranked = ranked_query(query, doc_n)) {  // builds the rank order
        if (!ranked->fields) {  // fielded rows keep bitmaps of their own
            for (const QueryTerm& term : query) term.column->listed_bits();
        }
        return true;
    }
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
    for (const QueryTerm& term : query) term.column->listed_bits();
    return true;
}

namespace {

// The best documents found so far: up to 2n of them; whenever 2n are kept, the best n stay and
// the worst of those becomes the bar any later document must beat (as select_top does).
class BestSoFar {
public:
    BestSoFar(std::size_t n, std::size_t doc_n, std::vector<std::pair<double, std::uint32_t>>& kept)
        : n_(n), doc_n_(doc_n), kept_(kept) {
        kept_.clear();
    }
    void offer(double score, std::uint32_t doc);
    // The bar is a lower bound of the n-th best score: documents that cannot reach it need no
    // exact score, once it is above zero.
    bool pruning() const { return barred_ && bar_.first > 0.0; }
    double bar() const { return bar_.first; }
    // The n best, as select_top orders them, where every document that was not offered scores
    // `base` (+0.0, or what a document that no token lists scores); requires that every document
    // scoring above `base` that may be among them was offered.
    void result(std::vector<std::uint32_t>& out, std::vector<double>& scores, double base = 0.0);

private:
    std::size_t n_;
    std::size_t doc_n_;
    std::vector<std::pair<double, std::uint32_t>>& kept_;
    std::pair<double, std::uint32_t> bar_{0.0, 0};
    bool barred_ = false;
};

// Marks position `at` of a window as holding postings.
void mark(std::vector<std::uint64_t>& seen, std::size_t at) { seen[at / 64] |= std::uint64_t{1} << (at % 64); }

// Calls visit(at) for every marked position, ascending, and clears the marks.
template <class Visit>
void drain_marked(std::vector<std::uint64_t>& seen, Visit visit) {
    for (std::size_t word = 0; word < seen.size(); ++word) {
        for (std::uint64_t pending = seen[word]; pending; pending &= pending - 1) {
            visit(word * 64 + static_cast<std::size_t>(std::countr_zero(pending)));
        }
        seen[word] = 0;
    }
}

// One query's search, window after window of documents.
class PrunedSearch {
public:
    PrunedSearch(std::span<const QueryTerm> query, std::size_t doc_n, std::size_t n, PrunedScratch& scratch);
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
        return presence_[i] ? presence_[i]->present(doc) : query_[i].column->listed_weight(j, doc);
    }

    std::span<const QueryTerm> query_;
    std::size_t doc_n_;
    std::size_t n_;
    std::size_t m_;
    PrunedScratch& s_;
    std::vector<std::span<const std::uint32_t>> lists_;  // each token's postings below doc_n
    std::vector<const PresenceWeights*> presence_;
    std::vector<const std::vector<std::uint64_t>*> bits_;
    std::vector<bool> essential_;
    std::size_t non_essential_ = 0;  // the first `non_essential_` tokens of s_.order propose none
    BestSoFar best_;
};

PrunedSearch::PrunedSearch(std::span<const QueryTerm> query, std::size_t doc_n, std::size_t n, PrunedScratch& scratch)
    : query_(query), doc_n_(doc_n), n_(n), m_(query.size()), s_(scratch), lists_(m_), presence_(m_), bits_(m_),
      essential_(m_, true), best_(n, doc_n, scratch.kept) {
    std::vector<double> bound(m_);
    for (std::size_t i = 0; i < m_; ++i) {
        const std::span<const std::uint32_t> listed = query[i].column->listed();
        lists_[i] = listed.first(std::lower_bound(listed.begin(), listed.end(), doc_n) - listed.begin());
        bound[i] = product_range(query[i]).second;
        presence_[i] = query[i].column->presence_weights();
        bits_[i] = query[i].column->listed_bits();
    }
    // Tokens by ascending bound; prefix_bound[e] bounds the score of a document that only the
    // first e of them contain.
    s_.order.resize(m_);
    for (std::size_t i = 0; i < m_; ++i) s_.order[i] = i;
    std::stable_sort(s_.order.begin(), s_.order.end(), [&](std::size_t a, std::size_t b) { return bound[a] < bound[b]; });
    s_.prefix_bound.assign(m_ + 1, 0.0);
    for (std::size_t k = 0; k < m_; ++k) s_.prefix_bound[k + 1] = s_.prefix_bound[k] + bound[s_.order[k]];
    for (double& p : s_.prefix_bound) p = widened(p, m_);

    s_.cursor.assign(m_, 0);
    s_.end.resize(m_);
    s_.reach.assign(window, 0.0);
    s_.seen.assign(window / 64, 0);
    s_.contains.assign(window, 0);
    s_.position.resize(m_ * window);
}

void PrunedSearch::run() {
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

void PrunedSearch::drop_tokens_out_of_reach() {
    while (pruning() && non_essential_ < m_ && s_.prefix_bound[non_essential_ + 1] < bar()) {
        essential_[s_.order[non_essential_++]] = false;
    }
}

void PrunedSearch::score_window(std::size_t low, std::size_t high) {
    double* const reach = s_.reach.data() - low;  // indexed by document
    for (std::size_t i = 0; i < m_; ++i) {
        const std::uint32_t* docs = lists_[i].data();
        const double idf = query_[i].idf;
        if (const PresenceWeights* present = presence_[i]) {
            for (std::size_t j = s_.cursor[i]; j < s_.end[i]; ++j) reach[docs[j]] += present->present(docs[j]) * idf;
        } else {
            const WeightColumn& column = *query_[i].column;
            for (std::size_t j = s_.cursor[i]; j < s_.end[i]; ++j) reach[docs[j]] += column.listed_weight(j, docs[j]) * idf;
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

void PrunedSearch::skim_window(std::size_t low) {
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
    drain_marked(s_.seen, [&](std::size_t at) {
        const auto doc = static_cast<std::uint32_t>(low + at);
        const double bound = widened(s_.reach[at] + s_.prefix_bound[non_essential_], m_);
        const std::uint64_t listed_in = s_.contains[at];
        s_.reach[at] = 0.0;
        s_.contains[at] = 0;
        if (!(pruning() && bound < bar())) offer(exact_score(doc, at, listed_in), doc);
    });
}

double PrunedSearch::exact_score(std::uint32_t doc, std::size_t at, std::uint64_t listed_in) {
    double score = 0.0;
    for (std::size_t i = 0; i < m_; ++i) {
        if (listed_in >> i & 1) {
            score += weight(i, s_.position[i * window + at], doc) * query_[i].idf;
            continue;
        }
        if (essential_[i]) continue;  // its postings were all read: it does not list doc
        if (bits_[i] && !((*bits_[i])[doc / 64] >> (doc % 64) & 1)) continue;
        if (bits_[i] && presence_[i]) {
            score += presence_[i]->present(doc) * query_[i].idf;
            continue;
        }
        std::size_t& cursor = s_.cursor[i];
        cursor = seek(lists_[i], cursor, doc);
        if (cursor < s_.end[i] && lists_[i][cursor] == doc) score += weight(i, cursor, doc) * query_[i].idf;
    }
    return score;
}

void BestSoFar::offer(double score, std::uint32_t doc) {
    const std::pair<double, std::uint32_t> entry{score, doc};
    if (barred_ && !better(entry, bar_)) return;
    kept_.push_back(entry);
    if (kept_.size() < 2 * n_) return;
    std::nth_element(kept_.begin(), kept_.begin() + (n_ - 1), kept_.end(), better);
    kept_.resize(n_);
    bar_ = kept_.back();
    barred_ = true;
}

void BestSoFar::result(std::vector<std::uint32_t>& out, std::vector<double>& scores, double base) {
    std::sort(kept_.begin(), kept_.end(), better);
    for (const auto& [score, doc] : kept_) {
        if (out.size() == n_ || !(score > base)) break;
        out.push_back(doc);
        scores.push_back(score);
    }
    if (out.size() == n_) return;
    // Fewer than n documents score above the base, so none was skipped (no bound fell below the
    // base): every other document scores the base and they follow by ascending index.
    std::vector<std::uint32_t> positive(out);
    std::sort(positive.begin(), positive.end());
    std::size_t p = 0;
    for (std::uint32_t doc = 0; out.size() < n_ && doc < doc_n_; ++doc) {
        if (p < positive.size() && positive[p] == doc) {
            ++p;
            continue;
        }
        out.push_back(doc);
        scores.push_back(base);
    }
}

// How a ranked search finds a token's weight at a rank it lists.
enum class RankedWeight {
    key,        // the rank's key is every token's weight
    parameter,  // the formula of the token's parameter and the rank's key
    fielded,    // the weight of the subset of fields that hold the token at that rank
};

// One query's search when every token's weights fall along one rank order: the documents go by
// rank, window after window, so that a token's weight in a window is bounded by its weights from
// the window's first rank on. As the bounds fall and the bar rises, ever more tokens only confirm
// documents that others propose, and the search stops once no document left can reach the bar.
template <RankedWeight Weight>
class RankedSearch {
public:
    RankedSearch(std::span<const QueryTerm> query, std::size_t doc_n, std::size_t n, PrunedScratch& scratch,
                 const RankedQuery& ranked);
    void run();
    void result(std::vector<std::uint32_t>& out, std::vector<double>& scores) { best_.result(out, scores, base_); }

private:
    static constexpr std::size_t window = rank_window;
    static constexpr bool fielded = Weight == RankedWeight::fielded;

    // Bounds of the window from rank `low`; false when no document from there on can reach the bar.
    bool bound_window(std::size_t low);
    void score_window(std::size_t low, std::size_t high);
    void skim_window(std::size_t low, std::size_t high);
    // Scores a document that the essential tokens propose (`known` the sum of their products,
    // `listed_in` which of them list it) if it may still reach the bar.
    void confirm(std::size_t low, std::size_t rank, double known, std::uint64_t listed_in);
    // Whether token i lists the document at `rank`, and then its weight there.
    bool lists(std::size_t i, std::size_t rank, std::uint32_t doc, double& weight);
    // Token i's weight at a rank that it lists, where the rank alone tells it (not fielded).
    double rank_weight(std::size_t i, std::size_t rank) const {
        if constexpr (Weight == RankedWeight::parameter) {
            return formula_(1.0, s_.parameter[i], rank_.key[rank]);
        } else {
            return rank_.key[rank];
        }
    }
    // Token i's weight at the rank its cursor stands on, which it lists.
    double listed_weight(std::size_t i) const {
        if constexpr (fielded) {
            return fields_->weight(ranks_[i].rank(), rows_[i]->subset_at(ranks_[i]));
        } else {
            return rank_weight(i, ranks_[i].rank());
        }
    }
    // Token i's bound from rank `low` on, before the IDF.
    double top_weight(std::size_t i, std::size_t low) const {
        if constexpr (fielded) {
            return fields_->bound(low / window, rows_[i]->seen);
        } else {
            return rank_weight(i, low);
        }
    }
    // Where a fielded search keeps token i's weight at window position `at`, once read.
    double& found(std::size_t i, std::size_t at) { return s_.found[i * window + at]; }
    // Token i's product in a document that it does not list.
    double absent_product(std::size_t i) const { return absent_ * query_[i].idf; }

    std::span<const QueryTerm> query_;
    std::size_t doc_n_;
    std::size_t m_;
    PrunedScratch& s_;
    const RankOrder& rank_;
    ParameterFormula formula_;
    const FieldRanking* fields_;
    std::vector<RankCursor> ranks_;    // each token's postings as ranks, walked forward
    std::vector<std::size_t> listed_;  // each token's number of postings
    std::vector<const std::vector<std::uint64_t>*> bits_;
    std::vector<const FieldRankedRow*> rows_;
    std::uint64_t essential_ = 0;   // one bit per token
    std::size_t non_essential_ = 0;  // the first `non_essential_` tokens of s_.order propose none
    double absent_;                  // every document's weight where a token does not list it
    double base_ = 0.0;              // the score of a document that no token lists
    BestSoFar best_;
};

template <RankedWeight Weight>
RankedSearch<Weight>::RankedSearch(std::span<const QueryTerm> query, std::size_t doc_n, std::size_t n,
                                   PrunedScratch& scratch, const RankedQuery& ranked)
    : query_(query), doc_n_(doc_n), m_(query.size()), s_(scratch), rank_(*ranked.order), formula_(ranked.formula),
      fields_(ranked.fields), ranks_(m_), listed_(m_), bits_(m_), rows_(m_), absent_(ranked.absent),
      best_(n, doc_n, scratch.kept) {
    if constexpr (Weight == RankedWeight::parameter) s_.parameter.resize(m_);
    for (std::size_t i = 0; i < m_; ++i) {
        base_ += absent_product(i);  // in query order
        const WeightColumn& column = *query[i].column;
        listed_[i] = column.listed().size();
        if constexpr (fielded) {
            rows_[i] = column.field_ranked_row();  // its own bitmaps tell the subset too
            ranks_[i] = rows_[i]->cursor();
        } else {
            ranks_[i] = column.ranked_listed();
            bits_[i] = column.listed_bits();
        }
        if constexpr (Weight == RankedWeight::parameter) {
            const ParameterColumn& parameter = *column.parameter_column();
            s_.parameter[i] = parameter.weights->parameter(parameter.row);
        }
    }
    s_.order.resize(m_);
    for (std::size_t i = 0; i < m_; ++i) s_.order[i] = i;
    s_.bound.resize(m_);
    s_.prefix_bound.resize(m_ + 1);
    s_.absent_suffix.resize(m_ + 1);
    s_.reach.assign(window, 0.0);
    s_.seen.assign(window / 64, 0);
    s_.contains.assign(window, 0);
    if constexpr (fielded) s_.found.resize(m_ * window);
}

template <RankedWeight Weight>
void RankedSearch<Weight>::run() {
    std::size_t postings = 0;
    for (std::size_t i = 0; i < m_; ++i) postings += listed_[i];
    for (std::size_t low = 0; low < doc_n_; low += window) {
        const std::size_t high = std::min(doc_n_, low + window);
        // Weights are finite where tokens list documents: none lists a NaN rank.
        if (std::isnan(rank_.key[low]) || !bound_window(low)) break;
        // Skimming pays unless the essential tokens hold most of the postings: each of theirs
        // costs a few times a plain addition, and each document they propose a few lookups, but
        // the others are not read (from 1/4 on, scoring the window was faster on Debian and Zipf
        // corpora, for every model). Whole lists stand in for the window's share of them
        // (measured: as good, and no search).
        std::size_t proposed = 0;
        for (std::size_t i = 0; i < m_; ++i) {
            if (essential_ >> i & 1) proposed += listed_[i];
        }
        // Where absent weights count, only the listed documents are scored, each as a whole.
        if (absent_ == 0.0 && proposed * 4 >= postings) {
            score_window(low, high);
        } else {
            skim_window(low, high);
        }
    }
}

template <RankedWeight Weight>
bool RankedSearch<Weight>::bound_window(std::size_t low) {
    // A token's bound: its top weight from `low` on, which bounds its listed weights from there
    // on, and those are at least the absent weight (a top below it, or NaN, means none is left).
    for (std::size_t i = 0; i < m_; ++i) {
        const double top = top_weight(i, low);
        s_.bound[i] = (top >= absent_ ? top : absent_) * query_[i].idf;
    }
    // Tokens by ascending bound per posting: the first ones, whose bounds together stay below
    // the bar, stop proposing documents, and those should be the ones that would propose the
    // most for the least bound. (For presence weights this is about ascending IDF; for IDF
    // values that count fields, not documents, and so are often equal, it puts the longest
    // lists first.) The order changes little from window to window, so insertion from the
    // last one costs about m.
    const auto before = [&](std::size_t a, std::size_t b) {
        return s_.bound[a] / static_cast<double>(listed_[a] + 1) < s_.bound[b] / static_cast<double>(listed_[b] + 1);
    };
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
    if (pruning && s_.prefix_bound[m_] < best_.bar()) return false;
    non_essential_ = 0;
    while (pruning && non_essential_ < m_ && reach(non_essential_ + 1) < best_.bar()) ++non_essential_;
    essential_ = 0;
    for (std::size_t k = non_essential_; k < m_; ++k) essential_ |= std::uint64_t{1} << s_.order[k];
    return true;
}

template <RankedWeight Weight>
void RankedSearch<Weight>::score_window(std::size_t low, std::size_t high) {
    for (std::size_t i = 0; i < m_; ++i) {
        const double idf = query_[i].idf;
        RankCursor& ranks = ranks_[i];
        for (ranks.skip_to(static_cast<std::uint32_t>(low)); ranks.rank() < high; ranks.advance()) {
            s_.reach[ranks.rank() - low] += listed_weight(i) * idf;
            mark(s_.seen, ranks.rank() - low);
        }
    }
    // Only the listed ranks can score above zero; the bar as floor, as in PrunedSearch::score_window.
    double floor = best_.bar();
    drain_marked(s_.seen, [&](std::size_t at) {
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
        const double idf = query_[i].idf;
        RankCursor& ranks = ranks_[i];
        for (ranks.skip_to(static_cast<std::uint32_t>(low)); ranks.rank() < high; ranks.advance()) {
            const std::size_t at = ranks.rank() - low;
            const double weight = listed_weight(i);
            if constexpr (fielded) found(i, at) = weight;
            s_.reach[at] += weight * idf;
            mark(s_.seen, at);
            s_.contains[at] |= std::uint64_t{1} << i;
        }
    }
    drain_marked(s_.seen, [&](std::size_t at) {
        const double known = s_.reach[at];
        const std::uint64_t listed_in = s_.contains[at];
        s_.reach[at] = 0.0;
        s_.contains[at] = 0;
        confirm(low, low + at, known, listed_in);
    });
}

template <RankedWeight Weight>
void RankedSearch<Weight>::confirm(std::size_t low, std::size_t rank, double known, std::uint64_t listed_in) {
    const std::uint32_t doc = rank_.doc_of[rank];
    const std::size_t at = rank - low;
    if (absent_ != 0.0) {
        for (std::uint64_t missing = essential_ & ~listed_in; missing; missing &= missing - 1) {
            known += absent_product(static_cast<std::size_t>(std::countr_zero(missing)));
        }
    }
    // The other tokens, last in the order first: each one found adds its product to what is
    // known, each one missing its absent product, until the document is known to fall short.
    for (std::size_t k = non_essential_; k-- > 0;) {
        if (widened(known + s_.prefix_bound[k + 1], m_) < best_.bar()) return;
        const std::size_t i = s_.order[k];
        double weight;
        if (lists(i, rank, doc, weight)) {
            listed_in |= std::uint64_t{1} << i;
            if constexpr (fielded) found(i, at) = weight;
            known += weight * query_[i].idf;
        } else {
            known += absent_product(i);
        }
    }
    if (best_.pruning() && widened(known, m_) < best_.bar()) return;
    double score = 0.0;  // in query order, as exhaustive scoring adds it up
    for (std::size_t i = 0; i < m_; ++i) {
        double weight = absent_;
        if (listed_in >> i & 1) {
            if constexpr (fielded) {
                weight = found(i, at);
            } else {
                weight = rank_weight(i, rank);
            }
        }
        score += weight * query_[i].idf;
    }
    best_.offer(score, doc);
}

template <RankedWeight Weight>
bool RankedSearch<Weight>::lists(std::size_t i, std::size_t rank, std::uint32_t doc, double& weight) {
    if constexpr (fielded) {
        if (rows_[i]->has_bits()) {
            const std::size_t set = rows_[i]->subset_of_rank(rank);
            if (set) weight = fields_->weight(rank, set);
            return set != 0;
        }
    } else if (bits_[i]) {
        if (!((*bits_[i])[doc / 64] >> (doc % 64) & 1)) return false;
        weight = rank_weight(i, rank);
        return true;
    }
    ranks_[i].skip_to(static_cast<std::uint32_t>(rank));
    if (ranks_[i].rank() != rank) return false;
    weight = listed_weight(i);
    return true;
}

template <class Search>
void run_search(Search&& search, std::vector<std::uint32_t>& out, std::vector<double>& scores) {
    search.run();
    search.result(out, scores);
}

}  // namespace

void pruned_top(std::span<const QueryTerm> query, std::size_t doc_n, std::size_t n, PrunedScratch& scratch,
                std::vector<std::uint32_t>& out, std::vector<double>& scores) {
    out.clear();
    scores.clear();
    if (n == 0) return;
    if (query.empty()) {  // every document scores +0.0
        BestSoFar(n, doc_n, scratch.kept).result(out, scores);
        return;
    }
    if (const std::optional<RankedQuery> ranked = ranked_query(query, doc_n)) {
        if (ranked->formula) {
            run_search(RankedSearch<RankedWeight::parameter>(query, doc_n, n, scratch, *ranked), out, scores);
        } else if (ranked->fields) {
            run_search(RankedSearch<RankedWeight::fielded>(query, doc_n, n, scratch, *ranked), out, scores);
        } else {
            run_search(RankedSearch<RankedWeight::key>(query, doc_n, n, scratch, *ranked), out, scores);
        }
        return;
    }
    run_search(PrunedSearch(query, doc_n, n, scratch), out, scores);
}

}  // namespace termsift

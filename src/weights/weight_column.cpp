#include "weights/weight_column.hpp"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <type_traits>

namespace termsift {

namespace {

// A zero product leaves a score unchanged: scores start at +0.0 and a sum of +0.0 and
// anything never yields -0.0, so adding either signed zero is the identity on them.
// A product is certainly zero when the weight is zero and the IDF is finite.
bool is_zero(double x) { return x == 0.0; }

// Past this share of documents with a non-zero weight, one pass over every document beats
// merging their list with the postings.
constexpr std::size_t dense_share = 16;

// Adds weight * idf into `score` for a column, touching its listed documents and, of the
// others, only those it names as possibly non-zero.
template <class Column>
void add_some(const Column& column, std::span<double> score, double idf) {
    const std::span<const std::uint32_t> listed = column.listed();
    const std::size_t n = score.size();
    const std::size_t listed_n = std::lower_bound(listed.begin(), listed.end(), n) - listed.begin();
    for (std::size_t j = 0; j < listed_n; ++j) score[listed[j]] += column.listed_weight(j, listed[j]) * idf;
    std::size_t j = 0;
    for (const std::uint32_t d : column.others_nonzero()) {
        if (d >= n) break;
        while (j < listed_n && listed[j] < d) ++j;
        if (j < listed_n && listed[j] == d) continue;
        score[d] += column.other_weight(d) * idf;
    }
}

// The same for every document below score.size(). Works in blocks: a block's weights are
// gathered first (the other weights, overwritten at the listed documents), so the adding loop
// runs over contiguous memory without a branch.
template <class Column>
void add_everywhere(const Column& column, std::span<double> score, double idf) {
    constexpr std::size_t block_size = 256;
    double weights[block_size];
    const std::span<const std::uint32_t> listed = column.listed();
    const std::size_t n = score.size();
    std::size_t j = 0;
    for (std::size_t block = 0; block < n; block += block_size) {
        const std::size_t length = std::min(n - block, block_size);
        for (std::size_t i = 0; i < length; ++i) weights[i] = column.other_weight(block + i);
        for (; j < listed.size() && listed[j] < block + length; ++j) {
            weights[listed[j] - block] = column.listed_weight(j, listed[j]);
        }
        double* out = score.data() + block;
        for (std::size_t i = 0; i < length; ++i) out[i] += weights[i] * idf;
    }
}

template <class Column>
void add_column(const Column& column, std::span<double> score, double idf) {
    if (std::isfinite(idf) && !column.others_dense()) {
        add_some(column, score, idf);
    } else {
        add_everywhere(column, score, idf);
    }
}

template <class Column>
void expand_column(const Column& column, std::span<double> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = column.other_weight(i);
    const std::span<const std::uint32_t> listed = column.listed();
    for (std::size_t j = 0; j < listed.size(); ++j) out[listed[j]] = column.listed_weight(j, listed[j]);
}

// What `f` answers for the column's kind; an empty column answers `empty`.
template <class R, class F>
R answer(const WeightColumn::Kind& kind, R empty, F&& f) {
    return std::visit(
        [&](const auto& column) -> R {
            if constexpr (std::is_same_v<std::decay_t<decltype(column)>, std::monostate>) {
                return empty;
            } else {
                return f(column);
            }
        },
        kind);
}

// Calls `f` with the column's kind; an empty column has nothing to do.
template <class F>
void with_kind(const WeightColumn::Kind& kind, F&& f) {
    std::visit(
        [&](const auto& column) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(column)>, std::monostate>) f(column);
        },
        kind);
}

}  // namespace

// The documents below n for which `chosen` holds.
template <class Chosen>
NonzeroDocs docs_where(std::size_t n, Chosen chosen) {
    NonzeroDocs out;
    for (std::size_t i = 0; i < n; ++i) {
        if (!chosen(i)) continue;
        out.docs.push_back(static_cast<std::uint32_t>(i));
        if (out.docs.size() > n / dense_share) {
            out.dense = true;
            out.docs = {};
            break;
        }
    }
    return out;
}

NonzeroDocs NonzeroDocs::of(std::span<const double> weights) {
    return docs_where(weights.size(), [&](std::size_t i) { return !is_zero(weights[i]); });
}

NonzeroDocs NonzeroDocs::degenerate(std::span<const double> norms) {
    return docs_where(norms.size(), [&](std::size_t i) { return norms[i] == 0.0 || std::isnan(norms[i]); });
}

PresenceWeights::PresenceWeights(std::vector<double> present, std::vector<double> absent, Postings postings)
    : present_(std::move(present)),
      absent_(std::move(absent)),
      postings_(std::move(postings)),
      absent_nonzero_(NonzeroDocs::of(absent_)) {
    // Only where some absent weight is not +-0.0 is there a shared one worth knowing.
    const auto same = [&](double a) { return a == absent_.front(); };  // false for NaN
    if ((absent_nonzero_.dense || !absent_nonzero_.docs.empty()) && std::all_of(absent_.begin(), absent_.end(), same)) {
        uniform_absent_ = absent_.front();
    }
}

const RankOrder& PresenceWeights::rank_order() const {
    if (!rank_order_) rank_order_ = std::make_shared<const RankOrder>(rank_by(present_, false, postings_));
    return *rank_order_;
}


ParameterWeights::ParameterWeights(std::vector<double> norm, std::vector<double> parameters, Postings postings,
                                   ParameterFormula formula)
    : norm_(std::move(norm)), parameters_(std::move(parameters)), postings_(std::move(postings)), formula_(formula) {
    present_.resize(postings_.docs.size());
    for (std::size_t r = 0; r < postings_.rows(); ++r) {
        for (std::size_t p = postings_.offsets[r]; p < postings_.offsets[r + 1]; ++p) {
            present_[p] = formula_(1.0, parameters_[r], norm_[postings_.docs[p]]);
        }
    }
    // With an ordinary parameter (finite, not zero) the absent weight (k + 1) * 0 / (0 + k * norm)
    // is +-0.0 unless k * norm is zero or NaN: where the norm is 0 or NaN, or where the product
    // underflows, which min_ordinary_norm_ bounds.
    degenerate_ = NonzeroDocs::degenerate(norm_);
    min_ordinary_norm_ = INFINITY;
    for (const double norm : norm_) {
        if (norm != 0.0 && !std::isnan(norm)) min_ordinary_norm_ = std::min(min_ordinary_norm_, std::fabs(norm));
    }
}

const RankOrder& ParameterWeights::rank_order() const {
    if (!rank_order_) rank_order_ = std::make_shared<const RankOrder>(rank_by(norm_, true, postings_));
    return *rank_order_;
}

bool ParameterWeights::falls_along_ranks(std::size_t row) const {
    if (falls_.empty()) falls_.assign(postings_.rows(), 0);
    if (falls_[row] != 0) return falls_[row] > 0;
    const RankOrder& order = rank_order();
    const auto weight_at = [&](std::size_t rank) { return formula_(1.0, parameters_[row], order.key[rank]); };
    bool falls = true;
    double previous = INFINITY;
    std::size_t next_window = 0;  // the first multiple of rank_window not checked yet
    for (RankCursor ranks = ranked_postings(row); falls && ranks.rank() != RankCursor::none; ranks.advance()) {
        const double w = weight_at(ranks.rank());
        falls = w <= previous;  // false for NaN
        for (; falls && next_window <= ranks.rank(); next_window += rank_window) falls = weight_at(next_window) >= w;
        previous = w;
    }
    falls_[row] = falls ? 1 : -1;
    return falls;
}

bool ParameterWeights::absent_dense(std::size_t row) const {
    const double parameter = parameters_[row];
    if (!std::isfinite(parameter) || parameter == 0.0) return true;
    if (std::fabs(parameter) * min_ordinary_norm_ < DBL_MIN) return true;
    return degenerate_.dense;
}

StoredWeights::StoredWeights(std::vector<double> others, Postings postings, std::vector<double> values)
    : others_(std::move(others)),
      postings_(std::move(postings)),
      values_(std::move(values)),
      others_nonzero_(NonzeroDocs::of(others_)) {}

ExplicitWeights ExplicitWeights::from_dense(std::span<const double> weights) {
    if (weights.size() > UINT32_MAX) throw std::length_error("a weight vector holds at most 4294967295 entries");
    // The fill is the majority bit pattern when there is one (found by majority vote), else +0.0.
    std::uint64_t candidate = 0;
    std::size_t votes = 0;
    for (const double w : weights) {
        const auto bits = std::bit_cast<std::uint64_t>(w);
        if (votes == 0) candidate = bits;
        votes += bits == candidate ? 1 : std::size_t(-1);
    }
    const auto count = static_cast<std::size_t>(std::count_if(
        weights.begin(), weights.end(), [&](double w) { return std::bit_cast<std::uint64_t>(w) == candidate; }));
    const std::uint64_t fill = 2 * count > weights.size() ? candidate : 0;

    ExplicitWeights out;
    out.length = weights.size();
    out.fill = std::bit_cast<double>(fill);
    for (std::size_t i = 0; i < weights.size(); ++i) {
        if (std::bit_cast<std::uint64_t>(weights[i]) == fill) continue;
        out.docs.push_back(static_cast<std::uint32_t>(i));
        out.values.push_back(weights[i]);
    }
    return out;
}

FieldWeights::FieldWeights(std::size_t doc_n, std::vector<std::vector<double>> norms,
                           std::vector<double> field_weights, double k, Contribution contribution,
                           Saturation saturation)
    : doc_n_(doc_n),
      norms_(std::move(norms)),
      field_weights_(std::move(field_weights)),
      k_(k),
      contribution_(contribution),
      saturation_(saturation) {
    for (const std::vector<double>& norm : norms_) degenerate_.push_back(NonzeroDocs::degenerate(norm));
}

bool FieldWeights::field_dense(std::size_t field) const {
    // 0 * w is +-0.0 only for a finite w; +-0.0 / norm is +-0.0 unless the norm is 0 or NaN.
    return !std::isfinite(field_weights_[field]) || degenerate_[field].dense;
}

bool FieldWeights::saturation_dense() const {
    const double zero = saturate(0.0);
    const double negative_zero = saturate(-0.0);
    return zero != 0.0 || negative_zero != 0.0;  // NaN included
}

const FieldRanking* FieldWeights::ranking() const {
    if (ranking_decided_) return ranking_.get();
    ranking_decided_ = true;
    const std::size_t fields = norms_.size();
    if (fields == 0 || fields > FieldRanking::max_fields) return nullptr;
    auto ranking = std::make_shared<FieldRanking>();
    const std::size_t subsets = (std::size_t{1} << fields) - 1;
    ranking->subsets = subsets;
    // Each subset's weight added up as a term's column adds it up: field by field, the absent
    // fields' contributions included (a column skips the fields that do not hold its term, which
    // changes no sum but one of zeros: such a column is matched bit for bit, or not ranked).
    std::vector<double> by_doc(doc_n_ * subsets);
    std::vector<double> key(doc_n_);
    for (std::size_t d = 0; d < doc_n_; ++d) {
        for (std::size_t set = 1; set <= subsets; ++set) {
            double x = 0.0;
            for (std::size_t f = 0; f < fields; ++f) {
                const double c = contribution(f, (set >> f & 1) ? 1.0 : 0.0, d);
                x = f ? c + x : c;
            }
            by_doc[d * subsets + set - 1] = saturate(x);
        }
        key[d] = by_doc[d * subsets + subsets - 1];
    }
    ranking->order = rank_documents(key, false);
    ranking->rank_of.resize(doc_n_);
    ranking->weights.resize(doc_n_ * subsets);
    for (std::size_t rank = 0; rank < doc_n_; ++rank) {
        const std::uint32_t d = ranking->order.doc_of[rank];
        ranking->rank_of[d] = static_cast<std::uint32_t>(rank);
        std::copy_n(by_doc.begin() + static_cast<std::ptrdiff_t>(d * subsets), subsets,
                    ranking->weights.begin() + static_cast<std::ptrdiff_t>(rank * subsets));
    }
    const std::size_t windows = (doc_n_ + rank_window - 1) / rank_window;
    ranking->window_max.assign((windows + 1) * subsets, -INFINITY);
    for (std::size_t w = windows; w-- > 0;) {
        for (std::size_t set = 0; set < subsets; ++set) {
            double top = ranking->window_max[(w + 1) * subsets + set];
            for (std::size_t rank = w * rank_window; rank < std::min(doc_n_, (w + 1) * rank_window); ++rank) {
                const double weight = ranking->weights[rank * subsets + set];
                if (weight > top) top = weight;
            }
            ranking->window_max[w * subsets + set] = top;
        }
    }
    ranking_ = std::move(ranking);
    return ranking_.get();
}

double FieldRanking::bound(std::size_t window, std::uint32_t seen) const {
    double top = -INFINITY;
    for (; seen; seen &= seen - 1) top = std::max(top, window_max[window * subsets + static_cast<std::size_t>(std::countr_zero(seen))]);
    return top;
}

double FieldColumn::other_weight(std::size_t doc) const {
    const FieldTerm& t = *term;
    if (doc >= weights->doc_count() && t.base) return t.base->other_weight(doc);  // beyond doc_n: as before
    double x = 0.0;
    bool have = false;
    if (t.base) {
        x = t.base->other_weight(doc);
        have = true;
    }
    for (const std::uint32_t f : t.fields) {
        const double c = weights->contribution(f, 0.0, doc);
        x = have ? c + x : c;
        have = true;
    }
    return weights->saturate(x);
}

std::span<const std::uint32_t> WeightColumn::listed() const {
    return answer(kind_, std::span<const std::uint32_t>(), [](const auto& column) { return column.listed(); });
}

double WeightColumn::listed_weight(std::size_t j, std::size_t doc) const {
    return answer(kind_, 0.0, [&](const auto& column) { return column.listed_weight(j, doc); });
}

double WeightColumn::other_weight(std::size_t doc) const {
    return answer(kind_, 0.0, [&](const auto& column) { return column.other_weight(doc); });
}

bool WeightColumn::others_dense() const {
    return answer(kind_, false, [](const auto& column) { return column.others_dense(); });
}

std::span<const std::uint32_t> WeightColumn::others_nonzero() const {
    return answer(kind_, std::span<const std::uint32_t>(), [](const auto& column) { return column.others_nonzero(); });
}

std::size_t WeightColumn::stack_depth() const {
    const FieldColumn* field = std::get_if<FieldColumn>(&kind_);
    return field ? field->term->depth : 0;
}

const WeightColumn::ListedRange& WeightColumn::listed_range() const {
    if (!range_) {
        ListedRange range;
        const std::span<const std::uint32_t> docs = listed();
        for (std::size_t j = 0; j < docs.size(); ++j) {
            const double w = listed_weight(j, docs[j]);
            range.finite = range.finite && std::isfinite(w);
            range.min = j ? std::min(range.min, w) : w;
            range.max = j ? std::max(range.max, w) : w;
        }
        range_ = std::make_shared<const ListedRange>(range);
    }
    return *range_;
}

const std::vector<std::uint64_t>* WeightColumn::listed_bits() const {
    if (!bits_decided_) {
        bits_decided_ = true;
        const std::span<const std::uint32_t> docs = listed();
        const std::size_t n = length();
        if (docs.size() >= n / 32 && !docs.empty()) {
            std::vector<std::uint64_t> bits((std::max<std::size_t>(n, docs.back() + std::size_t{1}) + 63) / 64, 0);
            for (const std::uint32_t d : docs) bits[d / 64] |= std::uint64_t{1} << (d % 64);
            bits_ = std::make_shared<const std::vector<std::uint64_t>>(std::move(bits));
        }
    }
    return bits_.get();
}

const ParameterColumn* WeightColumn::parameter_column() const { return std::get_if<ParameterColumn>(&kind_); }

const FieldRankedRow* WeightColumn::field_ranked_row() const {
    if (field_row_decided_) return field_row_.get();
    field_row_decided_ = true;
    const FieldColumn* field = field_column();
    if (!field || field->term->base) return nullptr;
    const FieldRanking* ranking = field->weights->ranking();
    if (!ranking) return nullptr;
    const FieldTerm& term = *field->term;
    std::vector<std::pair<std::uint32_t, std::uint8_t>> posted;  // rank, subset
    posted.reserve(term.docs.size());
    for (std::size_t j = 0; j < term.docs.size(); ++j) {
        if (term.docs[j] >= ranking->rank_of.size()) return nullptr;
        const std::uint32_t rank = ranking->rank_of[term.docs[j]];
        const auto bits = std::bit_cast<std::uint64_t>(term.weights[j]);
        std::size_t set = 1;
        while (set <= ranking->subsets && std::bit_cast<std::uint64_t>(ranking->weight(rank, set)) != bits) ++set;
        if (set > ranking->subsets) return nullptr;
        posted.emplace_back(rank, static_cast<std::uint8_t>(set));
    }
    std::sort(posted.begin(), posted.end());
    auto row = std::make_shared<FieldRankedRow>();
    std::uint32_t previous = 0;
    for (const auto& [rank, set] : posted) {
        append_gap(row->gaps, rank - previous);
        row->subset.resize(row->gaps.size());
        row->subset.back() = set;
        row->seen |= std::uint32_t{1} << (set - 1);
        previous = rank;
    }
    const std::size_t doc_n = ranking->rank_of.size();
    if (!posted.empty() && posted.size() >= doc_n / 32) {
        for (std::uint32_t seen = row->seen; seen; seen &= seen - 1) {
            row->bit_subsets.push_back(static_cast<std::uint8_t>(std::countr_zero(seen) + 1));
        }
        row->words = (doc_n + 63) / 64;
        row->bits.assign(row->bit_subsets.size() * row->words, 0);
        for (const auto& [rank, set] : posted) {
            const auto b = static_cast<std::size_t>(
                std::find(row->bit_subsets.begin(), row->bit_subsets.end(), set) - row->bit_subsets.begin());
            row->bits[b * row->words + rank / 64] |= std::uint64_t{1} << (rank % 64);
        }
    }
    field_row_ = std::move(row);
    return field_row_.get();
}

const PresenceWeights* WeightColumn::presence_weights() const {
    const PresenceColumn* presence = std::get_if<PresenceColumn>(&kind_);
    return presence ? presence->weights.get() : nullptr;
}

RankCursor WeightColumn::ranked_listed() const {
    if (const PresenceColumn* presence = std::get_if<PresenceColumn>(&kind_)) {
        return presence->weights->ranked_postings(presence->row);
    }
    if (const ParameterColumn* parameter = parameter_column()) return parameter->weights->ranked_postings(parameter->row);
    return {};
}

std::size_t WeightColumn::length() const {
    return answer(kind_, std::size_t{0}, [](const auto& column) { return column.length(); });
}

void WeightColumn::expand(std::span<double> out) const {
    with_kind(kind_, [&](const auto& column) { expand_column(column, out); });
}

void WeightColumn::add_scaled(std::span<double> score, double idf) const {
    with_kind(kind_, [&](const auto& column) { add_column(column, score, idf); });
}

}  // namespace termsift

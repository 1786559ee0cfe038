/*
 * Adds up a term's contributions from several fields, saturates the sum, and ranks documents by
 * the result. The terms of a computation share one FieldWeights, while a FieldColumn stores its
 * listed weights and recomputes the others from the norms. For ranked searches, ranked_kind tests
 * the conditions that ranked_view does not repeat; ranked_view then builds the shared FieldRanking
 * and the term's own row on it, both lazily. Sums run in field order, because rank_row recognises
 * a stored weight only by its exact bits.
 */
#include "weights/kinds/fielded.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "weights/weight_column.hpp"

namespace termsift {

FieldWeights::FieldWeights(std::size_t doc_n, std::vector<std::vector<double>> norms, std::vector<double> field_weights,
                           double k, Contribution contribution, Saturation saturation)
    : doc_n_(doc_n),
      norms_(std::move(norms)),
      field_weights_(std::move(field_weights)),
      k_(k),
      contribution_(contribution),
      saturation_(saturation) {
    // This reads the member norms_, since the parameter norms has already been moved from.
    for (const std::vector<double>& norm : norms_) degenerate_.push_back(NonzeroDocs::degenerate(norm));
}

bool FieldWeights::field_dense(std::size_t field) const {
    // 0 * w is +-0.0 only for a finite w; +-0.0 / norm is +-0.0 unless the norm is 0 or NaN.
    return !std::isfinite(field_weights_[field]) || degenerate_[field].dense;
}

bool FieldWeights::saturation_dense() const {
    // Both zeros are tried because absent contributions may sum to either, and a formula can tell
    // them apart, for example by dividing by x.
    const double zero = saturate(0.0);
    const double negative_zero = saturate(-0.0);
    return zero != 0.0 || negative_zero != 0.0;  // NaN included
}

const FieldRanking* FieldWeights::ranking() const {
    return ranking_.get([&] { return rank_fields(); });
}

std::optional<FieldRanking> FieldWeights::rank_fields() const {
    const std::size_t fields = norms_.size();
    // With no field, subsets would be 0 and the index of the key below would wrap. Four fields
    // give 15 subsets, which fit a row's one-byte subset numbers and its 32-bit seen mask.
    if (fields == 0 || fields > FieldRanking::max_fields) return std::nullopt;
    std::optional<FieldRanking> ranking(std::in_place);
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
                // Bit f of set says whether field f holds the term: with three fields, set 5
                // (binary 101) gives p = 1, 0, 1.
                const double c = contribution(f, (set >> f & 1) ? 1.0 : 0.0, d);
                x = f ? c + x : c;
            }
            by_doc[d * subsets + set - 1] = saturate(x);
        }
        // The last subset has every bit set, so the key is the weight with all fields present.
        key[d] = by_doc[d * subsets + subsets - 1];
    }
    ranking->order = rank_documents(key, false);
    ranking->rank_of.resize(doc_n_);
    ranking->weights.resize(doc_n_ * subsets);
    // Inverts doc_of into rank_of and moves each document's subset weights to its rank, the order
    // in which FieldRanking::weight indexes them.
    for (std::size_t rank = 0; rank < doc_n_; ++rank) {
        const std::uint32_t d = ranking->order.doc_of[rank];
        ranking->rank_of[d] = static_cast<std::uint32_t>(rank);
        std::copy_n(by_doc.begin() + static_cast<std::ptrdiff_t>(d * subsets), subsets,
                    ranking->weights.begin() + static_cast<std::ptrdiff_t>(rank * subsets));
    }
    return ranking;
}

// Finds the first block at or after the window. With blocks at windows 2 and 5 and tops 3.0 and
// 1.0, window 3 has nothing of its own (-inf) but 1.0 from it on, and window 6 gets -inf for both.
void FieldRankedRow::bounds(std::size_t window, double& in_window, double& from_window) const {
    const auto at = std::lower_bound(block_window.begin(), block_window.end(), window);
    const auto k = static_cast<std::size_t>(at - block_window.begin());
    from_window = k < block_rest.size() ? block_rest[k] : -INFINITY;
    in_window = k < block_top.size() && *at == window ? block_top[k] : -INFINITY;
}

namespace {

// Fills the row's blocks from its postings' ranks and weights, ascending by rank.
void keep_window_tops(FieldRankedRow& row, const FieldRanking& ranking) {
    for (std::size_t j = 0; j + 1 < row.ranks.size(); ++j) {  // (the last rank is `none`)
        const auto window = static_cast<std::uint32_t>(row.ranks[j] / rank_window);
        const double weight = ranking.weight(row.ranks[j], row.subset[j]);
        // Ranks ascend, so a window's postings are adjacent and a new block starts just where the
        // window number changes.
        if (row.block_window.empty() || row.block_window.back() != window) {
            row.block_window.push_back(window);
            row.block_top.push_back(-INFINITY);
        }
        if (weight > row.block_top.back()) row.block_top.back() = weight;
    }
    row.block_rest.resize(row.block_top.size());
    double rest = -INFINITY;
    // A running maximum from the back: tops 1, 4, 2 give rests 4, 4, 2.
    for (std::size_t k = row.block_top.size(); k-- > 0;) {
        if (row.block_top[k] > rest) rest = row.block_top[k];
        row.block_rest[k] = rest;
    }
}

}  // namespace

NonzeroDocs field_others(const FieldWeights& weights, std::span<const std::uint32_t> fields, const WeightColumn* base) {
    NonzeroDocs others;
    others.dense = weights.saturation_dense() || (base && base->others_dense());
    for (const std::uint32_t f : fields) others.dense = others.dense || weights.field_dense(f);
    // A dense answer leaves docs empty, as the list is only meaningful when others_dense() is
    // false.
    if (others.dense) return others;
    if (base) {
        const std::span<const std::uint32_t> base_others = base->others_nonzero();
        others.docs.assign(base_others.begin(), base_others.end());
    }
    for (const std::uint32_t f : fields) {
        const std::vector<std::uint32_t>& degenerate = weights.degenerate_docs(f).docs;
        others.docs.insert(others.docs.end(), degenerate.begin(), degenerate.end());
    }
    // A document may be degenerate in several fields or come from the base too, so the joined
    // lists are sorted and stripped of duplicates to be strictly ascending.
    std::sort(others.docs.begin(), others.docs.end());
    others.docs.erase(std::unique(others.docs.begin(), others.docs.end()), others.docs.end());
    return others;
}

double FieldColumn::other_weight(std::size_t doc) const {
    const FieldTerm& t = *term;
    // The length exceeds doc_n when the base is longer. The norms are not read for those
    // documents, and the base's weight passes through without being saturated again.
    if (doc >= weights->doc_count() && t.base) return t.base->other_weight(doc);  // beyond doc_n: as before
    double x = 0.0;
    // The first addend is taken as it stands: adding it to 0.0 would turn -0.0 into +0.0.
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

std::optional<RankedKind> FieldColumn::ranked_kind(std::size_t doc_n) const {
    if (weights->doc_count() != doc_n || term->length != doc_n || term->base) return std::nullopt;
    if (term->counted) return std::nullopt;  // the fields' rank orders bound p = 1 only
    // A ranked row holds postings only, so an unlisted document with a weight of its own would
    // have no place in it.
    if (term->others.dense || !term->others.docs.empty()) return std::nullopt;
    RankedKind kind;
    kind.weight = RankedWeight::fielded;
    kind.computation = weights.get();
    return kind;
}

// The view points into the shared weights and term, so it must not outlive them. Copies of a
// column share the term and therefore its cached row.
std::optional<RankedView> FieldColumn::ranked_view() const {
    const FieldRanking* ranking = weights->ranking();
    if (!ranking) return std::nullopt;
    const FieldRankedRow* row = term->ranked_row.get([&] { return rank_row(*ranking); });
    if (!row) return std::nullopt;
    RankedView view;
    view.order = &ranking->order;
    view.fields = ranking;
    view.row = row;
    return view;
}

std::optional<FieldRankedRow> FieldColumn::rank_row(const FieldRanking& ranking) const {
    std::vector<std::pair<std::uint32_t, std::uint8_t>> posted;  // rank, subset
    posted.reserve(term->docs.size());
    for (std::size_t j = 0; j < term->docs.size(); ++j) {
        if (term->docs[j] >= ranking.rank_of.size()) return std::nullopt;
        const std::uint32_t rank = ranking.rank_of[term->docs[j]];
        const auto bits = std::bit_cast<std::uint64_t>(term->weights[j]);
        // Takes the lowest subset whose weight has the same bits. Where two subsets weigh the same
        // at this rank, either number reads back the same weight.
        std::size_t set = 1;
        while (set <= ranking.subsets && std::bit_cast<std::uint64_t>(ranking.weight(rank, set)) != bits) ++set;
        if (set > ranking.subsets) return std::nullopt;
        posted.emplace_back(rank, static_cast<std::uint8_t>(set));
    }
    // The postings came in document order; the row needs them by rank.
    std::sort(posted.begin(), posted.end());
    std::optional<FieldRankedRow> row(std::in_place);
    row->ranks.reserve(posted.size() + 1);
    row->subset.reserve(posted.size());
    for (const auto& [rank, set] : posted) {
        row->ranks.push_back(rank);
        row->subset.push_back(set);
        row->seen |= std::uint32_t{1} << (set - 1);
    }
    // The closing sentinel is there even for an empty row, so cursor() can take one off the size
    // without wrapping.
    row->ranks.push_back(RankCursor::none);
    keep_window_tops(*row, ranking);
    const std::size_t doc_n = ranking.rank_of.size();
    // With 6400 documents, bitmaps start at 200 postings. Below 32 documents the quotient is 0,
    // hence the separate test for an empty row.
    if (!posted.empty() && posted.size() >= doc_n / 32) {
        // Each step clears the lowest set bit: seen = 101 in binary yields subsets 1 and 3.
        for (std::uint32_t seen = row->seen; seen; seen &= seen - 1) {
            row->bit_subsets.push_back(static_cast<std::uint8_t>(std::countr_zero(seen) + 1));
        }
        row->words = (doc_n + 63) / 64;
        row->bits.assign(row->bit_subsets.size() * row->words, 0);
        for (const auto& [rank, set] : posted) {
            const auto b = static_cast<std::size_t>(std::find(row->bit_subsets.begin(), row->bit_subsets.end(), set) -
                                                    row->bit_subsets.begin());
            // Bitmaps lie one after another: with 2 words each, rank 70 in bitmap 1 is bit 6 of
            // word 3.
            row->bits[b * row->words + rank / 64] |= std::uint64_t{1} << (rank % 64);
        }
    }
    return row;
}

}  // namespace termsift

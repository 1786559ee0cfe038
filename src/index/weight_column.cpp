#include "index/weight_column.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

namespace termsift {

namespace {

// A zero product leaves a score unchanged: scores start at +0.0 and a sum of +0.0 and
// anything never yields -0.0, so adding either signed zero is the identity on them.
// A product is certainly zero when the weight is zero and the IDF is finite.
bool is_zero(double x) { return x == 0.0; }

// Past this share of documents with a non-zero absent weight, one pass over every document
// beats merging their list with the postings.
constexpr std::size_t dense_share = 16;

// Adds weight * idf into `score` for a column whose `listed` documents (ascending) weigh
// listed_weight(j, doc) and whose other documents weigh other_weight(doc), touching the listed
// documents and, of the others, only those in `other_docs` (ascending).
template <class ListedWeight, class OtherWeight>
void add_some(std::span<double> score, double idf, std::span<const std::uint32_t> listed, ListedWeight listed_weight,
              std::span<const std::uint32_t> other_docs, OtherWeight other_weight) {
    const std::size_t n = score.size();
    const std::size_t listed_n = std::lower_bound(listed.begin(), listed.end(), n) - listed.begin();
    for (std::size_t j = 0; j < listed_n; ++j) score[listed[j]] += listed_weight(j, listed[j]) * idf;
    std::size_t j = 0;
    for (const std::uint32_t d : other_docs) {
        if (d >= n) break;
        while (j < listed_n && listed[j] < d) ++j;
        if (j < listed_n && listed[j] == d) continue;
        score[d] += other_weight(d) * idf;
    }
}

// The same for every document below score.size(). Works in blocks: a block's weights are
// gathered first (the other weights, overwritten at the listed documents), so the adding loop
// runs over contiguous memory without a branch.
template <class ListedWeight, class OtherWeight>
void add_everywhere(std::span<double> score, double idf, std::span<const std::uint32_t> listed,
                    ListedWeight listed_weight, OtherWeight other_weight) {
    constexpr std::size_t block_size = 256;
    double weights[block_size];
    const std::size_t n = score.size();
    std::size_t j = 0;
    for (std::size_t block = 0; block < n; block += block_size) {
        const std::size_t length = std::min(n - block, block_size);
        for (std::size_t i = 0; i < length; ++i) weights[i] = other_weight(block + i);
        for (; j < listed.size() && listed[j] < block + length; ++j) {
            weights[listed[j] - block] = listed_weight(j, listed[j]);
        }
        double* out = score.data() + block;
        for (std::size_t i = 0; i < length; ++i) out[i] += weights[i] * idf;
    }
}

}  // namespace

PresenceWeights::PresenceWeights(std::vector<double> present, std::vector<double> absent, Postings postings)
    : present_(std::move(present)), absent_(std::move(absent)), postings_(std::move(postings)) {
    const std::size_t n = absent_.size();
    for (std::size_t i = 0; i < n && !absent_dense_; ++i) {
        if (is_zero(absent_[i])) continue;
        absent_nonzero_.push_back(static_cast<std::uint32_t>(i));
        absent_dense_ = absent_nonzero_.size() > n / dense_share;
    }
    if (absent_dense_) absent_nonzero_ = {};
}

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

std::size_t WeightColumn::length() const {
    if (presence_) return presence_->doc_count();
    return explicit_ ? explicit_->length : 0;
}

void WeightColumn::expand(std::span<double> out) const {
    if (presence_) {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = presence_->absent(i);
        for (const std::uint32_t d : presence_->postings(row_)) out[d] = presence_->present(d);
    } else if (explicit_) {
        std::fill(out.begin(), out.end(), explicit_->fill);
        for (std::size_t j = 0; j < explicit_->docs.size(); ++j) out[explicit_->docs[j]] = explicit_->values[j];
    }
}

void WeightColumn::add_scaled(std::span<double> score, double idf) const {
    const bool finite_idf = std::isfinite(idf);
    if (presence_) {
        const PresenceWeights& w = *presence_;
        const auto present = [&](std::size_t, std::size_t d) { return w.present(d); };
        const auto absent = [&](std::size_t d) { return w.absent(d); };
        if (finite_idf && !w.absent_dense()) {
            add_some(score, idf, w.postings(row_), present, w.absent_nonzero(), absent);
        } else {
            add_everywhere(score, idf, w.postings(row_), present, absent);
        }
    } else if (explicit_) {
        const ExplicitWeights& w = *explicit_;
        const auto value = [&](std::size_t j, std::size_t) { return w.values[j]; };
        const auto fill = [&](std::size_t) { return w.fill; };
        if (finite_idf && is_zero(w.fill)) {
            add_some(score, idf, w.docs, value, {}, fill);
        } else {
            add_everywhere(score, idf, w.docs, value, fill);
        }
    }
}

}  // namespace termsift

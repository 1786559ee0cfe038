/*
 * Answers questions about one term's weight column and adds its weights into a score array, by
 * visiting the variant in kind_ and running a template on the concrete kind found there. A column
 * is a sorted list of documents with weights of their own plus a rule for the others, so lookup,
 * expansion and scoring all combine listed_weight with other_weight. Scoring takes a sparse or a
 * blockwise path, chosen from the IDF and from others_dense(). A column holding std::monostate
 * answers with zeros, empty spans or null. The listed range, bitmap and block tops are computed on
 * demand from the listed documents and kept in Lazy members.
 */
#include "weights/weight_column.hpp"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <type_traits>

namespace termsift {

namespace {

// Adds weight * idf into `score` for a column, touching its listed documents and, of the
// others, only those it names as possibly non-zero.
template <ColumnKind Column>
void add_some(const Column& column, std::span<double> score, double idf) {
    const std::span<const std::uint32_t> listed = column.listed();
    const std::size_t n = score.size();
    // Scores may cover fewer documents than the column, so the sorted list is cut at n: with
    // listed {2, 5, 9} and n = 6, listed_n is 2 and document 9 is not touched.
    const std::size_t listed_n = std::lower_bound(listed.begin(), listed.end(), n) - listed.begin();
    for (std::size_t j = 0; j < listed_n; ++j) score[listed[j]] += column.listed_weight(j, listed[j]) * idf;
    std::size_t j = 0;
    for (const std::uint32_t d : column.others_nonzero()) {
        // Stopping here, and moving j only forward below, relies on others_nonzero() being in
        // ascending order.
        if (d >= n) break;
        while (j < listed_n && listed[j] < d) ++j;
        // A listed document has already received its own weight; adding the other weight too would
        // count it twice. With listed {3, 7} and others {3, 4}, 3 is skipped and 4 is added.
        if (j < listed_n && listed[j] == d) continue;
        score[d] += column.other_weight(d) * idf;
    }
}

// The same for every document below score.size(). Works in blocks: a block's weights are
// gathered first (the other weights, overwritten at the listed documents), so the adding loop
// runs over contiguous memory without a branch.
template <ColumnKind Column>
void add_everywhere(const Column& column, std::span<double> score, double idf) {
    constexpr std::size_t block_size = 256;
    double weights[block_size];
    const std::span<const std::uint32_t> listed = column.listed();
    const std::size_t n = score.size();
    // j carries over from block to block, so the sorted list is walked once in total.
    std::size_t j = 0;
    for (std::size_t block = 0; block < n; block += block_size) {
        // The last block may be short: n = 600 gives lengths 256, 256 and 88.
        const std::size_t length = std::min(n - block, block_size);
        for (std::size_t i = 0; i < length; ++i) weights[i] = column.other_weight(block + i);
        for (; j < listed.size() && listed[j] < block + length; ++j) {
            weights[listed[j] - block] = column.listed_weight(j, listed[j]);
        }
        double* out = score.data() + block;
        for (std::size_t i = 0; i < length; ++i) out[i] += weights[i] * idf;
    }
}

template <ColumnKind Column>
void add_column(const Column& column, std::span<double> score, double idf) {
    // Skipping a zero weight is valid only for a finite IDF: 0 * infinity and 0 * NaN are NaN and
    // would change the sum, so such an IDF has to reach every document.
    if (std::isfinite(idf) && !column.others_dense()) {
        add_some(column, score, idf);
    } else {
        add_everywhere(column, score, idf);
    }
}

template <ColumnKind Column>
void expand_column(const Column& column, std::span<double> out) {
    // Order matters: the other weights fill every entry first, then the listed ones overwrite
    // theirs. Listed documents are not checked against out.size(), so `out` must span the whole
    // column.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = column.other_weight(i);
    const std::span<const std::uint32_t> listed = column.listed();
    for (std::size_t j = 0; j < listed.size(); ++j) out[listed[j]] = column.listed_weight(j, listed[j]);
}

// What `f` answers for the column's kind; an empty column answers `empty`.
template <class R, class F>
R answer(const WeightColumn::Kind& kind, R empty, F&& f) {
    return std::visit(
        [&](const auto& column) -> R {
            // The test is made at compile time because `f` calls members that std::monostate lacks
            // and would not compile for it.
            if constexpr (std::is_same_v<std::decay_t<decltype(column)>, std::monostate>) {
                return empty;
            } else {
                return f(column);
            }
        },
        kind);
}

// What the column's kind answers to `ask` if it has what `ask` asks for (`ask` names it in its
// return type, so that for the kinds without it `ask` cannot be called), else `otherwise`.
template <class R, class Ask>
R answer_if_kind_has(const WeightColumn::Kind& kind, R otherwise, Ask ask) {
    return answer(kind, otherwise, [&](const auto& column) -> R {
        // The return type of `ask` is a decltype of the member call, so a kind without that member
        // makes `ask` not invocable instead of causing a compile error. The column is const here,
        // so the member has to be callable on a const object.
        if constexpr (std::is_invocable_v<Ask&, decltype(column)>) {
            return ask(column);
        } else {
            return otherwise;
        }
    });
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

std::span<const std::uint32_t> WeightColumn::listed() const {
    return answer(kind_, std::span<const std::uint32_t>(), [](const auto& column) { return column.listed(); });
}

double WeightColumn::listed_weight(std::size_t j, std::size_t doc) const {
    return answer(kind_, 0.0, [&](const auto& column) { return column.listed_weight(j, doc); });
}

double WeightColumn::weight(std::size_t doc) const {
    return answer(kind_, 0.0, [&](const auto& column) {
        const std::span<const std::uint32_t> listed = column.listed();
        // Binary search gives both the match and its position j. With listed {2, 5, 9}, document 5
        // is read at j = 1, while document 6 lands on 9, does not match and gets the other weight.
        const auto at = std::lower_bound(listed.begin(), listed.end(), doc);
        if (at != listed.end() && *at == doc) return column.listed_weight(at - listed.begin(), doc);
        return column.other_weight(doc);
    });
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
    // Null for any kind but FieldColumn, including an empty column, which then reports depth 0.
    const FieldColumn* field = std::get_if<FieldColumn>(&kind_);
    return field ? field->term->depth : 0;
}

const WeightColumn::ListedRange& WeightColumn::listed_range() const {
    // The dereference relies on the lambda returning a filled optional on every path, even with no
    // listed documents, when the range stays 0 to 0 and finite.
    return *range_.get([&] {
        ListedRange range;
        const std::span<const std::uint32_t> docs = listed();
        for (std::size_t j = 0; j < docs.size(); ++j) {
            const double w = listed_weight(j, docs[j]);
            range.finite = range.finite && std::isfinite(w);
            // The first weight seeds both ends, so the initial 0.0 does not leak in: weights 1.5
            // and 0.5 give a minimum of 0.5, not 0. With a NaN among the weights the ends mean
            // little, so check `finite` before using them.
            range.min = j ? std::min(range.min, w) : w;
            range.max = j ? std::max(range.max, w) : w;
        }
        return std::optional(range);
    });
}

const std::vector<std::uint64_t>* WeightColumn::listed_bits() const {
    return bits_.get([&]() -> std::optional<std::vector<std::uint64_t>> {
        const std::span<const std::uint32_t> docs = listed();
        const std::size_t n = length();
        // For n below 32 the quotient is 0 and the first test passes any list, so the empty test
        // is also what keeps docs.back() valid. With n = 100, at least 3 listed documents are
        // needed.
        if (docs.size() < n / 32 || docs.empty()) return std::nullopt;
        // Sized to reach the last listed document even if it lies past length(), and rounded up to
        // whole words: 100 documents take 2. The addition is done in std::size_t so that the
        // largest 32-bit index cannot wrap to 0.
        std::vector<std::uint64_t> bits((std::max<std::size_t>(n, docs.back() + std::size_t{1}) + 63) / 64, 0);
        // Document 70 sets bit 6 of word 1.
        for (const std::uint32_t d : docs) bits[d / 64] |= std::uint64_t{1} << (d % 64);
        return bits;
    });
}

const BlockTops& WeightColumn::block_tops() const {
    return *tops_.get([&] {
        // An empty column stores a default BlockTops, so there is a value to dereference here too.
        return std::optional(answer(kind_, BlockTops{}, [](const auto& column) { return BlockTops::of(column); }));
    });
}

std::optional<RankedKind> WeightColumn::ranked_kind(std::size_t doc_n) const {
    return answer_if_kind_has(
        kind_, std::optional<RankedKind>(),
        [&](const auto& column) -> decltype(column.ranked_kind(doc_n)) { return column.ranked_kind(doc_n); });
}

std::optional<RankedView> WeightColumn::ranked_view() const {
    return answer_if_kind_has(
        kind_, std::optional<RankedView>(),
        [](const auto& column) -> decltype(column.ranked_view()) { return column.ranked_view(); });
}

const double* WeightColumn::weights_by_document() const {
    // The cast makes R deduce as const double*; a bare nullptr would deduce std::nullptr_t, which
    // cannot carry the pointer back.
    return answer_if_kind_has(
        kind_, static_cast<const double*>(nullptr),
        [](const auto& column) -> decltype(column.weights_by_document()) { return column.weights_by_document(); });
}

const double* WeightColumn::weights_by_posting() const {
    return answer_if_kind_has(
        kind_, static_cast<const double*>(nullptr),
        [](const auto& column) -> decltype(column.weights_by_posting()) { return column.weights_by_posting(); });
}

std::size_t WeightColumn::length() const {
    return answer(kind_, std::size_t{0}, [](const auto& column) { return column.length(); });
}

void WeightColumn::expand(std::span<double> out) const {
    with_kind(kind_, [&](const auto& column) { expand_column(column, out); });
}

void WeightColumn::add_scaled(std::span<double> score, double idf) const {
    // The kind is resolved once, before the loops, rather than for each document as calls to
    // weight() would do.
    with_kind(kind_, [&](const auto& column) { add_column(column, score, idf); });
}

}  // namespace termsift

/*
 * Sorts documents by a key and rewrites each posting row as ascending ranks in that order.
 * rank_documents does the sorting; rank_by starts from its result, inverts the postings into a
 * document-to-rows table and deals out ranks from it, which leaves each row sorted. The rows are
 * then laid end to end with an end mark after each, and rows that list many documents get a bitmap
 * as well.
 */
#include "weights/rank_order.hpp"

#include "weights/weight_column.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace termsift {

RankOrder rank_documents(std::span<const double> key, bool ascending) {
    RankOrder order;
    const std::size_t doc_n = key.size();
    order.doc_of.resize(doc_n);
    std::iota(order.doc_of.begin(), order.doc_of.end(), std::uint32_t{0});
    // The sort starts from ascending document numbers and is stable, so equal keys keep that
    // order.
    std::stable_sort(order.doc_of.begin(), order.doc_of.end(), [&](std::uint32_t a, std::uint32_t b) {
        const double x = key[a];
        const double y = key[b];
        // NaN comes after every number and ties with another NaN. Plain comparisons would make NaN
        // tie with everything, which is not the consistent ordering the sort requires.
        if (std::isnan(x) || std::isnan(y)) return !std::isnan(x) && std::isnan(y);
        return ascending ? x < y : x > y;
    });
    order.key.resize(doc_n);
    for (std::size_t r = 0; r < doc_n; ++r) order.key[r] = key[order.doc_of[r]];
    return order;
}

RankOrder rank_by(std::span<const double> key, bool ascending, const Postings& postings) {
    RankOrder order = rank_documents(key, ascending);
    const std::size_t doc_n = key.size();
    // Rows in rank order without sorting each: the postings are turned document-major (which
    // rows hold each document), then each document's rows receive its rank, rank after rank.
    std::vector<std::size_t> first(doc_n + 1, 0);
    // Counts go one place up so that the running sum turns them into starts. Rows {0, 2} and {2}
    // over three documents give 0, 1, 0, 2, then 0, 1, 1, 3: document 2's rows are at [1, 3).
    for (const std::uint32_t d : postings.docs) ++first[d + 1];
    std::partial_sum(first.begin(), first.end(), first.begin());
    std::vector<std::uint32_t> rows_of(postings.docs.size());
    {
        // The write positions are a copy because first is still needed below as each document's
        // bounds.
        std::vector<std::size_t> fill(first.begin(), first.end() - 1);
        for (std::size_t r = 0; r < postings.rows(); ++r) {
            for (std::size_t p = postings.offsets[r]; p < postings.offsets[r + 1]; ++p) {
                rows_of[fill[postings.docs[p]]++] = static_cast<std::uint32_t>(r);
            }
        }
    }
    std::vector<std::uint32_t> ranks(postings.docs.size());
    std::vector<std::size_t> fill(postings.offsets.begin(), postings.offsets.end() - 1);
    // Ranks are handed out in rising order, so each row's slots fill in ascending rank without a
    // sort.
    for (std::size_t r = 0; r < doc_n; ++r) {
        const std::uint32_t d = order.doc_of[r];
        for (std::size_t p = first[d]; p < first[d + 1]; ++p) ranks[fill[rows_of[p]]++] = static_cast<std::uint32_t>(r);
    }
    rows_of = {};
    // Each row as its ranks and an end mark; rows of common terms also as bitmaps.
    order.ranks.reserve(ranks.size() + postings.rows());
    order.offsets.assign(postings.rows() + 1, 0);
    order.bitmap_of.assign(postings.rows(), RankCursor::none);
    order.words = (doc_n + 63) / 64;
    std::size_t bitmaps = 0;
    for (std::size_t row = 0; row < postings.rows(); ++row) {
        const std::size_t listed = postings.offsets[row + 1] - postings.offsets[row];
        // The division rounds down: 1000 documents need 7 listed, and below 128 documents the
        // threshold is 0, so the first test keeps empty rows out.
        if (listed > 0 && listed >= doc_n / rank_bitmap_share)
            order.bitmap_of[row] = static_cast<std::uint32_t>(bitmaps++);
    }
    order.bits.assign(bitmaps * order.words, 0);
    for (std::size_t row = 0; row < postings.rows(); ++row) {
        std::uint64_t* bits =
            order.bitmap_of[row] == RankCursor::none ? nullptr : order.bits.data() + order.bitmap_of[row] * order.words;
        for (std::size_t p = postings.offsets[row]; p < postings.offsets[row + 1]; ++p) {
            order.ranks.push_back(ranks[p]);
            // Rank 70 sets bit 6 of word 1.
            if (bits) bits[ranks[p] / 64] |= std::uint64_t{1} << (ranks[p] % 64);
        }
        // The offset stored next counts this mark, which is why a row's ranks end one before the
        // next row's start.
        order.ranks.push_back(RankCursor::none);
        order.offsets[row + 1] = order.ranks.size();
    }
    return order;
}

}  // namespace termsift

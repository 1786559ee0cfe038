#include "weights/rank_order.hpp"

#include "weights/weight_column.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace termsift {

void append_gap(std::vector<std::uint16_t>& codes, std::uint32_t gap) {
    if (gap < RankCursor::escape) {
        codes.push_back(static_cast<std::uint16_t>(gap));
    } else {
        codes.push_back(RankCursor::escape);
        codes.push_back(static_cast<std::uint16_t>(gap & 0xFFFF));
        codes.push_back(static_cast<std::uint16_t>(gap >> 16));
    }
}

RankOrder rank_documents(std::span<const double> key, bool ascending) {
    RankOrder order;
    const std::size_t doc_n = key.size();
    order.doc_of.resize(doc_n);
    std::iota(order.doc_of.begin(), order.doc_of.end(), std::uint32_t{0});
    std::stable_sort(order.doc_of.begin(), order.doc_of.end(), [&](std::uint32_t a, std::uint32_t b) {
        const double x = key[a];
        const double y = key[b];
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
    for (const std::uint32_t d : postings.docs) ++first[d + 1];
    std::partial_sum(first.begin(), first.end(), first.begin());
    std::vector<std::uint32_t> rows_of(postings.docs.size());
    {
        std::vector<std::size_t> fill(first.begin(), first.end() - 1);
        for (std::size_t r = 0; r < postings.rows(); ++r) {
            for (std::size_t p = postings.offsets[r]; p < postings.offsets[r + 1]; ++p) {
                rows_of[fill[postings.docs[p]]++] = static_cast<std::uint32_t>(r);
            }
        }
    }
    std::vector<std::uint32_t> ranks(postings.docs.size());
    std::vector<std::size_t> fill(postings.offsets.begin(), postings.offsets.end() - 1);
    for (std::size_t r = 0; r < doc_n; ++r) {
        const std::uint32_t d = order.doc_of[r];
        for (std::size_t p = first[d]; p < first[d + 1]; ++p) ranks[fill[rows_of[p]]++] = static_cast<std::uint32_t>(r);
    }
    rows_of = {};
    // Each row's gaps, the first from rank 0; a gap too wide for two bytes takes an escape and
    // four more. Counted first, so that the codes are allocated once, at their size.
    const auto each_gap = [&](auto code) {
        for (std::size_t row = 0; row < postings.rows(); ++row) {
            std::uint32_t previous = 0;
            for (std::size_t p = postings.offsets[row]; p < postings.offsets[row + 1]; ++p) {
                code(row, ranks[p] - previous);
                previous = ranks[p];
            }
        }
    };
    std::size_t codes = 0;
    each_gap([&](std::size_t, std::uint32_t gap) { codes += gap < RankCursor::escape ? 1 : 3; });
    order.gaps.reserve(codes);
    order.offsets.assign(postings.rows() + 1, 0);
    each_gap([&](std::size_t row, std::uint32_t gap) {
        append_gap(order.gaps, gap);
        order.offsets[row + 1] = order.gaps.size();
    });
    for (std::size_t row = 0; row < postings.rows(); ++row) {  // empty rows end where the last one did
        order.offsets[row + 1] = std::max(order.offsets[row + 1], order.offsets[row]);
    }
    return order;
}

}  // namespace termsift

#pragma once
// A column's largest listed weight in each block of documents where it lists any, and in each
// window of blocks: what a search in document order needs to pass over the windows and blocks in
// which no document can reach the best so far, without reading their postings.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace termsift {

// Blocks are runs of this many documents from document 0 on, windows runs of this many blocks.
inline constexpr std::size_t block_docs = 64;
inline constexpr std::size_t window_blocks = 64;
static_assert(window_blocks <= 64, "a window's blocks are a bit each in a 64-bit mask");

struct BlockTops {
    // Every block the column lists, in ascending order, is block k:
    std::vector<double> top;           // the largest listed weight in block k
    std::vector<std::uint32_t> start;  // top.size() + 1: block k's postings are [start[k], start[k + 1])
    // Every window the column lists, in ascending order, is window w:
    std::vector<std::uint32_t> window;         // its number, block / window_blocks
    std::vector<double> window_top;            // the largest listed weight in it
    std::vector<std::uint64_t> window_listed;  // its blocks the column lists, a bit each by block % window_blocks
    std::vector<std::uint32_t> window_start;   // window.size() + 1: window w's blocks are k in [window_start[w], ...)

    // From any column kind (listed() and listed_weight(j, doc)).
    template <class Column>
    static BlockTops of(const Column& column) {
        BlockTops tops;
        const std::span<const std::uint32_t> docs = column.listed();
        std::size_t last_block = SIZE_MAX;
        for (std::size_t j = 0; j < docs.size(); ++j) {
            const double w = column.listed_weight(j, docs[j]);
            const std::size_t b = docs[j] / block_docs;
            if (b != last_block) {
                last_block = b;
                const auto v = static_cast<std::uint32_t>(b / window_blocks);
                if (tops.window.empty() || tops.window.back() != v) {
                    tops.window.push_back(v);
                    tops.window_top.push_back(w);
                    tops.window_listed.push_back(0);
                    tops.window_start.push_back(static_cast<std::uint32_t>(tops.top.size()));
                }
                tops.window_listed.back() |= std::uint64_t{1} << (b % window_blocks);
                tops.top.push_back(w);
                tops.start.push_back(static_cast<std::uint32_t>(j));
            }
            tops.top.back() = std::max(tops.top.back(), w);
            tops.window_top.back() = std::max(tops.window_top.back(), w);
        }
        tops.start.push_back(static_cast<std::uint32_t>(docs.size()));
        tops.window_start.push_back(static_cast<std::uint32_t>(tops.top.size()));
        for (auto* v : {&tops.start, &tops.window, &tops.window_start}) v->shrink_to_fit();
        tops.top.shrink_to_fit();
        tops.window_top.shrink_to_fit();
        tops.window_listed.shrink_to_fit();
        return tops;
    }
};

}  // namespace termsift

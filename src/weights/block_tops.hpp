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

struct BlockTops {
    std::vector<std::uint32_t> block;         // ascending: doc / block_docs of every block the column lists
    std::vector<double> top;                  // aligned with block: the largest listed weight there
    std::vector<std::uint32_t> start;         // block.size() + 1: block k's postings are [start[k], start[k + 1])
    std::vector<std::uint32_t> window;        // ascending: block / window_blocks of every window listed
    std::vector<double> window_top;           // aligned with window: the largest listed weight there
    std::vector<std::uint32_t> window_start;  // window.size() + 1: window w's blocks are [window_start[w], ...)

    // From any column kind (listed() and listed_weight(j, doc)).
    template <class Column>
    static BlockTops of(const Column& column) {
        BlockTops tops;
        const std::span<const std::uint32_t> docs = column.listed();
        for (std::size_t j = 0; j < docs.size(); ++j) {
            const double w = column.listed_weight(j, docs[j]);
            const auto b = static_cast<std::uint32_t>(docs[j] / block_docs);
            if (tops.block.empty() || tops.block.back() != b) {
                const auto v = static_cast<std::uint32_t>(b / window_blocks);
                if (tops.window.empty() || tops.window.back() != v) {
                    tops.window.push_back(v);
                    tops.window_top.push_back(w);
                    tops.window_start.push_back(static_cast<std::uint32_t>(tops.block.size()));
                }
                tops.block.push_back(b);
                tops.top.push_back(w);
                tops.start.push_back(static_cast<std::uint32_t>(j));
            }
            tops.top.back() = std::max(tops.top.back(), w);
            tops.window_top.back() = std::max(tops.window_top.back(), w);
        }
        tops.start.push_back(static_cast<std::uint32_t>(docs.size()));
        tops.window_start.push_back(static_cast<std::uint32_t>(tops.block.size()));
        for (auto* v : {&tops.block, &tops.start, &tops.window, &tops.window_start}) v->shrink_to_fit();
        tops.top.shrink_to_fit();
        tops.window_top.shrink_to_fit();
        return tops;
    }
};

}  // namespace termsift

#pragma once
// A column's largest listed weight in each block of documents where it lists any: what a search
// in document order needs to pass over blocks in which no document can reach the best so far.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace termsift {

// Blocks are runs of this many documents from document 0 on.
inline constexpr std::size_t block_docs = 64;

struct BlockTops {
    std::vector<std::uint32_t> block;  // ascending: doc / block_docs of every block the column lists
    std::vector<double> top;           // aligned with block: the largest listed weight there

    // From any column kind (listed() and listed_weight(j, doc)).
    template <class Column>
    static BlockTops of(const Column& column) {
        BlockTops tops;
        const std::span<const std::uint32_t> docs = column.listed();
        for (std::size_t j = 0; j < docs.size(); ++j) {
            const auto b = static_cast<std::uint32_t>(docs[j] / block_docs);
            const double w = column.listed_weight(j, docs[j]);
            if (tops.block.empty() || tops.block.back() != b) {
                tops.block.push_back(b);
                tops.top.push_back(w);
            } else {
                tops.top.back() = std::max(tops.top.back(), w);
            }
        }
        tops.block.shrink_to_fit();
        tops.top.shrink_to_fit();
        return tops;
    }
};

}  // namespace termsift

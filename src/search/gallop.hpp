#pragma once
// Finding a document in an ascending list from a cursor that mostly moves forward by small steps.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace termsift {

// The first position at or after `from` in `docs` whose document is >= doc (galloping, since
// cursors move forward by small steps mostly).
inline std::size_t seek(std::span<const std::uint32_t> docs, std::size_t from, std::uint32_t doc) {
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

}  // namespace termsift

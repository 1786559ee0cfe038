#pragma once
// The working space of the pruned searches, one per thread.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace termsift {

// Working space of one thread, reused from query to query. On cache lines of its own: the
// vectors' ends change as a search keeps documents, and threads' spaces sit side by side.
struct alignas(64) PrunedScratch {
    std::vector<std::size_t> order;
    std::vector<double> parameter;
    std::vector<double> bound;
    std::vector<double> prefix_bound;
    std::vector<double> absent_suffix;
    std::vector<double> reach;
    std::vector<std::uint64_t> seen;
    std::vector<std::uint64_t> contains;
    std::vector<std::uint32_t> position;
    std::vector<double> seed_scores;
    std::vector<std::uint8_t> subsets;
    std::vector<std::pair<double, std::uint32_t>> kept;

    // Readies reach, contains and seen for windows of `window` positions. Every search leaves
    // them zero wherever it used them, so they need clearing only where they grow.
    void prepare_window(std::size_t window) {
        if (reach.size() >= window) return;
        reach.resize(window);
        contains.resize(window);
        seen.resize(window / 64);
    }
};

}  // namespace termsift

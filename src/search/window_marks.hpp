#pragma once
// One bit per position of a search window, for the positions that postings reached: visited in
// ascending order, and cleared on the way.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace termsift {

// Marks position `at` of a window as holding postings.
inline void mark(std::vector<std::uint64_t>& seen, std::size_t at) { seen[at / 64] |= std::uint64_t{1} << (at % 64); }

// Calls visit(at) for every marked position, ascending, and clears the marks.
template <class Visit>
void drain_marked(std::span<std::uint64_t> seen, Visit visit) {
    for (std::size_t word = 0; word < seen.size(); ++word) {
        for (std::uint64_t pending = seen[word]; pending; pending &= pending - 1) {
            visit(word * 64 + static_cast<std::size_t>(std::countr_zero(pending)));
        }
        seen[word] = 0;
    }
}

}  // namespace termsift

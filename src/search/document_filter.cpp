/*
 * Turns either form of filter into document numbers, checking an index list entry by entry, so
 * that the first bad one throws and no partial list is returned.
 */
#include "search/document_filter.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace termsift {

std::vector<std::uint32_t> DocumentFilter::allowed(std::size_t doc_n, bool ascending) const {
    std::vector<std::uint32_t> out;
    if (form == Form::mask) {
        if (mask.size() != doc_n) {
            throw std::invalid_argument("allow: a mask must hold one flag per document (" + std::to_string(doc_n) +
                                        "), this one holds " + std::to_string(mask.size()));
        }
        for (std::size_t d = 0; d < doc_n; ++d) {
            if (mask[d]) out.push_back(static_cast<std::uint32_t>(d));
        }
        // `ascending` needs no look here: the scan already yields ascending numbers, {0, 1, 1}
        // giving 1, 2.
        return out;
    }
    std::vector<char> seen(doc_n, 0);
    out.reserve(indices.size());
    for (const std::int64_t i : indices) {
        // Must come before `seen[i]`, which checks no bounds: for 5 documents, 4 passes while 5
        // and -1 throw.
        if (i < 0 || static_cast<std::uint64_t>(i) >= doc_n) {
            throw std::out_of_range("allow: index " + std::to_string(i) + " is out of range for " +
                                    std::to_string(doc_n) + " documents" +
                                    (i < 0 ? " (negative indices do not count from the end)" : ""));
        }
        if (seen[i]) throw std::invalid_argument("allow: index " + std::to_string(i) + " is given twice");
        seen[i] = 1;
        out.push_back(static_cast<std::uint32_t>(i));
    }
    // Repeats have thrown by now, so the sorted list is strictly ascending.
    if (ascending) std::sort(out.begin(), out.end());
    return out;
}

}  // namespace termsift

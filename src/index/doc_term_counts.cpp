/*
 * Edits the flat count layout, keeping offsets and entries in step, and counts one document's
 * tokens at a time through a lookup table that is reused between documents.
 */
#include "index/doc_term_counts.hpp"

#include <stdexcept>
#include <string>

namespace termsift {

void DocTermCounts::append(std::span<const TermCount> counts) {
    entries_.edit(
        [&](std::vector<TermCount>& entries) { entries.insert(entries.end(), counts.begin(), counts.end()); });
    // Must follow the insertion, because the new offset is the entry total after it.
    offsets_.edit([&](std::vector<std::size_t>& offsets) { offsets.push_back(entries_.size()); });
}

void DocTermCounts::truncate(std::size_t docs) {
    if (docs >= size()) return;
    // With offsets {0, 2, 5, 6}, keeping 2 documents leaves {0, 2, 5} and 5 entries.
    const std::size_t entries = offsets_[docs];
    offsets_.edit([&](std::vector<std::size_t>& offsets) { offsets.resize(docs + 1); });
    entries_.edit([&](std::vector<TermCount>& all) { all.resize(entries); });
}

void DocTermCounts::renumber(std::span<const TermId> new_id) {
    entries_.edit([&](std::vector<TermCount>& entries) {
        // `new_id` must cover every id in use and map a document's terms to different ids, or they
        // would stop being distinct.
        for (TermCount& c : entries) c.term = new_id[c.term];
    });
}

std::uint32_t document_length(std::uint64_t tokens, std::size_t doc) {
    if (tokens > UINT32_MAX) {
        throw std::length_error("document " + std::to_string(doc) + " holds " + std::to_string(tokens) +
                                " tokens, more than a length holds (4294967295)");
    }
    return static_cast<std::uint32_t>(tokens);
}

void DocumentCounter::reset() {
    // Clears only the slots the last document used, so the cost follows its size, not the
    // vocabulary's. It needs counts_ intact, hence the order.
    for (const TermCount& c : counts_) slot_[c.term] = 0;
    counts_.clear();
}

void DocumentCounter::add(TermId term, std::uint32_t n) {
    // Adds half the old size as slack so that rising ids do not resize each time: term 100 with 40
    // slots gives 121.
    if (term >= slot_.size()) slot_.resize(static_cast<std::size_t>(term) + 1 + slot_.size() / 2, 0);
    std::uint32_t& slot = slot_[term];
    // For ids 7, 3, 7 the slots become 1 and 2, and the counts {7, 2} and {3, 1}.
    if (slot == 0) {
        counts_.push_back({term, 0});
        slot = static_cast<std::uint32_t>(counts_.size());
    }
    counts_[slot - 1].count += n;
}

void DocumentCounter::count(std::span<const TermCount> counts) {
    reset();
    for (const TermCount& c : counts) {
        if (c.count != 0) add(c.term, c.count);  // a count of 0 is no token of the term
    }
}

void DocumentCounter::count(std::span<const TermId> ids) {
    reset();
    for (const TermId id : ids) add(id, 1);
}

}  // namespace termsift

/*
 * Gives each distinct term a dense id through an open-addressing table whose slots pair the id
 * with the upper hash bits. Lookup and insertion share one probe, and insertion grows the table
 * beforehand, so half the slots stay free and a probe always ends.
 */
#include "index/vocabulary.hpp"

#include <functional>

namespace termsift {

namespace {
std::size_t hash_term(std::string_view term) { return std::hash<std::string_view>{}(term); }
std::uint64_t tag_of(std::size_t hash) { return static_cast<std::uint64_t>(hash) & 0xffffffff00000000u; }
std::uint64_t slot_value(TermId id, std::size_t hash) { return tag_of(hash) | id; }
TermId id_in(std::uint64_t slot) { return static_cast<TermId>(slot); }
}  // namespace

// Returns the slot that holds `term`, or the free one where it belongs. The table must be
// non-empty and a power of two in size, since the mask stands in for a modulo.
std::size_t Vocabulary::slot_of(std::string_view term, std::size_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    const std::uint64_t tag = tag_of(hash);
    for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
        const std::uint64_t slot = slots_[s];
        if (slot == free_slot || (tag_of(slot) == tag && this->term(id_in(slot)) == term)) return s;
    }
}

TermId Vocabulary::find(std::string_view term) const {
    if (slots_.empty()) return no_term;
    // A free slot's low half is no_term, so an absent term needs no branch.
    return id_in(slots_[slot_of(term, hash_term(term))]);
}

TermId Vocabulary::intern(std::string_view term, const Interruption& interruption) {
    // Growing moves slots, so it must precede slot_of. With 64 slots, a call made while 32 terms
    // are held doubles the table.
    if (2 * (size() + 1) > slots_.size()) grow(interruption);
    const std::size_t hash = hash_term(term);
    const std::size_t s = slot_of(term, hash);
    if (slots_[s] != free_slot) return id_in(slots_[s]);
    const auto id = static_cast<TermId>(size());
    bytes_.insert(bytes_.end(), term.begin(), term.end());
    offsets_.push_back(bytes_.size());
    hashes_.push_back(hash);
    slots_[s] = slot_value(id, hash);
    return id;
}

void Vocabulary::reserve(std::size_t terms, std::size_t bytes, const Interruption& interruption) {
    bytes_.reserve(bytes);
    offsets_.reserve(terms + 1);
    hashes_.reserve(terms);
    while (2 * terms > slots_.size()) grow(interruption);
}

Vocabulary Vocabulary::keep(const std::vector<bool>& used, std::vector<TermId>& new_id) const {
    Vocabulary out;
    new_id.assign(size(), no_term);
    for (TermId id = 0; id < size(); ++id) {
        if (used[id]) new_id[id] = out.intern(term(id));
    }
    return out;
}

void Vocabulary::grow(const Interruption& interruption) {
    std::vector<std::uint64_t> slots(slots_.empty() ? 64 : 2 * slots_.size(), free_slot);
    const std::size_t mask = slots.size() - 1;
    for (TermId id = 0; id < size(); ++id) {
        interruption.check_every(id, 1 << 16);
        std::size_t s = hashes_[id] & mask;
        while (slots[s] != free_slot) s = (s + 1) & mask;
        slots[s] = slot_value(id, hashes_[id]);
    }
    // Swapped in once complete, so an interruption in the loop leaves the old table usable.
    slots_.swap(slots);
}

}  // namespace termsift

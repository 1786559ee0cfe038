#pragma once
// Interned term strings: every distinct token an object has seen gets a small integer id,
// so the index stores ids instead of strings. Ids are stable for the object's lifetime.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "index/interruption.hpp"

namespace termsift {

using TermId = std::uint32_t;
inline constexpr TermId no_term = UINT32_MAX;

class Vocabulary {
public:
    TermId find(std::string_view term) const;
    // The id of `term`, added when new. Growing a large vocabulary takes a while, so it polls
    // `interruption`; an interrupted intern leaves the vocabulary as it was.
    TermId intern(std::string_view term, const Interruption& interruption = {});
    // Room for `terms` terms of `bytes` bytes in all, so that interning them grows nothing.
    void reserve(std::size_t terms, std::size_t bytes, const Interruption& interruption = {});
    std::string_view term(TermId id) const {
        return {bytes_.data() + offsets_[id], static_cast<std::size_t>(offsets_[id + 1] - offsets_[id])};
    }
    std::size_t size() const { return hashes_.size(); }
    // The terms back to back, and where each starts (one entry more than there are terms).
    std::span<const char> bytes() const { return bytes_; }
    std::span<const std::uint64_t> offsets() const { return offsets_; }
    // A vocabulary of the terms whose `used` entry is true, in the same order; `new_id` maps each
    // old id to its new one (no_term for a dropped term).
    Vocabulary keep(const std::vector<bool>& used, std::vector<TermId>& new_id) const;

private:
    // A slot holds a term id in its low half and the high half of the term's hash in its high
    // half, so most probes are decided without touching the term's bytes.
    static constexpr std::uint64_t free_slot = no_term;
    std::size_t slot_of(std::string_view term, std::size_t hash) const;
    void grow(const Interruption& interruption);

    std::vector<char> bytes_;                // the terms back to back
    std::vector<std::uint64_t> offsets_{0};  // term id -> start in bytes_, one extra at the end
    std::vector<std::size_t> hashes_;        // term id -> hash, so growing never rehashes strings
    std::vector<std::uint64_t> slots_;       // open addressing with linear probing
};

}  // namespace termsift

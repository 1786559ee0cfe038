#pragma once
// Interned term strings: every distinct token an object has seen gets a small integer id,
// so the index stores ids instead of strings. Ids are stable for the object's lifetime.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace termsift {

using TermId = std::uint32_t;
inline constexpr TermId no_term = UINT32_MAX;

class Vocabulary {
public:
    TermId find(std::string_view term) const;
    TermId intern(std::string_view term);
    std::string_view term(TermId id) const {
        return {bytes_.data() + offsets_[id], static_cast<std::size_t>(offsets_[id + 1] - offsets_[id])};
    }
    std::size_t size() const { return hashes_.size(); }

private:
    // A slot holds a term id in its low half and the high half of the term's hash in its high
    // half, so most probes are decided without touching the term's bytes.
    static constexpr std::uint64_t free_slot = no_term;
    std::size_t slot_of(std::string_view term, std::size_t hash) const;
    void grow();

    std::vector<char> bytes_;                  // the terms back to back
    std::vector<std::uint64_t> offsets_{0};    // term id -> start in bytes_, one extra at the end
    std::vector<std::size_t> hashes_;          // term id -> hash, so growing never rehashes strings
    std::vector<std::uint64_t> slots_;         // open addressing with linear probing
};

}  // namespace termsift

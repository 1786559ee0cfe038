#include "index/vocabulary.hpp"

#include <functional>

namespace termsift {

namespace {
std::size_t hash_term(std::string_view term) { return std::hash<std::string_view>{}(term); }
}  // namespace

std::size_t Vocabulary::slot_of(std::string_view term, std::size_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
        const TermId id = slots_[s];
        if (id == no_term || (hashes_[id] == hash && this->term(id) == term)) return s;
    }
}

TermId Vocabulary::find(std::string_view term) const {
    if (slots_.empty()) return no_term;
    return slots_[slot_of(term, hash_term(term))];
}

TermId Vocabulary::intern(std::string_view term) {
    if (2 * (size() + 1) > slots_.size()) grow();
    const std::size_t hash = hash_term(term);
    const std::size_t s = slot_of(term, hash);
    if (slots_[s] != no_term) return slots_[s];
    const auto id = static_cast<TermId>(size());
    bytes_.insert(bytes_.end(), term.begin(), term.end());
    offsets_.push_back(bytes_.size());
    hashes_.push_back(hash);
    slots_[s] = id;
    return id;
}

void Vocabulary::grow() {
    std::vector<TermId> slots(slots_.empty() ? 64 : 2 * slots_.size(), no_term);
    const std::size_t mask = slots.size() - 1;
    for (TermId id = 0; id < size(); ++id) {
        std::size_t s = hashes_[id] & mask;
        while (slots[s] != no_term) s = (s + 1) & mask;
        slots[s] = id;
    }
    slots_.swap(slots);
}

}  // namespace termsift

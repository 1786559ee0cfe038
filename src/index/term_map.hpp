#pragma once
// A map from term id to a value that remembers insertion order, the index's form of a
// hash map keyed by term: O(1) lookup by id, iteration in the order terms were added.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "index/vocabulary.hpp"

namespace termsift {

template <class T>
class TermMap {
public:
    std::size_t size() const { return keys_.size(); }
    TermId key_at(std::size_t pos) const { return keys_[pos]; }
    const T& value_at(std::size_t pos) const { return values_[pos]; }
    std::span<const TermId> keys() const { return keys_; }
    std::span<const T> values() const { return values_; }

    const T* find(TermId id) const {
        const std::uint32_t p = id < position_.size() ? position_[id] : 0;
        return p ? &values_[p - 1] : nullptr;
    }
    T* find(TermId id) { return const_cast<T*>(std::as_const(*this).find(id)); }

    // The value of `id`, added with `initial` when absent.
    T& get_or_insert(TermId id, const T& initial) {
        if (T* found = find(id)) return *found;
        return insert_new(id, initial);
    }
    void assign(TermId id, T value) {
        if (T* found = find(id)) {
            *found = std::move(value);
        } else {
            insert_new(id, std::move(value));
        }
    }
    // Adds the entry unless `id` is present already (the first of duplicate keys wins).
    bool try_insert(TermId id, const T& value) {
        if (find(id)) return false;
        get_or_insert(id, value);
        return true;
    }
    // Drops the entries added after the first `n`.
    void truncate(std::size_t n) {
        for (std::size_t p = n; p < keys_.size(); ++p) position_[keys_[p]] = 0;
        keys_.resize(n);
        values_.resize(n);
    }
    // The same entries, in the same order, under the ids `new_id[old id]`.
    TermMap renumbered(std::span<const TermId> new_id) const {
        TermMap out;
        out.reserve(size());
        for (std::size_t p = 0; p < size(); ++p) out.get_or_insert(new_id[keys_[p]], values_[p]);
        return out;
    }
    void reserve(std::size_t n) {
        keys_.reserve(n);
        values_.reserve(n);
    }

private:
    template <class V>
    T& insert_new(TermId id, V&& value) {
        if (id >= position_.size()) position_.resize(static_cast<std::size_t>(id) + 1, 0);
        values_.push_back(std::forward<V>(value));
        try {
            keys_.push_back(id);
        } catch (...) {
            values_.pop_back();
            throw;
        }
        position_[id] = static_cast<std::uint32_t>(keys_.size());
        return values_.back();
    }

    std::vector<TermId> keys_;
    std::vector<T> values_;
    std::vector<std::uint32_t> position_;  // term id -> position + 1; 0 when absent
};

}  // namespace termsift

#pragma once
// Per-document term counts of a whole corpus in one flat layout: document i's distinct
// terms with their occurrence counts, in order of first occurrence.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "index/array.hpp"
#include "index/vocabulary.hpp"

namespace termsift {

struct TermCount {
    TermId term;
    std::uint32_t count;
};

class DocTermCounts {
public:
    DocTermCounts() = default;
    // From the flat layout itself: `offsets` (one more than there are documents) from 0, never
    // falling, ending at entries.size(); each document's terms distinct. The caller checks.
    DocTermCounts(Array<std::size_t> offsets, Array<TermCount> entries)
        : offsets_(std::move(offsets)), entries_(std::move(entries)) {}

    std::size_t size() const { return offsets_.size() - 1; }
    std::span<const TermCount> doc(std::size_t i) const {
        return {entries_.data() + offsets_[i], entries_.data() + offsets_[i + 1]};
    }
    // Appends a document; its terms must be distinct.
    void append(std::span<const TermCount> counts);
    std::span<const TermCount> entries() const { return entries_; }
    // Where each document's entries start, one more than there are documents.
    std::span<const std::size_t> offsets() const { return offsets_; }
    // Keeps the first `docs` documents.
    void truncate(std::size_t docs);
    // Gives every entry the id `new_id[old id]`.
    void renumber(std::span<const TermId> new_id);

private:
    Array<std::size_t> offsets_{std::vector<std::size_t>{0}};
    Array<TermCount> entries_;
};

// A document's length from the number of its tokens: std::length_error past what 32 bits hold.
std::uint32_t document_length(std::uint64_t tokens, std::size_t doc);

// Counts the tokens of one document at a time, by term id, in order of first occurrence.
class DocumentCounter {
public:
    // Replaces counts() with the counts of `ids`, the term ids of one document's tokens.
    void count(std::span<const TermId> ids);
    // The same from counts of term ids (a term may come more than once, with a count of 0 too):
    // what count() gives for the tokens they stand for. Their sum must fit 32 bits.
    void count(std::span<const TermCount> counts);
    std::span<const TermCount> counts() const { return counts_; }

private:
    void reset();
    void add(TermId term, std::uint32_t n);

    std::vector<TermCount> counts_;
    std::vector<std::uint32_t> slot_;  // term id -> position in counts_ + 1, reset after each document
};

}  // namespace termsift

#pragma once
// The documents an index holds, as token lists made again from their term counts: each
// document's distinct terms in order of first occurrence, each repeated as often as it occurs.
// Indexing them gives back the same lengths, counts, document frequencies and term ids in the
// same order, so a rebuild over them, with documents added or left out, is the rebuild over the
// corpus the index was built from. Indexing takes their counts as they are (counted_terms): a
// rebuild costs what the counts take, however many occurrences they claim.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "index/doc_term_counts.hpp"
#include "index/document_source.hpp"
#include "index/vocabulary.hpp"

namespace termsift {

class IndexedDocuments final : public DocumentSource {
public:
    // Every document of `counts`, or only those listed in `kept` (ascending); views `terms` and
    // `counts`, which must outlive it.
    IndexedDocuments(const Vocabulary& terms, const DocTermCounts& counts,
                     std::optional<std::vector<std::uint32_t>> kept = std::nullopt)
        : terms_(terms), counts_(counts), kept_(std::move(kept)) {}

    std::size_t size() const override { return kept_ ? kept_->size() : counts_.size(); }
    void tokens(std::size_t i, std::vector<std::string_view>& out) const override {
        out.clear();
        for (const TermCount& entry : counts_.doc(kept_ ? (*kept_)[i] : i)) {
            out.insert(out.end(), entry.count, terms_.term(entry.term));
        }
    }
    bool counted_terms(std::size_t i, std::vector<CountedTerm>& out) const override {
        out.clear();
        for (const TermCount& entry : counts_.doc(kept_ ? (*kept_)[i] : i)) {
            out.push_back({terms_.term(entry.term), entry.count});
        }
        return true;
    }

private:
    const Vocabulary& terms_;
    const DocTermCounts& counts_;
    std::optional<std::vector<std::uint32_t>> kept_;
};

// The documents of `first`, then those of `second`.
class JoinedDocuments final : public DocumentSource {
public:
    JoinedDocuments(const DocumentSource& first, const DocumentSource& second) : first_(first), second_(second) {}
    std::size_t size() const override { return first_.size() + second_.size(); }
    void tokens(std::size_t i, std::vector<std::string_view>& out) const override {
        if (i < first_.size()) {
            first_.tokens(i, out);
        } else {
            second_.tokens(i - first_.size(), out);
        }
    }
    bool counted_terms(std::size_t i, std::vector<CountedTerm>& out) const override {
        return i < first_.size() ? first_.counted_terms(i, out) : second_.counted_terms(i - first_.size(), out);
    }

private:
    const DocumentSource& first_;
    const DocumentSource& second_;
};

}  // namespace termsift

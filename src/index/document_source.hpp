#pragma once
// Read-only views of tokenized documents, so that a corpus can be
// indexed straight from the caller's own containers without copying every token first.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace termsift {

// A term of a document with the number of times it occurs there.
struct CountedTerm {
    std::string_view term;
    std::uint32_t count;
};

// A sequence of tokenized documents (a corpus) or of tokenized queries (a batch).
class DocumentSource {
public:
    virtual ~DocumentSource() = default;
    virtual std::size_t size() const = 0;
    // Replaces `out` with views of the tokens of document `i`; they stay valid until the next call.
    virtual void tokens(std::size_t i, std::vector<std::string_view>& out) const = 0;
    // Where the source holds document `i` as term counts (an index's own documents): replaces
    // `out` with them, in order of first occurrence, valid until the next call, and returns true.
    // Indexing then takes the counts as they are instead of every token they stand for.
    virtual bool counted_terms(std::size_t /*i*/, std::vector<CountedTerm>& /*out*/) const { return false; }
};

// An adapter over a plain C++ corpus, for native callers.
class CorpusRef final : public DocumentSource {
public:
    explicit CorpusRef(const std::vector<std::vector<std::string>>& docs) : docs_(docs) {}
    std::size_t size() const override { return docs_.size(); }
    void tokens(std::size_t i, std::vector<std::string_view>& out) const override {
        out.assign(docs_[i].begin(), docs_[i].end());
    }

private:
    const std::vector<std::vector<std::string>>& docs_;
};

}  // namespace termsift

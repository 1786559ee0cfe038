// Adding documents to an index and removing them by editing its tables instead of indexing every
// document again; a presence model's postings are edited too.

#include <variant>
#include <vector>

#include "index/document_edits.hpp"
#include "index/postings_edits.hpp"
#include "model/Base.hpp"

namespace termsift {

void Base::grow_index(const DocumentSource& corpus, IdfFormula idf, const Weigh& weigh) {
    const std::size_t held = doc_n();
    // The vocabulary, lengths and term counts grow in place, so that a series of small additions
    // costs what they add, not a copy of the index each; a failure takes them back. A term
    // interned meanwhile stays unused until a sweep.
    Index next;
    next.vocabulary = std::move(vocabulary_);
    next.dl = std::move(dl_);
    next.freq = std::move(freq_);
    next.df = df_;
    try {
        append_documents({next.dl, next.freq, next.df}, corpus, next.vocabulary, interruption_, progress_);
        next.doc_n = next.dl.size();
        next.avgdl = average_length(next.dl);
        weigh_index(next, idf, weigh);
    } catch (...) {
        vocabulary_ = std::move(next.vocabulary);
        next.dl.resize(held);
        dl_ = std::move(next.dl);
        next.freq.truncate(held);
        freq_ = std::move(next.freq);
        throw;
    }
    install_edited(std::move(next));
}

void Base::shrink_index(std::span<const std::uint32_t> kept, IdfFormula idf, const Weigh& weigh,
                        const std::function<void()>& install_own) {
    Index next;
    next.vocabulary = vocabulary_;
    keep_documents(dl_, freq_, kept, {next.dl, next.freq, next.df}, interruption_);
    next.doc_n = next.dl.size();
    next.avgdl = average_length(next.dl);
    const std::size_t terms = next.df.size();
    weigh_index(next, idf, weigh);
    install_edited(std::move(next));
    if (install_own) install_own();
    // Terms no document holds any more stay interned until a sweep finds them unused.
    terms_at_sweep_ = terms;
    sweep_vocabulary();
}

void Base::install_edited(Index&& index) {
    // The vocabulary only grew (or is the same), so the model's own term tables keep their ids.
    drop_own_corpus_tables();
    replace_index(std::move(index));
    documents_indexed_ = true;
}

const Postings* Base::presence_build_postings() const {
    if (!documents_indexed_ || tf_.size() != df_.size() || tf_.size() == 0) return nullptr;
    const auto* first = std::get_if<PresenceColumn>(&tf_.value_at(0).kind());
    if (!first || first->weights->all_postings().rows() != df_.size() || first->weights->doc_count() != doc_n()) {
        return nullptr;
    }
    for (std::size_t p = 0; p < tf_.size(); ++p) {
        const auto* column = std::get_if<PresenceColumn>(&tf_.value_at(p).kind());
        if (tf_.key_at(p) != df_.key_at(p) || !column || column->weights != first->weights || column->row != p) {
            return nullptr;
        }
    }
    return &first->weights->all_postings();
}

void Base::grow_presence_model(const Postings& postings, const DocumentSource& corpus, IdfFormula idf,
                               const PresenceFormula& formula) {
    const std::size_t held = doc_n();
    grow_index(corpus, idf, [&](const IndexView& index, TermMap<WeightColumn> tf) {
        Postings grown = appended_postings(postings, index.df, index.freq, held, interruption_);
        return with_presence_columns(std::move(tf), index, formula, std::move(grown), interruption_);
    });
}

void Base::shrink_presence_model(const Postings& postings, std::span<const std::uint32_t> kept, IdfFormula idf,
                                 const PresenceFormula& formula) {
    std::vector<std::uint32_t> renumbered(doc_n(), no_document);
    for (std::size_t i = 0; i < kept.size(); ++i) renumbered[kept[i]] = static_cast<std::uint32_t>(i);
    shrink_index(kept, idf, [&](const IndexView& index, TermMap<WeightColumn> tf) {
        Postings shrunk = renumbered_postings(postings, df_, index.df, renumbered, interruption_);
        return with_presence_columns(std::move(tf), index, formula, std::move(shrunk), interruption_);
    });
}

}  // namespace termsift

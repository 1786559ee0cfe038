// Base's state in index files: the vocabulary, the statistics, the tables and the weight columns
// as they live in memory, and the formulas the columns may hold.

#include "index/archived_index.hpp"
#include "model/BM11.hpp"
#include "model/BM15.hpp"
#include "model/BM25.hpp"
#include "model/BM25F.hpp"
#include "model/BM25L.hpp"
#include "model/BM25Plus.hpp"
#include "model/Base.hpp"
#include "model/TfIdf.hpp"
#include "weights/archived_columns.hpp"

namespace termsift {

namespace {

// Every formula a weight column of any model holds; a file names each by its place here, so an
// entry never moves and new ones go at the end.
const KnownFormulas& known_formulas() {
    static const KnownFormulas formulas{
        {BM25Row::saturate},
        {BM25F::contribution},
        {BM25F::saturate},
        {BM25Row::name, BM25LRow::name, BM25PlusRow::name, BM11Row::name, BM15Row::name, TfIdfRow::name}};
    return formulas;
}

}  // namespace

void Base::write_own_state(ArchiveWriter&) const {}
std::function<void()> Base::read_own_state(ArchiveReader&, std::size_t) { return {}; }

void Base::write_index(ArchiveWriter& out) const {
    require_all_checked();
    write_vocabulary(out, vocabulary_);
    out.word(doc_n());
    out.real(avgdl_);
    out.array(Area::documents, std::span<const std::uint32_t>(dl_));
    write_counts(out, freq_);
    write_term_values(out, df_);
    write_term_values(out, idf_);
    write_columns(out, tf_, known_formulas());
    out.word(static_cast<std::uint64_t>(tf_mode_));
    write_own_state(out);
}

void Base::read_index(ArchiveReader& in) {
    Index index;
    index.vocabulary = read_vocabulary(in, interruption_);
    const std::size_t terms = index.vocabulary.size();
    index.doc_n = in.word();
    index.avgdl = in.real();
    index.dl = copied(in.array<std::uint32_t>(Area::documents));
    index.freq = read_counts(in, terms, interruption_);
    index.df = read_term_values(in, terms);
    index.idf = read_term_values(in, terms);
    index.tf = read_columns(in, terms, known_formulas(), {class_name(), own_formulas()}, interruption_);
    // Files of version 1 predate counted term frequency: every one of them is presence.
    const auto mode = in.version() >= 2 ? static_cast<TermFrequency>(in.word_up_to(1, "the term frequency mode"))
                                        : TermFrequency::presence;
    const std::function<void()> install_own = read_own_state(in, terms);
    in.finish();
    index.unchecked = in.deferred();
    interruption_.check();
    replace_index(std::move(index));
    tf_mode_ = mode;
    if (install_own) install_own();
}

}  // namespace termsift

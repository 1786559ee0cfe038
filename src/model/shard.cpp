// A model as a shard of a larger corpus: the statistics its documents add to the corpus', and
// its weights made with the whole corpus' statistics.

#include <stdexcept>
#include <string>

#include "model/Base.hpp"

namespace termsift {

// Both tables are checked against out.doc_n, so the caller sets doc_n before calling. The checks
// come before the adding, and `where` goes in front of the table names they report.
void Base::add_field(CorpusStatistics& out, std::span<const std::uint32_t> dl, const DocTermCounts& freq,
                     const std::string& where) {
    require_entries(dl.size(), out.doc_n, where + "dl");
    require_entries(freq.size(), out.doc_n, where + "freq");
    add_field_statistics(out, dl, freq);
}

// Both counts are compared because callers go on to index the fields: weigh_as_shard takes df[0]
// and avgdl(0) straight after this. Statistics of two fields given to a one-field shard are
// refused with "describe 2 field(s) and the shard holds 1".
void Base::require_fields_of(const CorpusStatistics& whole, std::size_t fields) {
    if (whole.fields() != fields || whole.df.size() != fields) {
        throw std::invalid_argument("the corpus statistics describe " + std::to_string(whole.fields()) +
                                    " field(s) and the shard holds " + std::to_string(fields));
    }
}

CorpusStatistics Base::shard_statistics() const {
    require_all_checked();
    CorpusStatistics out;
    out.doc_n = doc_n();
    add_field(out, dl_, freq_);
    return out;
}

// Weighs the shard's own documents with the whole corpus' df and average length. The model's df_,
// idf_, tf_ and avgdl_ stay as they were until install_shard.
void Base::weigh_as_shard(const CorpusStatistics& whole, IdfFormula idf, const Weigh& weigh, Lengths lengths,
                          const ShardTables& own) {
    require_all_checked();
    require_fields_of(whole, 1);
    require_entries(freq_.size(), doc_n(), "freq");
    if (lengths == Lengths::read) require_entries(dl_.size(), doc_n(), "dl");
    // A formula that reads no lengths gets an empty span, so its dl_ need not match the documents.
    const std::span<const std::uint32_t> dl =
        lengths == Lengths::read ? std::span(dl_) : std::span<const std::uint32_t>();
    const double avgdl = whole.avgdl(0);
    const TermMap<double>& df = whole.df[0];
    const TermMap<WeightColumn> tf = weigh(IndexView{df, freq_, dl, avgdl, doc_n()}, {});
    // The IDF counts the corpus' documents, while the weights above run over the shard's: for 100
    // documents out of 1000, the view gets 100 and this gets 1000.
    const TermMap<double> next_idf = idf_of({}, df, whole.doc_n, idf);
    install_shard(df, next_idf, tf, avgdl, own);
}

TermMap<WeightColumn> Base::weighing_columns(const TermMap<WeightColumn>& tf) {
    TermMap<WeightColumn> out;
    for (std::size_t p = 0; p < tf.size(); ++p) {
        const WeightColumn& column = tf.value_at(p);
        // A column goes only if it lists no document and gives the others nothing either. One with
        // no listed documents but a nonzero weight for the rest, such as a floor, stays.
        if (column.listed().empty() && !column.others_dense() && column.others_nonzero().empty()) continue;
        out.get_or_insert(tf.key_at(p), column);
    }
    return out;
}

TermMap<double> Base::entries_with_columns(const TermMap<double>& map, const TermMap<WeightColumn>& tf) {
    TermMap<double> out;
    for (std::size_t p = 0; p < map.size(); ++p) {
        if (tf.find(map.key_at(p))) out.get_or_insert(map.key_at(p), map.value_at(p));
    }
    return out;
}

// Everything to be installed is made first, and the members are replaced after the last
// interruption check. `own` sees the kept columns before they are moved away and returns the step
// that installs the caller's tables.
void Base::install_shard(const TermMap<double>& df, const TermMap<double>& idf, const TermMap<WeightColumn>& tf,
                         double avgdl, const ShardTables& own) {
    TermMap<WeightColumn> kept = weighing_columns(tf);
    TermMap<double> kept_df = entries_with_columns(df, kept);
    TermMap<double> kept_idf = entries_with_columns(idf, kept);
    const std::function<void()> install_own = own ? own(kept) : std::function<void()>();
    interruption_.check();
    df_ = std::move(kept_df);
    idf_ = std::move(kept_idf);
    tf_ = std::move(kept);
    avgdl_ = avgdl;
    if (install_own) install_own();
    // df_ and avgdl_ now describe the whole corpus, so the index no longer equals what indexing
    // these documents alone would give.
    documents_indexed_ = false;
    // Every term of the corpus was interned for the weights; those the shard does not keep go.
    sweep_vocabulary();
}

}  // namespace termsift

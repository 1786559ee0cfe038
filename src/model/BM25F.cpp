/*
 * Scores documents made of parallel fields: each field has its own lengths, average length, term
 * counts and document frequencies, all under one vocabulary, and each term gets one weight column
 * combining them. Building, adding and removing documents prepare new tables on the side and pass
 * them to install_fields, which weighs them and then replaces the members. Loading reads finished
 * weights instead, and a shard is weighed with statistics of the whole corpus. Field f and
 * document d mean the same in every table, so the sizes are checked before tables are combined.
 */
#include "model/BM25F.hpp"

#include "index/archived_index.hpp"
#include "index/document_edits.hpp"
#include "index/indexed_documents.hpp"

#include <stdexcept>
#include <string>

namespace termsift {

namespace {

void require(bool ok, const std::string& problem) {
    if (!ok) throw std::invalid_argument(problem);
}

// Cut to n entries, or filled up with `fill`.
std::vector<double> fitted(std::vector<double> values, std::size_t n, double fill) {
    values.resize(n, fill);
    return values;
}

}  // namespace

// Looks at the first field_n fields alone, and indexes dl and freq without a bound of its own, so
// callers first make sure that both hold that many.
void BM25F::require_field_documents(const std::vector<std::vector<std::uint32_t>>& dl,
                                    const std::vector<DocTermCounts>& freq, std::size_t field_n, std::size_t doc_n) {
    for (std::size_t f = 0; f < field_n; ++f) {
        // Built by appending: GCC 12 at -O3 reports a false -Wrestrict overlap inside
        // `"[" + std::string&&` (GCC bug 105651), which -Werror would turn into a failed build.
        std::string field = "[";
        field += std::to_string(f);
        field += ']';
        require_entries(dl[f].size(), doc_n, "field_dl" + field);
        require_entries(freq[f].size(), doc_n, "field_freq" + field);
    }
}

void BM25F::require_fields(const std::vector<std::vector<std::uint32_t>>& dl, const std::vector<double>& avgdl,
                           const std::vector<DocTermCounts>& freq, const std::vector<TermMap<double>>& df,
                           std::size_t doc_n) {
    // What set_tf reads of each field.
    require_entries(avgdl.size(), dl.size(), "field_avgdl", "field_dl");
    require_entries(freq.size(), dl.size(), "field_freq", "field_dl");
    require_entries(df.size(), dl.size(), "field_df", "field_dl");
    // Comes after the size checks above, because it indexes freq by the positions of dl.
    require_field_documents(dl, freq, dl.size(), doc_n);
}

// Works on a view, so the tables may be the model's own or ones not installed yet, and changes no
// member. `tf` is the table of columns to start from: empty for a rebuild, the current one for
// set_tf.
TermMap<WeightColumn> BM25F::weigh(const FieldsView& fields, const TermMap<WeightColumn>& tf, std::size_t doc_n,
                                   std::size_t field_n, double k, const std::vector<double>& b,
                                   const std::vector<double>& w) const {
    // The tables can be replaced separately, as set_field_freq does, so a field counts as stored
    // only when all four have it. With lengths for 3 fields and counts for 2, a field_n of 3 is
    // refused.
    const std::size_t stored = std::min({fields.dl.size(), fields.avgdl.size(), fields.df.size(), fields.freq.size()});
    require(field_n <= stored,
            "field_n (" + std::to_string(field_n) + ") exceeds the stored fields (" + std::to_string(stored) + ")");
    require_entries(b.size(), field_n, "b", "field_n");
    require_entries(w.size(), field_n, "w", "field_n");
    require_field_documents(fields.dl, fields.freq, field_n, doc_n);
    for (std::size_t p = 0; p < tf.size(); ++p) require_column(tf.value_at(p), vocabulary().term(tf.key_at(p)), doc_n);

    // A norm depends on the field and the document but not on the term, so each is computed once
    // here and then shared by the columns.
    std::vector<std::vector<double>> norms(field_n, std::vector<double>(doc_n));
    for (std::size_t f = 0; f < field_n; ++f) {
        for (std::size_t d = 0; d < doc_n; ++d) {
            interruption().check_every(d, poll_period);
            norms[f][d] = field_norm(b[f], static_cast<double>(fields.dl[f][d]), fields.avgdl[f]);
        }
    }
    auto weights = std::make_shared<const FieldWeights>(
        doc_n, std::move(norms), std::vector<double>(w.begin(), w.begin() + field_n), k, contribution, saturate);
    std::vector<FieldIndex> indexes;
    indexes.reserve(field_n);
    for (std::size_t f = 0; f < field_n; ++f) indexes.push_back({fields.df[f], fields.freq[f]});
    return with_field_columns(tf, indexes, weights, tf_mode(), interruption());
}

void BM25F::set_model(const std::vector<const DocumentSource*>& corpus, double k, std::vector<double> b,
                      std::vector<double> w) {
    // Starting at 1 means that an empty corpus never reaches corpus[0], and a single field has
    // nothing to be compared with.
    for (std::size_t f = 1; f < corpus.size(); ++f) {
        require(corpus[f]->size() == corpus[0]->size(),
                "every field must hold the same number of documents: field 0 holds " +
                    std::to_string(corpus[0]->size()) + ", field " + std::to_string(f) + " holds " +
                    std::to_string(corpus[f]->size()));
    }
    const std::size_t field_n = corpus.size();
    std::optional<std::vector<double>> unbuilt_b;
    std::optional<std::vector<double>> unbuilt_w;
    // Fitting to zero fields empties b and w, so the caller's lists are copied first for a later
    // rebuild. After a build with no fields and b = {0.5, 0.9}, the stored b is {}, yet adding two
    // fields later builds with {0.5, 0.9}.
    if (field_n == 0) {
        unbuilt_b = b;
        unbuilt_w = w;
    }
    // Lists of the wrong length are adjusted, not refused: for three fields, b = {0.5} becomes
    // {0.5, 0.75, 0.75}, and a fourth entry would be dropped.
    b = fitted(std::move(b), field_n, 0.75);
    w = fitted(std::move(w), field_n, 1.0);

    Fields next;
    Vocabulary vocabulary;  // one for every field, so a term has one id across fields
    // Kept as it is when there are no fields; otherwise the last field's count replaces it, which
    // the check above made equal to the others.
    std::size_t doc_n = this->doc_n();
    for (const DocumentSource* field : corpus) {
        // The vocabulary is moved through each field's indexing and back, so terms met in field 0
        // keep their ids in field 1. It has to be taken back before the next round.
        Index index = index_corpus(*field, std::move(vocabulary));
        vocabulary = std::move(index.vocabulary);
        next.dl.push_back(std::move(index.dl));
        next.avgdl.push_back(index.avgdl);
        next.df.push_back(std::move(index.df));
        next.freq.push_back(std::move(index.freq));
        doc_n = index.doc_n;
    }
    install_fields(std::move(next), std::move(vocabulary), doc_n, {k, std::move(b), std::move(w)});
    // For a corpus with fields both are empty here, which forgets lists remembered earlier.
    // Assigned last, so a failed build does not lose them.
    unbuilt_b_ = std::move(unbuilt_b);
    unbuilt_w_ = std::move(unbuilt_w);
}

// A list written directly replaces one remembered from a build without fields, which rebuild would
// otherwise prefer. Positions 0, 1 and 2 are k, b and w, as in rebuild_search.
void BM25F::note_parameter_written(std::size_t i) {
    Base::note_parameter_written(i);
    if (i == 1) unbuilt_b_.reset();
    if (i == 2) unbuilt_w_.reset();
}

// Computes the columns and IDFs from `next` before changing any member, so a refused size or an
// interruption up to the check below leaves the model as it was.
void BM25F::install_fields(Fields next, Vocabulary vocabulary, std::size_t doc_n, Search search) {
    const std::size_t field_n = next.dl.size();
    TermMap<double> total_df = total_df_of(next.df);
    Index index;
    index.doc_n = doc_n;
    // The empty starting table matters: weigh looks up the terms of its `tf` argument in
    // vocabulary(), which is still the old one at this point and does not match the ids in `next`.
    index.tf =
        weigh(FieldsView{next.dl, next.avgdl, next.df, next.freq}, {}, doc_n, field_n, search.k, search.b, search.w);
    index.idf = idf_of({}, total_df, doc_n, default_idf);
    interruption().check();

    // Rebuilt from empty: the old statistics go before the install, which would carry their terms.
    total_df_ = {};
    field_df_.clear();
    field_freq_.clear();
    index.vocabulary = std::move(vocabulary);
    install(std::move(index));
    total_df_ = std::move(total_df);
    field_df_ = std::move(next.df);
    field_freq_ = std::move(next.freq);
    field_dl = std::move(next.dl);
    field_avgdl = std::move(next.avgdl);
    k = search.k;
    b = std::move(search.b);
    w = std::move(search.w);
}

// Counts the fields whose table lists a term and ignores the frequencies in them: a term listed by
// fields 0 and 2 gets 2.0, whether its entries there are 1 or 500. Terms keep the order in which
// the fields first list them.
TermMap<double> BM25F::total_df_of(std::span<const TermMap<double>> fields) {
    TermMap<double> total_df;
    for (const TermMap<double>& df : fields) {
        for (std::size_t p = 0; p < df.size(); ++p) total_df.get_or_insert(df.key_at(p), 0.0) += 1.0;
    }
    return total_df;
}

// Gathers the raw lengths and counts per field, without weights, since averages and frequencies
// are settled only for the whole corpus.
CorpusStatistics BM25F::shard_statistics() const {
    require_all_checked();
    require_fields_held();
    CorpusStatistics out;
    out.doc_n = doc_n();
    for (std::size_t f = 0; f < field_freq_.size(); ++f) {
        add_field(out, field_dl[f], field_freq_[f], "field " + std::to_string(f) + "'s ");
    }
    return out;
}

// Weighs this model's own lengths and counts with the averages and document frequencies of
// `whole`. A shard of 100 documents out of 1000 gets columns of 100 entries, while its IDFs are
// computed from 1000.
void BM25F::weigh_shard(const CorpusStatistics& whole) {
    require_all_checked();
    require_fields_held();
    const std::size_t field_n = field_freq_.size();
    require_fields_of(whole, field_n);
    Search search = rebuild_search();
    std::vector<double> avgdl(field_n);
    for (std::size_t f = 0; f < field_n; ++f) avgdl[f] = whole.avgdl(f);
    const TermMap<WeightColumn> tf =
        weigh(FieldsView{field_dl, avgdl, whole.df, field_freq_}, {}, doc_n(), field_n, search.k, search.b, search.w);
    const TermMap<double> total_df = total_df_of(whole.df);
    const TermMap<double> idf = idf_of({}, total_df, whole.doc_n, default_idf);
    // Works in two stages: the outer callback builds the reduced tables, which allocates and may
    // throw, and the function it returns just moves finished values into the members.
    install_shard({}, idf, tf, this->avgdl(), [&](const TermMap<WeightColumn>& kept) {
        std::vector<TermMap<double>> field_df;
        field_df.reserve(whole.df.size());
        for (const TermMap<double>& df : whole.df) field_df.push_back(entries_with_columns(df, kept));
        return [this, kept_total = entries_with_columns(total_df, kept), field_df = std::move(field_df),
                avgdl = std::move(avgdl), search = std::move(search)]() mutable {
            // Moves out of its own captures, so it can be run only once.
            total_df_ = std::move(kept_total);
            field_df_ = std::move(field_df);
            field_avgdl = std::move(avgdl);
            k = search.k;
            b = std::move(search.b);
            w = std::move(search.w);
        };
    });
}

void BM25F::require_fields_held() const {
    const std::vector<DocTermCounts>& freq = field_freq();
    // The field counts must agree before the loop below indexes field_dl by the positions of freq.
    require(field_dl.size() == freq.size(), "the model holds lengths of " + std::to_string(field_dl.size()) +
                                                " fields and term counts of " + std::to_string(freq.size()) +
                                                " (rebuild the model with set_model)");
    for (std::size_t f = 0; f < freq.size(); ++f) {
        require_documents_held(field_dl[f].size(), freq[f].size(), "field " + std::to_string(f) + "'s ");
    }
}

void BM25F::add_documents(const std::vector<const DocumentSource*>& corpus) {
    require_fields_held();
    const std::vector<DocTermCounts>& freq = field_freq();
    // A model that holds no field takes the corpus' fields as a first build would.
    require(freq.empty() || corpus.size() == freq.size(), "the corpus has " + std::to_string(corpus.size()) +
                                                              " fields and the model " + std::to_string(freq.size()) +
                                                              ": add_documents takes one list of documents per field");
    // The short way, open while the tables still describe indexed documents: just the new
    // documents are read. Otherwise the held documents are reconstructed from their term counts
    // and everything is built again.
    if (!freq.empty() && documents_indexed()) {
        for (std::size_t f = 1; f < corpus.size(); ++f) {
            require(corpus[f]->size() == corpus[0]->size(),
                    "every field must hold the same number of documents: field 0 holds " +
                        std::to_string(corpus[0]->size()) + ", field " + std::to_string(f) + " holds " +
                        std::to_string(corpus[f]->size()));
        }
        // Each field's tables grow by its new documents; the others are not read again.
        Fields next{field_dl, {}, field_df_, field_freq_};
        // The tables above and this vocabulary are copies, so an exception while appending leaves
        // the model's own untouched. All fields append to the one copy, which keeps ids common to
        // them.
        Vocabulary vocabulary = this->vocabulary();
        for (std::size_t f = 0; f < corpus.size(); ++f) {
            append_documents({next.dl[f], next.freq[f], next.df[f]}, *corpus[f], vocabulary, interruption());
            next.avgdl.push_back(average_length(next.dl[f]));
        }
        // There is a last field: freq is not empty here, and require_fields_held found as many
        // length lists.
        const std::size_t doc_n = next.dl.back().size();
        install_fields(std::move(next), std::move(vocabulary), doc_n, rebuild_search());
        return;
    }
    std::vector<IndexedDocuments> held;
    std::vector<JoinedDocuments> joined;
    // `fields` points at elements of `joined`, which are built from elements of `held`. Without
    // the reserves a growing vector would move its elements and leave those pointers dangling;
    // both vectors must also outlive the rebuild.
    held.reserve(freq.size());
    joined.reserve(corpus.size());
    std::vector<const DocumentSource*> fields;
    for (std::size_t f = 0; f < corpus.size(); ++f) {
        if (f < freq.size()) {
            held.emplace_back(vocabulary(), freq[f]);
            fields.push_back(&joined.emplace_back(held.back(), *corpus[f]));
        } else {
            // Reached when the model holds no field, so there is nothing to join.
            fields.push_back(corpus[f]);
        }
    }
    // Unequal document counts between fields are refused in set_model on this path.
    rebuild(fields);
}

void BM25F::remove_documents(std::span<const std::int64_t> removed) {
    require_fields_held();
    // One list of kept documents serves every field, so the documents stay aligned across them.
    const std::vector<std::uint32_t> kept = kept_documents(removed);
    if (!field_freq().empty() && documents_indexed()) {
        Fields next;
        for (std::size_t f = 0; f < field_freq_.size(); ++f) {
            // Each emplace_back adds the empty table that this call fills, and the average is then
            // taken from the lengths that remain.
            keep_documents(field_dl[f], field_freq_[f], kept,
                           {next.dl.emplace_back(), next.freq.emplace_back(), next.df.emplace_back()}, interruption());
            next.avgdl.push_back(average_length(next.dl[f]));
        }
        install_fields(std::move(next), vocabulary(), kept.size(), rebuild_search());
        return;
    }
    std::vector<IndexedDocuments> held;
    // Reserved because `fields` keeps pointers to these elements.
    held.reserve(field_freq().size());
    std::vector<const DocumentSource*> fields;
    for (const DocTermCounts& freq : field_freq()) fields.push_back(&held.emplace_back(vocabulary(), freq, kept));
    rebuild(fields);
}

// Takes the stored value of a parameter that counts as given and the default for the rest, so a
// rebuild keeps explicit choices.
BM25F::Search BM25F::rebuild_search() const {
    return {parameter_given(0) ? k : default_k, parameter_given(1) ? b : default_b(),
            parameter_given(2) ? w : default_w()};
}

void BM25F::rebuild(const std::vector<const DocumentSource*>& fields) {
    Search search = rebuild_search();
    // After a build without fields the stored b and w are empty, so the remembered lists take
    // their place; set_model then fits them to the number of fields.
    if (unbuilt_b_) search.b = *unbuilt_b_;
    if (unbuilt_w_) search.w = *unbuilt_w_;
    set_model(fields, search.k, std::move(search.b), std::move(search.w));
}

// Reweights with the first field_n fields and leaves the members k, b and w alone; with field_n 2
// of 3 stored fields, the third adds nothing to the new weights.
void BM25F::set_tf(std::size_t field_n, double k, const std::vector<double>& b, const std::vector<double>& w) {
    require_all_checked();
    TermMap<WeightColumn> next =
        weigh(FieldsView{field_dl, field_avgdl, field_df_, field_freq_}, tf(), doc_n(), field_n, k, b, w);
    // Last point at which an interruption can still keep the old weights.
    interruption().check();
    set_tf_table(std::move(next));
}

void BM25F::set_idf() { set_idf_from(total_df_, default_idf); }

void BM25F::save_model(ModelFileWriter& file) const {
    // The tables are checked before anything is put in the file, with the same require_fields that
    // load_model applies, so sizes that could not be loaded again are refused here.
    require_all_checked();
    require_columns(tf(), vocabulary(), doc_n());
    require_fields(field_dl, field_avgdl, field_freq_, field_df_, doc_n());
    file.put("k", k);
    file.put("b", std::span<const double>(b));
    file.put("w", std::span<const double>(w));
    file.put_count("doc_n", doc_n());
    file.put("field_dl", std::span<const std::vector<std::uint32_t>>(field_dl));
    file.put("field_avgdl", std::span<const double>(field_avgdl));
    file.put("field_freq", vocabulary(), std::span<const DocTermCounts>(field_freq_));
    file.put("field_df", vocabulary(), std::span<const TermMap<double>>(field_df_));
    file.put("total_df", vocabulary(), total_df_);
    file.put("tf", vocabulary(), tf());
    file.put("idf", vocabulary(), idf());
    save_tf_mode(file);
}

void BM25F::load_model(ModelFileReader& file) {
    // Everything is read into locals and checked first; the members change only in the function
    // given to install_stored. The term tables are all read against index.vocabulary, so they
    // share its ids.
    StoredIndex index = stored_index();
    const double k = file.real("k");
    std::vector<double> b = file.reals("b");
    std::vector<double> w = file.reals("w");
    std::vector<std::vector<std::uint32_t>> dl = file.count_lists("field_dl");
    std::vector<double> avgdl = file.reals("field_avgdl");
    index.doc_n = file.count("doc_n");
    std::vector<DocTermCounts> freq = file.doc_term_count_lists("field_freq", index.vocabulary);
    TermMap<double> total_df = file.term_values("total_df", index.vocabulary);
    std::vector<TermMap<double>> df = file.term_value_lists("field_df", index.vocabulary);
    load_weights(file, index);
    require_fields(dl, avgdl, freq, df, index.doc_n);
    const TermFrequency mode = load_tf_mode(file);
    install_stored(file, std::move(index), [&] {
        install_tf_mode(mode);
        // A remembered list would otherwise override the loaded b or w at the next rebuild.
        unbuilt_b_.reset();
        unbuilt_w_.reset();
        this->k = k;
        this->b = std::move(b);
        this->w = std::move(w);
        field_dl = std::move(dl);
        field_avgdl = std::move(avgdl);
        field_freq_ = std::move(freq);
        total_df_ = std::move(total_df);
        field_df_ = std::move(df);
    });
}

// Values are written without names, so read_own_state must read them in exactly this order: k, b,
// w, lengths, averages, total_df_, then each field's frequencies and counts.
void BM25F::write_own_state(ArchiveWriter& out) const {
    out.real(k);
    out.array(Area::weights, std::span<const double>(b));
    out.array(Area::weights, std::span<const double>(w));
    write_list(out, std::span(field_dl),
               [&](const std::vector<std::uint32_t>& dl) { out.array(Area::documents, std::span(dl)); });
    out.array(Area::weights, std::span<const double>(field_avgdl));
    write_term_values(out, total_df_);
    write_list(out, std::span(field_df_), [&](const TermMap<double>& df) { write_term_values(out, df); });
    write_list(out, std::span(field_freq_), [&](const DocTermCounts& freq) { write_counts(out, freq); });
}

// Reads without touching the model and returns the function that installs the result, so a failure
// part-way through the archive changes nothing. That function moves from its captures and is good
// for one call.
std::function<void()> BM25F::read_own_state(ArchiveReader& in, std::size_t terms) {
    Fields fields;
    const double read_k = in.real();
    std::vector<double> read_b = copied(in.array<double>(Area::weights));
    std::vector<double> read_w = copied(in.array<double>(Area::weights));
    fields.dl = read_list(in, [&] { return copied(in.array<std::uint32_t>(Area::documents)); });
    fields.avgdl = copied(in.array<double>(Area::weights));
    TermMap<double> total_df = read_term_values(in, terms);
    fields.df = read_list(in, [&] { return read_term_values(in, terms); });
    fields.freq = read_list(in, [&] { return read_counts(in, terms, interruption()); });
    return [this, read_k, read_b = std::move(read_b), read_w = std::move(read_w), fields = std::move(fields),
            total_df = std::move(total_df)]() mutable {
        unbuilt_b_.reset();
        unbuilt_w_.reset();
        k = read_k;
        b = std::move(read_b);
        w = std::move(read_w);
        field_dl = std::move(fields.dl);
        field_avgdl = std::move(fields.avgdl);
        total_df_ = std::move(total_df);
        field_df_ = std::move(fields.df);
        field_freq_ = std::move(fields.freq);
    };
}

// Leaves the IDFs as they are; set_idf is what derives them from this table.
void BM25F::set_total_df(TermMap<double> total_df) {
    require_all_checked();
    total_df_ = std::move(total_df);
    sweep_vocabulary();
}

void BM25F::set_field_freq(std::vector<DocTermCounts> field_freq) {
    require_all_checked();
    field_freq_ = std::move(field_freq);
    // The new counts need not match the stored lengths and frequencies, so the model must stop
    // treating those as tables of indexed documents.
    forget_indexed_documents();
    sweep_vocabulary();
}

// Sets marks and never clears one, so marks made for other tables survive. It must cover every
// table that renumber_own_terms rewrites: an unmarked term may be dropped from the vocabulary.
void BM25F::mark_own_terms(std::vector<bool>& used) const {
    for (std::size_t p = 0; p < total_df_.size(); ++p) used[total_df_.key_at(p)] = true;
    for (const TermMap<double>& df : field_df_) {
        for (std::size_t p = 0; p < df.size(); ++p) used[df.key_at(p)] = true;
    }
    for (const DocTermCounts& freq : field_freq_) {
        for (const TermCount& c : freq.entries()) used[c.term] = true;
    }
}

// `new_id` is indexed by old id, so this must run exactly once for each renumbering; a second pass
// would take new ids for old ones. Entries keep their order.
void BM25F::renumber_own_terms(std::span<const TermId> new_id) {
    total_df_ = total_df_.renumbered(new_id);
    for (TermMap<double>& df : field_df_) df = df.renumbered(new_id);
    for (DocTermCounts& freq : field_freq_) freq.renumber(new_id);
}

}  // namespace termsift

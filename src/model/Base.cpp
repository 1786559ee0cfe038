/*
 * Builds a corpus index, derives the IDF and weight tables from it, and answers query batches
 * against them. Builds and re-weightings work on separate tables, poll for interruption a last
 * time and only then move the result into the object, so a stop midway leaves the old state in
 * place. Queries first resolve tokens to weight columns and IDF values, then hand these to the
 * batch scorers. Tables are keyed by ids of one shared vocabulary, so replacing or shrinking it
 * means renumbering them together with it.
 */
#include "model/Base.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include "index/document_edits.hpp"
#include "search/query_batch.hpp"

namespace termsift {

namespace {

// Makes a term readable in an error message: bytes outside printable ASCII become \x and two hex
// digits, so a UTF-8 e-acute shows as \xc3\xa9. The cast to unsigned char matters where char is
// signed, since a negative value would index outside the hex table.
std::string printable(std::string_view term) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (const char c : term) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f) {
            out += c;
        } else {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    return out;
}

TermMap<double> with_idf(TermMap<double> idf, const TermMap<double>& df, std::size_t doc_n, IdfFormula formula,
                         const Interruption& interruption) {
    // Most terms share a small document frequency: the formula (a pure function of df and doc_n)
    // runs once for each of those.
    constexpr std::size_t remembered = 256;
    // Indexed by document frequency: have[3] says that known[3] holds the formula's result for
    // terms found in 3 documents, so later terms with a count of 3 skip the logarithms.
    std::array<double, remembered> known{};
    std::array<bool, remembered> have{};
    for (std::size_t p = 0; p < df.size(); ++p) {
        interruption.check_every(p, poll_period);
        const double count = df.value_at(p);
        // A df table may be set by a caller, so a count can be fractional, negative or NaN; those
        // go straight to the formula. The range tests must come before the cast to std::size_t,
        // which is undefined for values that do not fit.
        const bool small = count >= 0.0 && count < static_cast<double>(remembered) &&
                           count == static_cast<double>(static_cast<std::size_t>(count));
        if (!small) {
            idf.assign(df.key_at(p), formula(count, doc_n));
            continue;
        }
        const auto slot = static_cast<std::size_t>(count);
        if (!have[slot]) {
            known[slot] = formula(count, doc_n);
            have[slot] = true;
        }
        idf.assign(df.key_at(p), known[slot]);
    }
    return idf;
}

}  // namespace

// The 0.5 keeps the logarithm finite for a df of 0. With doc_n 9 and df 2 the result is ln 10 - ln
// 2.5 = ln 4, about 1.386.
double Base::default_idf(double df, std::size_t doc_n) {
    return std::log(static_cast<double>(doc_n + 1)) - std::log(df + 0.5);
}

Base::Base() : doc_n_(std::make_unique<std::size_t>(0)) {}

// Only a shortage is refused; a container with more entries than needed passes.
void Base::require_entries(std::size_t held, std::size_t needed, const std::string& what, const char* than) {
    if (held < needed) {
        throw std::invalid_argument(what + " holds fewer entries (" + std::to_string(held) + ") than " + than + " (" +
                                    std::to_string(needed) + ")");
    }
}

void Base::require_column(const WeightColumn& column, std::string_view term, std::size_t doc_n) {
    // The length is compared here first so that the message text, with its escaped term, is built
    // only on failure: queries run this for every weighted token.
    if (column.length() < doc_n) require_entries(column.length(), doc_n, "tf['" + printable(term) + "']");
}

// The check of a mapped file's sections may throw, so it comes before the first change. The new
// counts need not match the lengths and df held, hence the cleared flag, and terms that only the
// old counts used may now be swept.
void Base::set_freq(DocTermCounts freq) {
    require_all_checked();
    freq_ = std::move(freq);
    documents_indexed_ = false;
    sweep_vocabulary();
}

void Base::set_df(TermMap<double> df) {
    require_all_checked();
    df_ = std::move(df);
    documents_indexed_ = false;
    sweep_vocabulary();
}

// Leaves documents_indexed_ alone, as that flag speaks only of lengths, term counts and document
// frequencies.
void Base::set_idf_table(TermMap<double> idf) {
    require_all_checked();
    idf_ = std::move(idf);
    sweep_vocabulary();
}

void Base::set_tf_table(TermMap<WeightColumn> tf) {
    require_all_checked();
    tf_ = std::move(tf);
    sweep_vocabulary();
}

void Base::sweep_vocabulary() {
    // The slack keeps small models from sweeping on every write.
    constexpr std::size_t slack = 4096;
    // With 1000 terms in use at the last sweep, nothing is scanned until the vocabulary passes 2 *
    // 1000 + 4096 = 6096 terms, which spreads the cost of marking over many writes.
    if (vocabulary_.size() <= 2 * terms_at_sweep_ + slack) return;
    std::vector<bool> used(vocabulary_.size(), false);
    mark_used_terms(used);
    // Stored even when the next test gives up: with 10000 terms of which 4000 are used, the limit
    // rises to 12096, so the following writes do not scan again at once.
    terms_at_sweep_ = static_cast<std::size_t>(std::count(used.begin(), used.end(), true));
    if (vocabulary_.size() <= 2 * terms_at_sweep_ + slack) return;  // most terms are in use
    std::vector<TermId> new_id;
    Vocabulary kept = vocabulary_.keep(used, new_id);
    // Tables and vocabulary must change together, since an old id looked up in the kept vocabulary
    // would name another term or none.
    renumber_terms(new_id);
    vocabulary_ = std::move(kept);
    terms_at_sweep_ = vocabulary_.size();
}

// `used` needs one slot per vocabulary term, as ids index it unchecked. A term-keyed table left
// out here would lose its terms in a sweep; renumber_terms must cover the same tables.
void Base::mark_used_terms(std::vector<bool>& used) const {
    for (std::size_t p = 0; p < df_.size(); ++p) used[df_.key_at(p)] = true;
    for (std::size_t p = 0; p < idf_.size(); ++p) used[idf_.key_at(p)] = true;
    for (std::size_t p = 0; p < tf_.size(); ++p) used[tf_.key_at(p)] = true;
    for (const TermCount& c : freq_.entries()) used[c.term] = true;
    mark_own_terms(used);
}

void Base::renumber_terms(std::span<const TermId> new_id) {
    df_ = df_.renumbered(new_id);
    idf_ = idf_.renumbered(new_id);
    tf_ = tf_.renumbered(new_id);
    freq_.renumber(new_id);
    renumber_own_terms(new_id);
}

void Base::mark_own_terms(std::vector<bool>&) const {}
void Base::renumber_own_terms(std::span<const TermId>) {}
void Base::drop_own_corpus_tables() {}

void Base::set_tf(double, double) {}
void Base::set_model(const DocumentSource&, double, double) {}
void Base::save_model(ModelFileWriter&) const {}
void Base::load_model(ModelFileReader&) {}

// Fills only the documents' tables and leaves idf and tf empty, which is how init clears them.
// Being const, it leaves the object unchanged when the corpus fails or the caller interrupts.
Base::Index Base::index_corpus(const DocumentSource& corpus, Vocabulary vocabulary) const {
    Index next;
    next.vocabulary = std::move(vocabulary);
    append_documents({next.dl, next.freq, next.df}, corpus, next.vocabulary, interruption_, progress_);
    // Taken from the lengths just appended, so doc_n and dl agree by construction.
    next.doc_n = next.dl.size();
    next.avgdl = average_length(next.dl);
    return next;
}

void Base::install(Index&& index) {
    // Dropped before marking, so that terms used only by tables of the old corpus are not carried
    // into the new vocabulary.
    drop_own_corpus_tables();
    // The model's other term tables keep their terms in the fresh vocabulary.
    std::vector<bool> used(vocabulary_.size(), false);
    mark_own_terms(used);
    std::vector<TermId> new_id(vocabulary_.size(), no_term);
    for (TermId id = 0; id < used.size(); ++id) {
        // A term with old id 7 that the new corpus gave id 2 yields new_id[7] = 2; one the corpus
        // lacks is added to the new vocabulary. Ids no table of the model uses stay no_term.
        if (used[id]) new_id[id] = index.vocabulary.intern(vocabulary_.term(id));
    }
    // Must precede replace_index: until then vocabulary_ is still the one the old ids belong to,
    // and its terms were needed to build new_id.
    renumber_own_terms(new_id);
    replace_index(std::move(index));
    // Set after replace_index, which clears the flag because it also serves indexes that were not
    // made by indexing documents.
    documents_indexed_ = true;
}

void Base::replace_index(Index&& index) {
    parameters_given_ = ~0U;  // a build or a load gives every parameter
    documents_indexed_ = false;
    vocabulary_ = std::move(index.vocabulary);
    // Counts every term of the new vocabulary as in use, which restarts the growth limit of
    // sweep_vocabulary from its present size.
    terms_at_sweep_ = vocabulary_.size();
    *doc_n_ = index.doc_n;
    avgdl_ = index.avgdl;
    dl_ = std::move(index.dl);
    freq_ = std::move(index.freq);
    df_ = std::move(index.df);
    idf_ = std::move(index.idf);
    tf_ = std::move(index.tf);
    // Null for an index built in memory, so pending checks of a file mapped earlier go away with
    // the tables they were for.
    unchecked_ = std::move(index.unchecked);
}

void Base::require_documents_held(std::size_t lengths, std::size_t counts, const std::string& where) const {
    if (lengths == doc_n() && counts == doc_n()) return;
    throw std::invalid_argument("doc_n (" + std::to_string(doc_n()) + ") disagrees with the documents held: " + where +
                                "dl holds " + std::to_string(lengths) + " and " + where + "freq " +
                                std::to_string(counts) + " (rebuild the model with set_model)");
}

std::vector<std::uint32_t> Base::kept_documents(std::span<const std::int64_t> removed) const {
    std::vector<char> gone(doc_n(), 0);
    for (const std::int64_t i : removed) {
        // The sign is tested before the cast, which would turn a negative index into a huge one.
        if (i < 0 || static_cast<std::uint64_t>(i) >= doc_n()) {
            throw std::out_of_range("index " + std::to_string(i) + " is out of range for " + std::to_string(doc_n()) +
                                    " documents" + (i < 0 ? " (negative indices do not count from the end)" : ""));
        }
        if (gone[i]) throw std::invalid_argument("index " + std::to_string(i) + " is given twice");
        gone[i] = 1;
    }
    std::vector<std::uint32_t> kept;
    // Cannot wrap below zero: the loop above has shown the removed numbers to be distinct and
    // below doc_n. With 5 documents and {3, 0} removed, the result is {1, 2, 4}, whatever the
    // order given.
    kept.reserve(doc_n() - removed.size());
    for (std::size_t d = 0; d < doc_n(); ++d) {
        if (!gone[d]) kept.push_back(static_cast<std::uint32_t>(d));
    }
    return kept;
}

void Base::init(const DocumentSource& corpus) {
    Index next = index_corpus(corpus);
    // Last chance to stop: after this poll the index is moved in without asking again.
    interruption_.check();
    install(std::move(next));
}

void Base::set_idf() { set_idf_from(df_, default_idf); }

TermMap<double> Base::idf_of(TermMap<double> idf, const TermMap<double>& counts, std::size_t doc_n,
                             IdfFormula formula) const {
    return with_idf(std::move(idf), counts, doc_n, formula, interruption_);
}

void Base::set_idf_from(const TermMap<double>& counts, IdfFormula formula) {
    // Works on a copy of idf_, so entries without a key in `counts` survive and an interruption
    // loses nothing.
    TermMap<double> next = with_idf(idf_, counts, doc_n(), formula, interruption_);
    interruption_.check();
    idf_ = std::move(next);
}

// `weigh` gets a copy of the present tf_, so columns of terms outside df carry over. With
// Lengths::ignored it sees an empty dl, even if lengths are held, and so must not read them.
void Base::reweigh(Lengths lengths, const Weigh& weigh) {
    require_all_checked();
    require_entries(freq_.size(), doc_n(), "freq");
    if (lengths == Lengths::read) require_entries(dl_.size(), doc_n(), "dl");
    const std::span<const std::uint32_t> dl =
        lengths == Lengths::read ? std::span(dl_) : std::span<const std::uint32_t>();
    TermMap<WeightColumn> next = weigh(IndexView{df_, freq_, dl, avgdl_, doc_n()}, tf_);
    interruption_.check();
    tf_ = std::move(next);
}

void Base::set_presence_weights(const PresenceFormula& formula, Lengths lengths) {
    reweigh(lengths, [&](const IndexView& index, TermMap<WeightColumn> tf) {
        return frequency_columns(std::move(tf), index, formula);
    });
}

TermMap<WeightColumn> Base::frequency_columns(TermMap<WeightColumn> tf, const IndexView& index,
                                              const PresenceFormula& formula) const {
    return with_term_frequency_columns(std::move(tf), index, formula, tf_mode_, interruption_);
}

void Base::build_model(const DocumentSource& corpus, IdfFormula idf, const Weigh& weigh) {
    install_weighed(index_corpus(corpus), idf, weigh);
}

// Weighs before installing, so that a formula that throws leaves the previous model whole.
void Base::install_weighed(Index&& next, IdfFormula idf, const Weigh& weigh) {
    weigh_index(next, idf, weigh);
    install(std::move(next));
}

void Base::weigh_index(Index& next, IdfFormula idf, const Weigh& weigh) const {
    // Starts from empty tables, unlike set_idf_from and reweigh: a new corpus keeps no entries of
    // the old one.
    next.idf = with_idf({}, next.df, next.doc_n, idf, interruption_);
    next.tf = weigh(IndexView{next.df, next.freq, next.dl, next.avgdl, next.doc_n}, {});
    interruption_.check();
}

void Base::build_presence_model(const DocumentSource& corpus, IdfFormula idf, const PresenceFormula& formula) {
    build_model(corpus, idf, [&](const IndexView& index, TermMap<WeightColumn> tf) {
        return frequency_columns(std::move(tf), index, formula);
    });
}

// Works in two passes: the first finds and checks the columns, the second reads the IDF and may
// add entries. The column pointers stay good between them because only idf_ is written. A token
// repeated in a query is resolved once per occurrence and so counts each time.
std::vector<ResolvedQuery> Base::prepare_scoring(const DocumentSource& queries) {
    require_checked(Area::postings);
    // Look every token up once, checking its column before anything changes. (The batch's
    // tokens in one list, query after query: no allocation per query.)
    std::vector<std::pair<TermId, const WeightColumn*>> weighted;
    std::vector<std::size_t> ends(queries.size());
    std::vector<std::string_view> tokens;
    for (std::size_t q = 0; q < queries.size(); ++q) {
        queries.tokens(q, tokens);
        for (const std::string_view token : tokens) {
            const TermId id = vocabulary_.find(token);
            const WeightColumn* column = tf_.find(id);
            // A token without weights cannot add to a score, so it is skipped and gets no idf
            // entry either.
            if (!column) continue;
            require_column(*column, token, doc_n());
            weighted.emplace_back(id, column);
        }
        // Marks where each query's tokens stop in the shared list: queries with 2, 0 and 3
        // weighted tokens give ends {2, 2, 5}, and the second one's range from 2 to 2 is empty.
        ends[q] = weighted.size();
    }
    std::vector<ResolvedQuery> resolved(queries.size());
    // The IDF is read once per document scored, so with no documents no entry is created.
    if (doc_n() == 0) return resolved;
    for (std::size_t q = 0; q < queries.size(); ++q) {
        const std::size_t begin = q ? ends[q - 1] : 0;
        resolved[q].reserve(ends[q] - begin);
        for (std::size_t t = begin; t < ends[q]; ++t) {
            const auto& [id, column] = weighted[t];
            // Looked up first: a batch that adds no entry changes nothing, and may share the object.
            const double* idf = idf_.find(id);
            if (!idf && lock_.reading_here()) throw BatchWrites();  // (before the first entry added)
            resolved[q].push_back({column, idf ? *idf : idf_.get_or_insert(id, 0.0)});
        }
    }
    return resolved;
}

template <class Scoring>
void Base::undo_on_interruption(std::size_t idf_size, Scoring&& scoring) {
    try {
        scoring();
    } catch (const Interrupted&) {
        // Relies on new entries going after the existing ones: if idf_ held 100 entries and the
        // batch added 3, cutting back to 100 removes just those. Callers must therefore take the
        // size before prepare_scoring.
        idf_.truncate(idf_size);
        throw;
    }
}

void Base::visit_scores(const DocumentSource& queries, const std::function<void(std::span<const double>)>& visit,
                        const BatchOptions& options) {
    const std::size_t idf_before = idf_.size();
    const std::vector<ResolvedQuery> resolved = prepare_scoring(queries);
    undo_on_interruption(idf_before, [&] { visit_batch_scores(resolved, doc_n(), {interruption_, options}, visit); });
}

std::vector<std::vector<double>> Base::get_allowed_scores(const DocumentSource& queries, AllowedDocuments allowed,
                                                          const BatchOptions& options) {
    const std::size_t idf_before = idf_.size();
    const std::vector<ResolvedQuery> resolved = prepare_scoring(queries);
    std::vector<std::vector<double>> out;
    undo_on_interruption(idf_before,
                         [&] { out = batch_document_scores(resolved, doc_n(), {interruption_, options}, allowed); });
    return out;
}

std::vector<std::vector<double>> Base::get_scores(const DocumentSource& queries, const BatchOptions& options) {
    std::vector<std::vector<double>> out;
    out.reserve(queries.size());
    // Each list is copied because the span handed to the visitor is valid during the call only.
    visit_scores(
        queries, [&](std::span<const double> score) { out.emplace_back(score.begin(), score.end()); }, options);
    return out;
}

std::vector<std::vector<std::uint32_t>> Base::top_indices(const DocumentSource& queries, std::size_t n,
                                                          std::vector<std::vector<double>>* top_scores,
                                                          const BatchOptions& options, AllowedDocuments allowed) {
    const std::size_t idf_before = idf_.size();
    const std::vector<ResolvedQuery> resolved = prepare_scoring(queries);
    // n may equal doc_n but not exceed it, and the limit stays doc_n even when `allowed` names
    // fewer documents. It is tested after prepare_scoring, so a column that is too short is
    // reported first.
    if (doc_n() < n) throw std::out_of_range("Parameter 'n' exceeds the document length.");
    std::vector<std::vector<std::uint32_t>> out;
    undo_on_interruption(idf_before, [&] {
        out = batch_top_indices(resolved, doc_n(), n, {interruption_, options}, top_scores, allowed);
    });
    return out;
}

TopK Base::get_topk(const DocumentSource& queries, std::size_t n, const BatchOptions& options,
                    AllowedDocuments allowed) {
    TopK out;
    // One ranking fills both members, the scores through the pointer, so the two come from the
    // same pass.
    out.indices = top_indices(queries, n, &out.scores, options, allowed);
    return out;
}

void Base::require_documents(const std::vector<std::vector<std::uint32_t>>& indices, std::size_t held,
                             const char* what) {
    for (const auto& kept : indices) {
        for (const std::uint32_t i : kept) {
            // Looks only at documents that were ranked: a list of 4 is enough for indices up to 3
            // even if the index holds more, and fails at the first index of 4 or above.
            if (i >= held) {
                throw std::out_of_range("Parameter 'docs' holds " + std::to_string(held) + " " + what +
                                        ", too few for document " + std::to_string(i) + ".");
            }
        }
    }
}

std::vector<std::vector<std::uint32_t>> Base::top_documents(const DocumentSource& queries, std::size_t n,
                                                            std::size_t held, const char* what,
                                                            const BatchOptions& options, AllowedDocuments allowed) {
    // Passes null for the scores, as only the document numbers are wanted, and ranks before
    // checking because the check depends on which documents come out.
    auto indices = top_indices(queries, n, nullptr, options, allowed);
    require_documents(indices, held, what);
    return indices;
}

}  // namespace termsift

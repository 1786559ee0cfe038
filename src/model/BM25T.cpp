/*
 * Gives each term its own saturation parameter, solved from the term's df and the summed logs of
 * its length-normalised counts, and weighs the term's postings with it. Building, growing,
 * shrinking, re-weighing and shard weighing all go through weigh, which fills a map of those
 * parameters that the caller installs once the index work has succeeded. For a corpus split into
 * shards, fold_sum_log_c is run over one shard after another, passing the sums along, before
 * weigh_shard uses the totals.
 */
#include "model/BM25T.hpp"

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "index/archived_index.hpp"
#include "index/indexed_documents.hpp"
#include "model/BM25.hpp"

namespace termsift {

namespace {

// ln c of a term's occurrences, c = f / ((dl / avgdl) * b + (1 - b)), where it counts (c > 0):
// kept per document for f = 1, computed per posting for a larger count.
struct LogC {
    std::vector<double> norm;
    std::vector<double> value;
    std::vector<bool> counts;

    LogC(const IndexView& index, double b, const Interruption& stop)
        : norm(index.doc_n), value(index.doc_n), counts(index.doc_n) {
        for (std::size_t d = 0; d < index.doc_n; ++d) {
            stop.check_every(d, poll_period);
            // With b 0.75, dl 20 and avgdl 10 the norm is 2 * 0.75 + 0.25 = 1.75, so one
            // occurrence gives ln(1 / 1.75), about -0.56, and three give ln(3 / 1.75), about 0.54.
            norm[d] = (index.length(d) / index.avgdl) * b + (1.0 - b);
            const double c = 1.0 / norm[d];
            // A b above 1 can make the norm negative: b 2 with dl a quarter of avgdl gives 0.5 - 1
            // = -0.5. Such a document adds nothing, as its logarithm does not exist.
            counts[d] = c > 0.0;
            if (counts[d]) value[d] = std::log(c);
        }
    }
    // `sum` carried on over the postings of `row`, in their order; `occurrences` holds each
    // posting's count, or nothing where every f is 1.
    double carried(double sum, std::span<const std::uint32_t> row, std::span<const std::uint32_t> occurrences) const {
        // Terms are added straight onto the incoming sum instead of to a subtotal, because
        // floating-point addition depends on grouping; a sum carried across shards then adds in
        // the same sequence as one pass over their documents in that order.
        for (std::size_t j = 0; j < row.size(); ++j) {
            const std::uint32_t d = row[j];
            if (occurrences.empty() || occurrences[j] == 1) {
                if (counts[d]) sum += value[d];
            } else if (const double c = static_cast<double>(occurrences[j]) / norm[d]; c > 0.0) {
                sum += std::log(c);
            }
        }
        return sum;
    }
};

}  // namespace

TermMap<WeightColumn> BM25T::weigh(const IndexView& index, TermMap<WeightColumn> tf, const Search& search,
                                   TermMap<double>& optk, const TermMap<double>* sum_log_c) const {
    const Interruption& stop = interruption();
    FrequencyPostings postings = frequency_postings_of(index, tf_mode(), stop);
    // Given sums replace the per-document logs entirely, so a shard skips computing them.
    const std::optional<LogC> log_c =
        sum_log_c ? std::nullopt : std::optional<LogC>(std::in_place, index, search.b, stop);
    std::vector<double> parameters(index.df.size());
    for (std::size_t r = 0; r < index.df.size(); ++r) {
        stop.check_every(r, poll_period);
        double sum = 0.0;
        if (log_c) {
            // A term absent from the given sums keeps the sum 0.
            sum = log_c->carried(0.0, postings.postings.row(r), postings.row_counts(r));
        } else if (const double* given = sum_log_c->find(index.df.key_at(r))) {
            sum = *given;
        }
        const double df = index.df.value_at(r);
        // Row r means the same term in df, the postings and parameters, so the three must stay in
        // step.
        parameters[r] = optimal_k(search.k, sum, search.eps, search.max_iter, [df] { return df; }, stop);
    }

    std::vector<double> norm(index.doc_n);
    for (std::size_t d = 0; d < index.doc_n; ++d)
        norm[d] = BM25Row::length_norm(search.b, index.length(d), index.avgdl);
    // Copied out before parameters is moved into the shared weights below, and after the solving
    // loop, so an interruption there leaves optk untouched.
    for (std::size_t r = 0; r < index.df.size(); ++r) optk.assign(index.df.key_at(r), parameters[r]);
    auto weights =
        std::make_shared<const ParameterWeights>(std::move(norm), std::move(parameters), std::move(postings.postings),
                                                 BM25Row::saturate, std::move(postings.counts));
    return with_parameter_columns(std::move(tf), index.df, weights, stop);
}

TermMap<double> BM25T::fold_sum_log_c(const CorpusStatistics& whole, TermMap<double> sums) const {
    require_fields_of(whole, 1);
    const CorpusStatistics own = shard_statistics();
    // The shard's own documents are normalised by the whole corpus' average length; with its own
    // average the logs would not add up to those of the undivided corpus.
    const IndexView index{own.df[0], freq(), dl(), whole.avgdl(0), doc_n()};
    const LogC log_c(index, rebuild_search().b, interruption());
    const FrequencyPostings postings = frequency_postings_of(index, tf_mode(), interruption());
    for (std::size_t r = 0; r < own.df[0].size(); ++r) {
        // A term no earlier shard held starts at 0; terms this shard lacks pass through unchanged.
        double& sum = sums.get_or_insert(own.df[0].key_at(r), 0.0);
        sum = log_c.carried(sum, postings.postings.row(r), postings.row_counts(r));
    }
    return sums;
}

void BM25T::weigh_shard(const CorpusStatistics& whole, const TermMap<double>& sum_log_c) {
    const Search search = rebuild_search();
    TermMap<double> optk;
    weigh_as_shard(
        whole, default_idf,
        [&](const IndexView& index, TermMap<WeightColumn> tf) {
            return weigh(index, std::move(tf), search, optk, &sum_log_c);
        },
        Lengths::read,
        [&](const TermMap<WeightColumn>& kept) {
            // Runs after the weighing callback has filled optk. The reduced map is made here, and
            // the returned step only moves it in with the parameters.
            return [this, search, kept_optk = entries_with_columns(optk, kept)]() mutable {
                install_search(search, std::move(kept_optk));
            };
        });
}

void BM25T::add_documents(const DocumentSource& corpus) {
    require_documents_held(dl().size(), freq().size());
    const Search search = rebuild_search();
    // Without indexed documents the model is rebuilt over the held documents followed by the new
    // ones.
    if (!documents_indexed()) {
        rebuild_from(JoinedDocuments(IndexedDocuments(vocabulary(), freq()), corpus), search);
        return;
    }
    // Starts empty because new documents change the average length, and with it the parameter of
    // terms they do not even contain.
    TermMap<double> optk;
    grow_index(corpus, default_idf, [&](const IndexView& index, TermMap<WeightColumn> tf) {
        return weigh(index, std::move(tf), search, optk);
    });
    install_search(search, std::move(optk));
}

void BM25T::remove_documents(std::span<const std::int64_t> removed) {
    require_documents_held(dl().size(), freq().size());
    const Search search = rebuild_search();
    // Both paths need this list; the rebuild may move it away because it returns at once.
    std::vector<std::uint32_t> kept = kept_documents(removed);
    if (!documents_indexed()) {
        rebuild_from(IndexedDocuments(vocabulary(), freq(), std::move(kept)), search);
        return;
    }
    TermMap<double> optk;
    shrink_index(
        kept, default_idf,
        [&](const IndexView& index, TermMap<WeightColumn> tf) { return weigh(index, std::move(tf), search, optk); },
        [&] { install_search(search, std::move(optk)); });
}

BM25T::Search BM25T::rebuild_search() const {
    // The positions 0 to 3 stand for k, b, eps and max_iter. If only position 1 was given, b is
    // kept and the other three take their defaults.
    return {parameter_given(0) ? k : default_k, parameter_given(1) ? b : default_b,
            parameter_given(2) ? eps : default_eps, parameter_given(3) ? max_iter : default_max_iter};
}

void BM25T::rebuild_from(const DocumentSource& corpus, const Search& search) {
    set_model(corpus, search.k, search.b, search.eps, search.max_iter);
}

void BM25T::install_search(const Search& search, TermMap<double> optk) {
    optk_set_ = std::move(optk);
    k = search.k;
    b = search.b;
    eps = search.eps;
    max_iter = search.max_iter;
}

void BM25T::set_tf(double k, double b, double eps, std::uint32_t max_iter) {
    // Works on a copy, so a throw leaves the stored map whole and entries for terms outside df
    // survive. The arguments are used for this weighing without being stored in the members.
    TermMap<double> optk = optk_set_;
    reweigh(Lengths::read, [&](const IndexView& index, TermMap<WeightColumn> tf) {
        return weigh(index, std::move(tf), {k, b, eps, max_iter}, optk);
    });
    optk_set_ = std::move(optk);
}

void BM25T::set_model(const DocumentSource& corpus, double k, double b, double eps, std::uint32_t max_iter) {
    TermMap<double> optk;  // keyed in the vocabulary of the new index
    build_model(corpus, default_idf, [&](const IndexView& index, TermMap<WeightColumn> tf) {
        return weigh(index, std::move(tf), {k, b, eps, max_iter}, optk);
    });
    install_search({k, b, eps, max_iter}, std::move(optk));
}

double BM25T::compute_optimal_k(std::string_view word, double k, double sum_log_c, double eps, std::uint32_t max_iter) {
    const std::size_t df_size = df().size();
    try {
        // df is passed as a callable because the lookup can append an entry for an unknown word: a
        // df of 40 entries may grow to 41, and an interruption cuts it back to 40.
        return optimal_k(k, sum_log_c, eps, max_iter, [&] { return df_entry(word); }, interruption());
    } catch (const Interrupted&) {
        truncate_df(df_size);  // an interrupted call leaves df as it was
        throw;
    }
}

void BM25T::set_optk_set(TermMap<double> optk_set) {
    require_all_checked();
    optk_set_ = std::move(optk_set);
    // Swept after the replacement, so the new map's terms are the ones that count as used.
    sweep_vocabulary();
}

void BM25T::mark_own_terms(std::vector<bool>& used) const {
    // Flags are only set, not cleared, so marks made by other owners stay; used needs a slot for
    // each term number in the map.
    for (std::size_t p = 0; p < optk_set_.size(); ++p) used[optk_set_.key_at(p)] = true;
}

void BM25T::renumber_own_terms(std::span<const TermId> new_id) { optk_set_ = optk_set_.renumbered(new_id); }

void BM25T::write_own_state(ArchiveWriter& out) const {
    // read_own_state must take the values in exactly this order.
    out.real(k);
    out.real(b);
    out.real(eps);
    out.word(max_iter);
    write_term_values(out, optk_set_);
}

KnownFormulas BM25T::own_formulas() const { return {.parameter = {BM25Row::saturate}}; }

std::function<void()> BM25T::read_own_state(ArchiveReader& in, std::size_t terms) {
    // Braces matter: they evaluate the reads left to right, while function arguments have no such
    // order. The bound is checked before the cast, so a larger max_iter cannot wrap.
    const Search read{in.real(), in.real(), in.real(),
                      static_cast<std::uint32_t>(in.word_up_to(UINT32_MAX, "max_iter"))};
    // The map is read when the closure is created, so the members change only when it is called,
    // after all reads here have succeeded.
    return [this, read, optk_set = read_term_values(in, terms)]() mutable {
        k = read.k;
        b = read.b;
        eps = read.eps;
        max_iter = read.max_iter;
        optk_set_ = std::move(optk_set);
    };
}

void BM25T::save_model(ModelFileWriter& file) const {
    file.put("k", k);
    file.put("b", b);
    file.put("eps", eps);
    file.put_count("max_iter", max_iter);
    file.put("optk_set", vocabulary(), optk_set_);
    save_index(file, Avgdl::stored);
    save_tf_mode(file);
}

void BM25T::load_model(ModelFileReader& file) {
    StoredIndex index = stored_index();
    const double k = file.real("k");
    const double b = file.real("b");
    const double eps = file.real("eps");
    const std::uint32_t max_iter = file.count32("max_iter");
    // The map's keys are numbers in index.vocabulary, so it must be installed together with this
    // index.
    TermMap<double> optk_set = file.term_values("optk_set", index.vocabulary);
    load_index(file, Avgdl::stored, index);
    const TermFrequency mode = load_tf_mode(file);
    // Everything is read into locals first; a failed read therefore leaves the model's own members
    // as they were.
    install_stored(file, std::move(index), [&] {
        install_tf_mode(mode);
        optk_set_ = std::move(optk_set);
        this->k = k;
        this->b = b;
        this->eps = eps;
        this->max_iter = max_iter;
    });
}

}  // namespace termsift

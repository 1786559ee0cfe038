#pragma once
// The root of every model: the corpus index (document count, lengths, per-document term
// counts, document frequencies, average length), the IDF and weight tables, and the query
// operations that rank documents by the sum of weight x IDF over the query's tokens.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "index/archive.hpp"
#include "index/corpus_statistics.hpp"
#include "index/doc_term_counts.hpp"
#include "index/document_source.hpp"
#include "index/interruption.hpp"
#include "index/term_map.hpp"
#include "index/vocabulary.hpp"
#include "model/model_file.hpp"
#include "model/object_lock.hpp"
#include "search/query_batch.hpp"
#include "weights/archived_columns.hpp"
#include "weights/column_builders.hpp"
#include "weights/weight_column.hpp"

namespace termsift {

struct TopK {
    std::vector<std::vector<double>> scores;
    std::vector<std::vector<std::uint32_t>> indices;
};

// The layout of index files that this library writes; it reads every earlier one too.
inline constexpr std::uint32_t index_file_version = 3;

// A term's IDF from its document frequency and the document count.
using IdfFormula = double (*)(double df, std::size_t doc_n);

// Thrown by a query batch run while its thread reads the object, when the batch would add idf
// entries: it has changed nothing, and is to run again with the object locked for writing.
struct BatchWrites : std::runtime_error {
    BatchWrites() : std::runtime_error("a query batch that adds idf entries ran with its object only read") {}
};

class Base {
public:
    // Whether a weight computation reads the document lengths (and so needs doc_n of them).
    enum class Lengths { ignored, read };
    // Whether a model file holds avgdl.
    enum class Avgdl { stored, not_stored };
    // ln(N + 1) - ln(df + 0.5), with N + 1 formed as an integer.
    static double default_idf(double df, std::size_t doc_n);

    Base();
    virtual ~Base() = default;
    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;

    // Rebuilds the index of `corpus` from empty; clears the IDF and weight tables.
    void init(const DocumentSource& corpus);
    // The default IDF of every key of df: ln(N + 1) - ln(df + 0.5).
    void set_idf();

    // The model operations; Base's do nothing. A model saves its fields to `file` in its own
    // order of keys; it loads by reading every key first, refusing (std::invalid_argument) a
    // file whose tables are too short for its doc_n, and only then replacing its fields, so that
    // a failed load leaves the object as it was.
    virtual void set_tf(double k, double b);
    virtual void set_model(const DocumentSource& corpus, double k, double b);
    virtual void save_model(ModelFileWriter& file) const;
    virtual void load_model(ModelFileReader& file);

    // Query batches read the object: any number may run at once under its lock's read side,
    // unless the batch writes (it would add idf entries: 0.0, for a weighted token that has none,
    // as after a write of tf alone). A batch that finds so while this thread reads the object
    // throws BatchWrites before it changes anything, to be run again with the object written.
    std::vector<std::vector<double>> get_scores(const DocumentSource& queries, const BatchOptions& options = {});
    TopK get_topk(const DocumentSource& queries, std::size_t n, const BatchOptions& options = {},
                  AllowedDocuments allowed = {});
    // Each query's scores of its allowed documents only (`allowed`: one list per query, in the
    // order the scores come).
    std::vector<std::vector<double>> get_allowed_scores(const DocumentSource& queries, AllowedDocuments allowed,
                                                        const BatchOptions& options = {});
    // Index files: the object's whole state, under the name of its class. A read takes a whole
    // state aside and only then installs it; a file that does not hold one is refused (BadFile),
    // leaving the object as it was.
    virtual std::string_view class_name() const { return "Base"; }
    void write_index(ArchiveWriter& out) const;
    void read_index(ArchiveReader& in);

    // The indices of every query's top n documents, for get_topk_docs over `held` documents
    // (`what` names them); throws std::out_of_range when they are too few.
    std::vector<std::vector<std::uint32_t>> top_documents(const DocumentSource& queries, std::size_t n,
                                                          std::size_t held, const char* what,
                                                          const BatchOptions& options = {},
                                                          AllowedDocuments allowed = {});
    // Scores the batch one query at a time, handing each score list (doc_n() entries, valid
    // during the call only) to `visit`; get_scores without holding every list at once.
    void visit_scores(const DocumentSource& queries, const std::function<void(std::span<const double>)>& visit,
                      const BatchOptions& options = {});

    // A shard of a larger corpus: what its documents add to the corpus' statistics, counted from
    // their lengths and term counts (whatever df holds). Each model's weigh_shard then makes its
    // weights with the whole corpus' statistics, as one model over the whole corpus would.
    virtual CorpusStatistics shard_statistics() const;

    // The lock that callers sharing the object across threads take around every operation.
    ObjectLock& object_lock() const { return lock_; }

    // What f is in the model's weight formulas (see TermFrequency): chosen by a build, kept by
    // every later re-weighting (set_tf, adding and removing documents, a shard's weighing), saved
    // and loaded with the model.
    TermFrequency tf_mode() const { return tf_mode_; }
    // Runs `build` (a set_model) with term frequency `mode`; one that throws leaves the model's
    // mode as it was (and the rest of the model, as a build does).
    template <class Build>
    void build_with_tf_mode(TermFrequency mode, Build&& build) {
        const TermFrequency before = tf_mode_;
        tf_mode_ = mode;
        try {
            build();
        } catch (...) {
            tf_mode_ = before;
            throw;
        }
    }
    // The names of the modes, as Python and model files spell them.
    static std::string_view tf_mode_name(TermFrequency mode);
    // Throws std::invalid_argument for any other name.
    static TermFrequency tf_mode_named(std::string_view name);

    // The stored fields. Writing one changes nothing else. The term-keyed tables take ids from
    // intern(); a write may renumber every id (see sweep_vocabulary).
    std::size_t doc_n() const { return *doc_n_; }
    void set_doc_n(std::size_t n) {
        *doc_n_ = n;
        documents_indexed_ = false;
    }
    double avgdl() const { return avgdl_; }
    void set_avgdl(double avgdl) { avgdl_ = avgdl; }
    const std::vector<std::uint32_t>& dl() const {
        require_checked(Area::documents);
        return dl_;
    }
    void set_dl(std::vector<std::uint32_t> dl) {
        dl_ = std::move(dl);
        documents_indexed_ = false;
    }
    const DocTermCounts& freq() const {
        require_checked(Area::documents);
        return freq_;
    }
    void set_freq(DocTermCounts freq);
    const TermMap<double>& df() const { return df_; }
    void set_df(TermMap<double> df);
    const TermMap<double>& idf() const { return idf_; }
    void set_idf_table(TermMap<double> idf);
    const TermMap<WeightColumn>& tf() const {
        require_checked(Area::postings);
        return tf_;
    }
    void set_tf_table(TermMap<WeightColumn> tf);

    const Vocabulary& vocabulary() const { return vocabulary_; }

    // An index mapped from a file checks its largest sections on first use (DeferredChecks):
    // readers of the lengths and term counts ask for `documents`, queries and readers of the
    // weight columns for `postings`, and writes, re-weighting and saves for every section, before
    // they change anything. Throws BadFile when a section is damaged.
    void require_checked(Area area) const {
        if (unchecked_) unchecked_->require(area_name(area), interruption_);
    }
    void require_all_checked() const {
        if (unchecked_) unchecked_->require_all(interruption_);
    }
    TermId intern(std::string_view term) { return vocabulary_.intern(term); }

    // How the long operations (builds, re-weighting, query batches) learn that their caller wants
    // them to stop; they then throw Interrupted and leave the object as it was.
    void set_interruption(Interruption interruption) { interruption_ = interruption; }
    const Interruption& interruption() const { return interruption_; }
    // Whether a model's parameter (its position in the model's list) was ever given, by a build,
    // a load or a write of its property: add_documents and remove_documents rebuild with
    // set_model's default for a parameter never given. A write of a parameter's property is
    // noted here.
    bool parameter_given(std::size_t i) const { return (parameters_given_ >> i) & 1U; }
    void note_parameter_written(std::size_t i) { parameters_given_ |= 1U << i; }

    // Where a build counts the documents it has indexed (each field's, for BM25F), so that
    // another thread can show progress; set by a caller holding the write lock, for one call.
    void set_progress(std::atomic<std::size_t>* indexed) { progress_ = indexed; }

    // A weight computation: the weight table `tf` with the columns of the index's terms
    // replaced, computed from `index`.
    using Weigh = std::function<TermMap<WeightColumn>(const IndexView& index, TermMap<WeightColumn> tf)>;

protected:
    // The IDF of every key of `counts` (df, or a model's own counts) by `formula`; other entries
    // of idf stay.
    void set_idf_from(const TermMap<double>& counts, IdfFormula formula);
    // Re-weights from the stored index; the new table replaces tf unless the call is interrupted.
    // Throws std::invalid_argument when the index holds fewer than doc_n lengths (if read) or
    // term-count maps.
    void reweigh(Lengths lengths, const Weigh& weigh);
    // Recomputes the column of every key of df from its term frequency there (tf_mode()); other
    // columns of tf stay.
    void set_presence_weights(const PresenceFormula& formula, Lengths lengths);
    // The columns of every key of index.df by `formula`, with f as tf_mode() says.
    TermMap<WeightColumn> frequency_columns(TermMap<WeightColumn> tf, const IndexView& index,
                                            const PresenceFormula& formula) const;
    // A counted model's file holds the mode under "tf_mode", last; a presence model's has no such
    // key (and a file without it is read as presence).
    void save_tf_mode(ModelFileWriter& file) const;
    static TermFrequency load_tf_mode(ModelFileReader& file);
    void install_tf_mode(TermFrequency mode) { tf_mode_ = mode; }
    // init, the IDF and the weights of a new corpus, built aside and installed together.
    void build_model(const DocumentSource& corpus, IdfFormula idf, const Weigh& weigh);
    void build_presence_model(const DocumentSource& corpus, IdfFormula idf, const PresenceFormula& formula);

    // Whether the lengths, term counts and document frequencies are what indexing the documents
    // held gives (a build or an edit made them, and no load or write of one has replaced them
    // since): then adding or removing documents may edit them instead of indexing every document
    // again.
    bool documents_indexed() const { return documents_indexed_; }
    // A model with document tables of its own notes a write of one.
    void forget_indexed_documents() { documents_indexed_ = false; }
    // The index grown by the documents of `corpus` (its tables in place, taken back on failure),
    // or shrunk to the documents `kept` (ascending), as indexing the documents then held gives
    // it, with its IDF by `idf` and its weights by `weigh`, installed. Require
    // documents_indexed(). A shrink lets the model install its own tables of the new index
    // (`install_own`, which must not throw) before the vocabulary drops the terms no longer used,
    // which renumbers every table.
    void grow_index(const DocumentSource& corpus, IdfFormula idf, const Weigh& weigh);
    void shrink_index(std::span<const std::uint32_t> kept, IdfFormula idf, const Weigh& weigh,
                      const std::function<void()>& install_own = {});
    // Re-weighs the documents held as a shard of the corpus `whole` describes (one field): avgdl
    // and df are the whole corpus', the weights come from `weigh` over them and the IDF from
    // `idf` with the whole corpus' doc_n; installed by install_shard.
    // What a model keeps of its own tables for a shard, made from the columns kept (it may throw);
    // the function it returns installs them and must not throw.
    using ShardTables = std::function<std::function<void()>(const TermMap<WeightColumn>& kept)>;
    void weigh_as_shard(const CorpusStatistics& whole, IdfFormula idf, const Weigh& weigh, Lengths lengths,
                        const ShardTables& own = {});
    // Installs a shard's tables, built aside: of the terms of `tf`, only those whose weights may be
    // other than +-0.0 in a document held (the others add nothing to any score the shard gives),
    // with their entries of df and idf, and the model's own tables. The lengths and term counts
    // held stay; df no longer is what indexing them gives.
    void install_shard(const TermMap<double>& df, const TermMap<double>& idf, const TermMap<WeightColumn>& tf,
                       double avgdl, const ShardTables& own = {});
    // The columns of `tf` that may weigh other than +-0.0 in a document they cover.
    static TermMap<WeightColumn> weighing_columns(const TermMap<WeightColumn>& tf);
    // The entries of `map` whose term has a column in `tf`, in map's order.
    static TermMap<double> entries_with_columns(const TermMap<double>& map, const TermMap<WeightColumn>& tf);
    // The statistics of one field from its lengths and term counts of doc_n documents; throws
    // std::invalid_argument when they hold fewer.
    static void add_field(CorpusStatistics& out, std::span<const std::uint32_t> dl, const DocTermCounts& freq,
                          const std::string& where = "");
    // Throws std::invalid_argument unless `whole` describes `fields` fields.
    static void require_fields_of(const CorpusStatistics& whole, std::size_t fields);

    // The postings of tf when its columns are one presence computation over the index (one row
    // per key of df, in its order) and documents_indexed(); else null.
    const Postings* presence_build_postings() const;
    // grow_index and shrink_index for a presence model, given its presence_build_postings(): the
    // postings are edited rather than made again.
    void grow_presence_model(const Postings& postings, const DocumentSource& corpus, IdfFormula idf,
                             const PresenceFormula& formula);
    void shrink_presence_model(const Postings& postings, std::span<const std::uint32_t> kept, IdfFormula idf,
                               const PresenceFormula& formula);

    // The document frequency of `term`, added with 0.0 when absent.
    double& df_entry(std::string_view term) { return df_.get_or_insert(intern(term), 0.0); }
    // Drops the df entries added after the first `n`.
    void truncate_df(std::size_t n) { df_.truncate(n); }
    // Terms written through the tables stay interned when the tables drop them; once the
    // vocabulary holds more than about twice the terms in use at the last sweep, the unused ones
    // go and every table is renumbered. Memory then follows what the tables hold. Every setter
    // of a term-keyed table calls it.
    void sweep_vocabulary();

    // A model with tables of its own keyed by term id marks the ids they use and renumbers
    // them, so that they survive a sweep of the vocabulary and the fresh vocabulary of a build.
    virtual void mark_own_terms(std::vector<bool>& used) const;
    virtual void renumber_own_terms(std::span<const TermId> new_id);
    // A model's own fields in index files, after Base's. Reading takes them aside and returns what
    // installs them (which must not throw); their term ids are below `terms`.
    virtual void write_own_state(ArchiveWriter& out) const;
    virtual std::function<void()> read_own_state(ArchiveReader& in, std::size_t terms);
    // The formulas the model's weights are made with: an index file whose columns name another
    // is refused. Weights read from dense values or written by a caller name none, and any class
    // holds them. Base makes no weights.
    virtual KnownFormulas own_formulas() const { return {}; }

    // A build replaces the corpus: a model drops the tables of its own that describe the
    // earlier one (must not throw). By default it keeps them.
    virtual void drop_own_corpus_tables();

    // A whole index, built aside and installed at once. Its vocabulary replaces the object's,
    // since every table keyed by term id is rebuilt with it.
    struct Index {
        Vocabulary vocabulary;
        std::size_t doc_n = 0;
        double avgdl = 0.0;
        std::vector<std::uint32_t> dl;
        DocTermCounts freq;
        TermMap<double> df;
        TermMap<double> idf;
        TermMap<WeightColumn> tf;
        std::shared_ptr<DeferredChecks> unchecked;  // what a mapped load left to check
    };
    // Base's fields as read from a model file, aside; the fields left empty are not stored.
    struct StoredIndex {
        Vocabulary vocabulary;  // the object's, with the file's terms added
        std::size_t doc_n = 0;
        std::optional<double> avgdl;
        std::optional<std::vector<std::uint32_t>> dl;
        std::optional<DocTermCounts> freq;
        std::optional<TermMap<double>> df;
        TermMap<WeightColumn> tf;
        TermMap<double> idf;
    };
    // A StoredIndex to read into, its vocabulary the object's (a load keeps what the file lacks,
    // so the object's index is checked first).
    StoredIndex stored_index() const {
        require_all_checked();
        StoredIndex index;
        index.vocabulary = vocabulary_;
        return index;
    }
    // Writes "dl", "avgdl" (if stored), "doc_n", "freq", "df", "tf" and "idf", once it is
    // checked that a load would take them back.
    void save_index(ModelFileWriter& file, Avgdl avgdl) const;
    // Reads the same keys into `index` and checks that its tables cover doc_n documents.
    void load_index(ModelFileReader& file, Avgdl avgdl, StoredIndex& index) const;
    // Reads "tf" (of index.doc_n documents) and "idf".
    void load_weights(ModelFileReader& file, StoredIndex& index) const;
    // Lets go of what `file` still holds and polls once more, then replaces the stored fields and
    // lets the model replace its own (`install_own`, which must not throw) before the vocabulary
    // drops the terms no longer used.
    void install_stored(ModelFileReader& file, StoredIndex&& index, const std::function<void()>& install_own = {});

    // Before add_documents or remove_documents rebuild from the documents the index holds:
    // throws std::invalid_argument when doc_n disagrees with the `lengths` and `counts` held
    // (`where` names them).
    void require_documents_held(std::size_t lengths, std::size_t counts, const std::string& where = "") const;
    // The documents left when `removed` (document numbers) go, ascending. Throws
    // std::out_of_range for a number outside [0, doc_n) and std::invalid_argument for one given
    // twice.
    std::vector<std::uint32_t> kept_documents(std::span<const std::int64_t> removed) const;

    // The index of `corpus`, its terms interned into `vocabulary` (fresh by default).
    Index index_corpus(const DocumentSource& corpus, Vocabulary vocabulary = {}) const;
    // `index` with its IDF by `idf` and its weights by `weigh`, installed.
    void install_weighed(Index&& index, IdfFormula idf, const Weigh& weigh);
    // Sets the IDF and weights of `index` (replacing what they held) and polls once more.
    void weigh_index(Index& index, IdfFormula idf, const Weigh& weigh) const;
    // Replaces the whole index; the model's own term tables keep their terms (see mark_own_terms).
    void install(Index&& index);
    // Installs an index edited from the object's, its vocabulary the object's or grown from it.
    void install_edited(Index&& index);
    // `idf` with the entry of every key of `counts` set by `formula`.
    TermMap<double> idf_of(TermMap<double> idf, const TermMap<double>& counts, std::size_t doc_n,
                           IdfFormula formula) const;
    // The indices of every query's top n documents; throws std::out_of_range when n > doc_n.
    std::vector<std::vector<std::uint32_t>> top_indices(const DocumentSource& queries, std::size_t n,
                                                        std::vector<std::vector<double>>* top_scores,
                                                        const BatchOptions& options, AllowedDocuments allowed);
    // Throw std::invalid_argument when a container holds fewer entries than needed (`than` names
    // the count needed), or a weight column of `term` fewer than doc_n.
    static void require_entries(std::size_t held, std::size_t needed, const std::string& what,
                                const char* than = "doc_n");
    static void require_column(const WeightColumn& column, std::string_view term, std::size_t doc_n);
    // What a load refuses, and a save therefore too: weight columns, lengths or term counts
    // covering fewer than doc_n documents.
    static void require_columns(const TermMap<WeightColumn>& tf, const Vocabulary& terms, std::size_t doc_n);
    static void require_index_lengths(std::size_t dl, std::size_t freq, std::size_t doc_n);
    // Throws std::out_of_range, naming `what`, when `held` documents are too few for `indices`.
    static void require_documents(const std::vector<std::vector<std::uint32_t>>& indices, std::size_t held,
                                  const char* what);

private:
    // Every field of the index, the vocabulary included, from `index`.
    void replace_index(Index&& index);
    void mark_used_terms(std::vector<bool>& used) const;
    void renumber_terms(std::span<const TermId> new_id);
    // Throws std::invalid_argument when the batch cannot be scored; then adds the idf entries
    // (0.0) of weighted query terms that have none and resolves every query's weighted tokens.
    std::vector<ResolvedQuery> prepare_scoring(const DocumentSource& queries);
    // Runs `scoring`; if it is interrupted, drops the idf entries that prepare_scoring added
    // after the first `idf_size`, so that the object is left as it was.
    template <class Scoring>
    void undo_on_interruption(std::size_t idf_size, Scoring&& scoring);

    std::unique_ptr<std::size_t> doc_n_;
    double avgdl_ = 0.0;
    std::vector<std::uint32_t> dl_;
    TermMap<double> df_;
    TermMap<double> idf_;
    TermMap<WeightColumn> tf_;
    DocTermCounts freq_;
    Vocabulary vocabulary_;
    std::shared_ptr<DeferredChecks> unchecked_;
    std::size_t terms_at_sweep_ = 0;
    Interruption interruption_;
    std::atomic<std::size_t>* progress_ = nullptr;
    std::uint32_t parameters_given_ = 0;  // a bit per parameter
    bool documents_indexed_ = false;
    TermFrequency tf_mode_ = TermFrequency::presence;
    mutable ObjectLock lock_;
};

}  // namespace termsift

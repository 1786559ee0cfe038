#pragma once
// BM25F: documents of several fields. Each field is indexed on its own; a term's presence in
// each field is weighted (w) and length-normalised (b) per field, the contributions are summed
// and saturated with one k, and the IDF counts the fields whose vocabulary holds the term.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/Base.hpp"

namespace termsift {

class BM25F : public Base {
public:
    // Refuses (std::invalid_argument) fields with different numbers of documents, before anything
    // changes; otherwise rebuilds every statistic from empty.
    void set_model(const std::vector<const DocumentSource*>& corpus, double k, std::vector<double> b,
                   std::vector<double> w);
    // Adds each of the first field_n fields' contributions to tf, then saturates every entry of tf.
    // set_model over each field's documents the index holds followed by the field of `corpus`,
    // or over those left when the documents `removed` go, with the stored k, b and w (the
    // default below of one never given). Refuses (std::invalid_argument) a corpus of
    // another number of fields than the index holds, an index whose doc_n disagrees with a
    // field's lengths or counts, and bad document numbers.
    void add_documents(const std::vector<const DocumentSource*>& corpus);
    void remove_documents(std::span<const std::int64_t> removed);
    // A shard of a larger corpus (see Base::shard_statistics), a field at a time; weigh_shard
    // re-weighs the documents held with the stored parameters and each field's average length
    // and vocabulary over the whole corpus, and the IDF from the whole corpus' fields.
    CorpusStatistics shard_statistics() const override;
    void weigh_shard(const CorpusStatistics& whole);
    // set_model's defaults.
    static constexpr double default_k = 1.5;
    static std::vector<double> default_b() { return {0.75, 0.75}; }
    static std::vector<double> default_w() { return {3.0, 1.0}; }
    void save_model(ModelFileWriter& file) const override;
    void load_model(ModelFileReader& file) override;
    void set_tf(std::size_t field_n, double k, const std::vector<double>& b, const std::vector<double>& w);
    // ln(N + 1) - ln(total_df + 0.5) for every key of total_df.
    void set_idf();

    // (p * w) / norm: a field's contribution from presence p.
    static double contribution(double p, double field_weight, double norm) { return (p * field_weight) / norm; }
    // ((k + 1) * x) / (k + x): the weight of a combined frequency x.
    static double saturate(double x, double k) { return ((k + 1.0) * x) / (k + x); }
    // (b * dl) / avgdl + (1 - b): a field's length norm in a document.
    static double field_norm(double b, double dl, double avgdl) { return (b * dl) / avgdl + (1.0 - b); }

    const TermMap<double>& total_df() const { return total_df_; }
    void set_total_df(TermMap<double> total_df);
    const std::vector<DocTermCounts>& field_freq() const {
        require_checked(Area::documents);
        return field_freq_;
    }
    void set_field_freq(std::vector<DocTermCounts> field_freq);
    void set_field_dl(std::vector<std::vector<std::uint32_t>> dl) {
        field_dl = std::move(dl);
        forget_indexed_documents();
    }
    const std::vector<TermMap<double>>& field_df() const { return field_df_; }
    // Base's, and a write of b (1) or w (2) also replaces what a build over no fields was given.
    void note_parameter_written(std::size_t i);

    double k = 0.0;
    std::vector<double> b;
    std::vector<double> w;
    std::vector<std::vector<std::uint32_t>> field_dl;
    std::vector<double> field_avgdl;

    std::string_view class_name() const override { return "BM25F"; }

protected:
    void write_own_state(ArchiveWriter& out) const override;
    KnownFormulas own_formulas() const override { return {.contribution = {contribution}, .saturation = {saturate}}; }
    std::function<void()> read_own_state(ArchiveReader& in, std::size_t terms) override;
    void mark_own_terms(std::vector<bool>& used) const override;
    void renumber_own_terms(std::span<const TermId> new_id) override;

private:
    struct Fields {
        std::vector<std::vector<std::uint32_t>> dl;
        std::vector<double> avgdl;
        std::vector<TermMap<double>> df;
        std::vector<DocTermCounts> freq;
    };
    struct FieldsView {
        const std::vector<std::vector<std::uint32_t>>& dl;
        const std::vector<double>& avgdl;
        const std::vector<TermMap<double>>& df;
        const std::vector<DocTermCounts>& freq;
    };
    struct Search {
        double k;
        std::vector<double> b;
        std::vector<double> w;
    };
    void require_fields_held() const;
    // The number of fields whose vocabulary holds each term.
    static TermMap<double> total_df_of(std::span<const TermMap<double>> df);
    // The parameters of a rebuild: those stored, set_model's defaults for any never given.
    Search rebuild_search() const;
    // set_model over `fields` with rebuild_search's parameters, or where the model was built over
    // no fields, with the b and w that build was given.
    void rebuild(const std::vector<const DocumentSource*>& fields);
    // Installs the fields' statistics (each field's terms interned into `vocabulary`), their
    // total_df, IDF and weights with the parameters of `search`, and the parameters, as a build
    // over doc_n documents.
    void install_fields(Fields next, Vocabulary vocabulary, std::size_t doc_n, Search search);
    // Throws std::invalid_argument when the lengths or counts of one of the first field_n fields
    // cover fewer than doc_n documents.
    static void require_field_documents(const std::vector<std::vector<std::uint32_t>>& dl,
                                        const std::vector<DocTermCounts>& freq, std::size_t field_n, std::size_t doc_n);
    // What a load refuses of the fields' statistics (and a save therefore too): fewer averages,
    // counts or frequencies than lengths, or a field covering fewer than doc_n documents.
    static void require_fields(const std::vector<std::vector<std::uint32_t>>& dl, const std::vector<double>& avgdl,
                               const std::vector<DocTermCounts>& freq, const std::vector<TermMap<double>>& df,
                               std::size_t doc_n);
    // tf with the fields' contributions added and every entry saturated. Throws
    // std::invalid_argument, before anything changes, when what it would read is missing.
    TermMap<WeightColumn> weigh(const FieldsView& fields, const TermMap<WeightColumn>& tf, std::size_t doc_n,
                                std::size_t field_n, double k, const std::vector<double>& b,
                                const std::vector<double>& w) const;

    // A build over no fields keeps no entry of b and w; what it was given waits here for the
    // fields of a first add_documents, until a load, another build or a write of the parameter.
    std::optional<std::vector<double>> unbuilt_b_;
    std::optional<std::vector<double>> unbuilt_w_;
    TermMap<double> total_df_;
    std::vector<TermMap<double>> field_df_;
    std::vector<DocTermCounts> field_freq_;
};

}  // namespace termsift

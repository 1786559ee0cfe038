#pragma once
// The models whose weight of a term in a document is one formula of the term's presence there,
// the document's length and the model's parameters: TF-IDF and every BM25 variant but BM25T.
// Each is a row, a struct: its class name and title, its parameters with their Python defaults,
// its weight formula, its IDF, whether the formula reads document lengths and whether its model
// file holds avgdl. PresenceModel<Row> builds, re-weights, saves and loads every one of them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "index/indexed_documents.hpp"
#include "model/Base.hpp"

namespace termsift {

// A model parameter: its name (of the field, the Python argument and the model file's key) and
// the default its Python set_model gives it.
struct Parameter {
    const char* name;
    double fallback;
};

// What most rows share: the formula reads document lengths, the IDF is Base's default and the
// model file holds avgdl. A row that differs says so.
struct PresenceDefaults {
    static constexpr auto lengths = Base::Lengths::read;
    static constexpr IdfFormula idf = Base::default_idf;
    static constexpr auto avgdl = Base::Avgdl::stored;
};

template <class R>
class PresenceModel : public Base {
public:
    using Row = R;
    static constexpr std::size_t arity = Row::parameters.size();
    using Values = std::array<double, arity>;

    // The weights of every key of df with these parameters; other columns of tf stay, and so do
    // the stored parameters.
    template <class... P>
        requires(sizeof...(P) == arity)
    void set_tf(P... values) {
        set_presence_weights(formula(Values{static_cast<double>(values)...}), Row::lengths);
    }
    // init, the model's IDF and its weights, built aside and installed together; then the
    // parameters are stored.
    template <class... P>
        requires(sizeof...(P) == arity)
    void set_model(const DocumentSource& corpus, P... values) {
        const Values given{static_cast<double>(values)...};
        build_presence_model(corpus, Row::idf, formula(given));
        parameters = given;
    }
    // set_model over the documents the index holds followed by `corpus`, or over those left
    // when the documents `removed` go; with the stored parameters, or set_model's defaults when
    // none were ever given. Refuses (std::invalid_argument) an index whose doc_n disagrees with
    // its lengths or term counts, and bad document numbers (see kept_documents). An index that
    // holds what indexing its documents gives (see documents_indexed) is edited, and so are its
    // postings where tf holds them; otherwise (after a load, a write of the lengths, counts or
    // df) the documents are indexed again from their term counts.
    void add_documents(const DocumentSource& corpus) {
        require_documents_held(dl().size(), freq().size());
        const Values values = rebuild_parameters();
        if (const Postings* postings = presence_build_postings()) {
            grow_presence_model(*postings, corpus, Row::idf, formula(values));
        } else if (documents_indexed()) {
            grow_index(corpus, Row::idf, weights_of(values));
        } else {
            build_presence_model(JoinedDocuments(IndexedDocuments(vocabulary(), freq()), corpus), Row::idf,
                                 formula(values));
        }
        parameters = values;
    }
    void remove_documents(std::span<const std::int64_t> removed) {
        require_documents_held(dl().size(), freq().size());
        const Values values = rebuild_parameters();
        std::vector<std::uint32_t> kept = kept_documents(removed);
        if (const Postings* postings = presence_build_postings()) {
            shrink_presence_model(*postings, kept, Row::idf, formula(values));
        } else if (documents_indexed()) {
            shrink_index(kept, Row::idf, weights_of(values));
        } else {
            build_presence_model(IndexedDocuments(vocabulary(), freq(), std::move(kept)), Row::idf, formula(values));
        }
        parameters = values;
    }

    // Re-weighs the documents held as a shard of the corpus `whole` describes, with the stored
    // parameters (set_model's defaults for any never given): every score the shard gives is then
    // that of one model over the whole corpus, for the same document.
    void weigh_shard(const CorpusStatistics& whole) {
        const Values values = rebuild_parameters();
        weigh_as_shard(whole, Row::idf, weights_of(values), Row::lengths);
        parameters = values;
    }

    // Whether a term that none of the documents held contains may still weigh other than +-0.0
    // in one of them, with the whole corpus' average length and the stored parameters (BM25L's
    // and BM25+'s floor, or degenerate parameters). Where none may, a shard needs only its own
    // terms of the corpus' statistics: the others would weigh nothing and be dropped.
    bool absent_terms_weigh(const CorpusStatistics& whole) const {
        if (Row::lengths == Lengths::read && dl().size() < doc_n()) return true;  // weigh_shard refuses it
        const PresenceFormula weight = formula(rebuild_parameters());
        const double avgdl = whole.avgdl(0);
        for (std::size_t d = 0; d < doc_n(); ++d) {
            const double length = Row::lengths == Lengths::read ? static_cast<double>(dl()[d]) : 0.0;
            if (weight(0.0, length, avgdl) != 0.0) return true;  // NaN included
        }
        return false;
    }

    // The parameters in their order, then the index, then a counted model's tf_mode.
    void save_model(ModelFileWriter& file) const override {
        for (std::size_t i = 0; i < arity; ++i) file.put(Row::parameters[i].name, parameters[i]);
        save_index(file, Row::avgdl);
        save_tf_mode(file);
    }
    void load_model(ModelFileReader& file) override {
        Values read{};
        for (std::size_t i = 0; i < arity; ++i) read[i] = file.real(Row::parameters[i].name);
        StoredIndex index = stored_index();
        load_index(file, Row::avgdl, index);
        const TermFrequency mode = load_tf_mode(file);
        install_stored(file, std::move(index), [&] {
            parameters = read;
            install_tf_mode(mode);
        });
    }

    std::string_view class_name() const override { return Row::name; }

    // In the order of Row::parameters.
    Values parameters{};

protected:
    void write_own_state(ArchiveWriter& out) const override {
        for (const double value : parameters) out.real(value);
    }
    std::function<void()> read_own_state(ArchiveReader& in, std::size_t) override {
        Values read{};
        for (double& value : read) value = in.real();
        return [this, read] { parameters = read; };
    }
    KnownFormulas own_formulas() const override { return {.frequency = {Row::name}}; }

private:
    // The parameters of a rebuild: those stored, set_model's defaults for any never given.
    Values rebuild_parameters() const {
        Values values = parameters;
        for (std::size_t i = 0; i < arity; ++i) {
            if (!parameter_given(i)) values[i] = Row::parameters[i].fallback;
        }
        return values;
    }
    Weigh weights_of(const Values& values) const {
        return [this, values](const IndexView& index, TermMap<WeightColumn> tf) {
            return frequency_columns(std::move(tf), index, formula(values));
        };
    }
    static PresenceFormula formula(const Values& values) {
        return {Row::name, [values](double f, double dl, double avgdl) { return Row::weight(f, values, dl, avgdl); }};
    }
};

}  // namespace termsift

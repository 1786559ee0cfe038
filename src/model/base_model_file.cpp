// Base's index in a model file: the keys every single-field model writes and reads, the checks
// that a save and a load share, and the install of what a load read aside.

#include <stdexcept>
#include <string>

#include "model/Base.hpp"

namespace termsift {

void Base::require_columns(const TermMap<WeightColumn>& tf, const Vocabulary& terms, std::size_t doc_n) {
    for (std::size_t p = 0; p < tf.size(); ++p) require_column(tf.value_at(p), terms.term(tf.key_at(p)), doc_n);
}

void Base::require_index_lengths(std::size_t dl, std::size_t freq, std::size_t doc_n) {
    require_entries(dl, doc_n, "dl");
    require_entries(freq, doc_n, "freq");
}

void Base::save_index(ModelFileWriter& file, Avgdl avgdl) const {
    require_all_checked();
    require_columns(tf_, vocabulary_, doc_n());
    require_index_lengths(dl_.size(), freq_.size(), doc_n());
    file.put("dl", std::span<const std::uint32_t>(dl_));
    if (avgdl == Avgdl::stored) file.put("avgdl", avgdl_);
    file.put_count("doc_n", doc_n());
    file.put("freq", vocabulary_, freq_);
    file.put("df", vocabulary_, df_);
    file.put("tf", vocabulary_, tf_);
    file.put("idf", vocabulary_, idf_);
}

std::string_view Base::tf_mode_name(TermFrequency mode) { return mode == TermFrequency::count ? "count" : "presence"; }

TermFrequency Base::tf_mode_named(std::string_view name) {
    if (name == "presence") return TermFrequency::presence;
    if (name == "count") return TermFrequency::count;
    throw std::invalid_argument("tf_mode must be \"presence\" or \"count\", not \"" + std::string(name) + "\"");
}

void Base::save_tf_mode(ModelFileWriter& file) const {
    if (tf_mode_ != TermFrequency::presence) file.put_text("tf_mode", tf_mode_name(tf_mode_));
}

TermFrequency Base::load_tf_mode(ModelFileReader& file) {
    const std::optional<std::string> name = file.optional_text("tf_mode");
    return name ? tf_mode_named(*name) : TermFrequency::presence;
}

void Base::load_index(ModelFileReader& file, Avgdl avgdl, StoredIndex& index) const {
    index.dl = file.counts("dl");
    if (avgdl == Avgdl::stored) index.avgdl = file.real("avgdl");
    index.doc_n = file.count("doc_n");
    index.freq = file.doc_term_counts("freq", index.vocabulary);
    index.df = file.term_values("df", index.vocabulary);
    load_weights(file, index);
    require_index_lengths(index.dl->size(), index.freq->size(), index.doc_n);
}

void Base::load_weights(ModelFileReader& file, StoredIndex& index) const {
    index.tf = file.weight_table("tf", index.vocabulary, index.doc_n, interruption_);
    index.idf = file.term_values("idf", index.vocabulary);
    require_columns(index.tf, index.vocabulary, index.doc_n);
}

void Base::install_stored(ModelFileReader& file, StoredIndex&& index, const std::function<void()>& install_own) {
    // Releasing a large file's contents takes a while: done before the last poll, an interruption
    // meanwhile still leaves the model as it was.
    file.close();
    interruption_.check();
    // Every table keyed by term id keeps its ids: the vocabulary only grew.
    parameters_given_ = ~0U;  // a load gives every parameter
    documents_indexed_ = false;
    vocabulary_ = std::move(index.vocabulary);
    *doc_n_ = index.doc_n;
    if (index.avgdl) avgdl_ = *index.avgdl;
    if (index.dl) dl_ = std::move(*index.dl);
    if (index.freq) freq_ = std::move(*index.freq);
    if (index.df) df_ = std::move(*index.df);
    tf_ = std::move(index.tf);
    idf_ = std::move(index.idf);
    if (install_own) install_own();
    sweep_vocabulary();
}

}  // namespace termsift

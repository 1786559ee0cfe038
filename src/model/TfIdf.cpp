/*
 * Supplies the TF-IDF idf and weight functions to shared routines that build, weigh, save and load
 * the model.
 */
#include "model/TfIdf.hpp"

#include <cmath>

namespace termsift {

namespace {
double formula(double f, double dl, double) { return TFIDF::weight(f, dl); }
}  // namespace

// Zero at df = N - 1, negative at df = N: for N = 4, ln 4 - ln 5 is about -0.22.
double TFIDF::idf(double df, std::size_t doc_n) { return std::log(static_cast<double>(doc_n)) - std::log(1.0 + df); }

void TFIDF::set_tf() { set_presence_weights(formula, Lengths::read); }

void TFIDF::set_idf() { set_idf_from(df(), idf); }

void TFIDF::set_model(const DocumentSource& corpus) { build_presence_model(corpus, idf, formula); }

void TFIDF::save_model(ModelFileWriter& file) const {
    // Must agree with load_model: reading with Avgdl::stored would throw for the missing key.
    save_parameters_and_index(file, {}, Avgdl::not_stored);
}

void TFIDF::load_model(ModelFileReader& file) { load_parameters_and_index(file, {}, Avgdl::not_stored); }

}  // namespace termsift

/*
 * Weighs presence with delta added inside the saturation; set_model and set_tf hand the same bound
 * formula to the base class, so building and re-weighing agree.
 */
#include "model/BM25L.hpp"

#include "model/BM25.hpp"

namespace termsift {

namespace {
auto formula(double k, double b, double delta) {
    return [k, b, delta](double f, double dl, double avgdl) { return BM25L::weight(f, k, b, delta, dl, avgdl); };
}
}  // namespace

double BM25L::weight(double f, double k, double b, double delta, double dl, double avgdl) {
    const double c = f / BM25::length_norm(b, dl, avgdl);
    // Delta goes in before saturation, so a zero f still scores: with k 1.5 and delta 1 it gives
    // 2.5 * 1 / 2.5 = 1.
    const double shifted = c + delta;
    return ((k + 1.0) * shifted) / (shifted + k);
}

void BM25L::set_tf(double k, double b, double delta) { set_presence_weights(formula(k, b, delta), Lengths::read); }

void BM25L::set_model(const DocumentSource& corpus, double k, double b, double delta) {
    build_presence_model(corpus, default_idf, formula(k, b, delta));
    // Stored after the build, so a build that throws leaves the old parameters.
    this->k = k;
    this->b = b;
    this->delta = delta;
}

void BM25L::save_model(ModelFileWriter& file) const {
    save_parameters_and_index(file, {{"k", k}, {"b", b}, {"delta", delta}}, Avgdl::stored);
}

void BM25L::load_model(ModelFileReader& file) {
    load_parameters_and_index(file, {{"k", &k}, {"b", &b}, {"delta", &delta}}, Avgdl::stored);
}

}  // namespace termsift

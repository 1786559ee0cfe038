/*
 * Hands the BM25 weight, with k and b bound into it, to the shared presence-model code that
 * builds, reweights, saves and loads.
 */
#include "model/BM25.hpp"

namespace termsift {

namespace {
auto formula(double k, double b) {
    return [k, b](double f, double dl, double avgdl) { return BM25::weight(f, k, b, dl, avgdl); };
}
}  // namespace

void BM25::set_tf(double k, double b) { set_presence_weights(formula(k, b), Lengths::read); }

void BM25::set_model(const DocumentSource& corpus, double k, double b) {
    // The parameters are stored after the build, so one that throws keeps the old pair.
    build_presence_model(corpus, default_idf, formula(k, b));
    this->k = k;
    this->b = b;
}

void BM25::save_model(ModelFileWriter& file) const {
    save_parameters_and_index(file, {{"k", k}, {"b", b}}, Avgdl::stored);
}

void BM25::load_model(ModelFileReader& file) {
    load_parameters_and_index(file, {{"k", &k}, {"b", &b}}, Avgdl::stored);
}

}  // namespace termsift

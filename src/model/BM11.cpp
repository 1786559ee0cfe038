/*
 * Hands the BM11 weight, with k bound into it, to the shared presence-model code that builds,
 * reweights, saves and loads.
 */
#include "model/BM11.hpp"

namespace termsift {

namespace {
auto formula(double k) {
    return [k](double f, double dl, double avgdl) { return BM11::weight(f, k, dl, avgdl); };
}
}  // namespace

void BM11::set_tf(double k) { set_presence_weights(formula(k), Lengths::read); }

void BM11::set_model(const DocumentSource& corpus, double k) {
    // k is stored after the build, so one that throws keeps the old value.
    build_presence_model(corpus, default_idf, formula(k));
    this->k = k;
}

void BM11::save_model(ModelFileWriter& file) const {
    save_parameters_and_index(file, {{"k", k}}, Avgdl::stored);
}

void BM11::load_model(ModelFileReader& file) { load_parameters_and_index(file, {{"k", &k}}, Avgdl::stored); }

}  // namespace termsift

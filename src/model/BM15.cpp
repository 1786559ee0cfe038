/*
 * Hands the BM15 weight, with k bound into it, to the shared presence-model code that builds,
 * reweights, saves and loads.
 */
#include "model/BM15.hpp"

namespace termsift {

namespace {
auto formula(double k) {
    return [k](double f, double dl, double avgdl) { return BM15::weight(f, k, dl, avgdl); };
}
}  // namespace

// The weight takes dl and avgdl but uses neither, so lengths are ignored.
void BM15::set_tf(double k) { set_presence_weights(formula(k), Lengths::ignored); }

void BM15::set_model(const DocumentSource& corpus, double k) {
    build_presence_model(corpus, default_idf, formula(k));
    this->k = k;
}

void BM15::save_model(ModelFileWriter& file) const {
    save_parameters_and_index(file, {{"k", k}}, Avgdl::stored);
}

void BM15::load_model(ModelFileReader& file) { load_parameters_and_index(file, {{"k", &k}}, Avgdl::stored); }

}  // namespace termsift

/*
 * Weighs presence with BM25's formula and adds delta outside the saturation; building and
 * re-weighing bind the same formula, and saving and loading use the same three parameter names.
 */
#include "model/BM25Plus.hpp"

#include "model/BM25.hpp"

namespace termsift {

namespace {
auto formula(double k, double b, double delta) {
    return [k, b, delta](double f, double dl, double avgdl) { return BM25Plus::weight(f, k, b, delta, dl, avgdl); };
}
}  // namespace

double BM25Plus::weight(double f, double k, double b, double delta, double dl, double avgdl) {
    // Delta is not saturated, so it shifts each weight equally: 1.2 becomes 2.2 with delta 1.
    return BM25::weight(f, k, b, dl, avgdl) + delta;
}

void BM25Plus::set_tf(double k, double b, double delta) { set_presence_weights(formula(k, b, delta), Lengths::read); }

void BM25Plus::set_model(const DocumentSource& corpus, double k, double b, double delta) {
    build_presence_model(corpus, default_idf, formula(k, b, delta));
    // Reached only when the build has succeeded.
    this->k = k;
    this->b = b;
    this->delta = delta;
}

void BM25Plus::save_model(ModelFileWriter& file) const {
    save_parameters_and_index(file, {{"k", k}, {"b", b}, {"delta", delta}}, Avgdl::stored);
}

void BM25Plus::load_model(ModelFileReader& file) {
    load_parameters_and_index(file, {{"k", &k}, {"b", &b}, {"delta", &delta}}, Avgdl::stored);
}

}  // namespace termsift

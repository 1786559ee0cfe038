#pragma once
// BM25L: BM25 with the shift delta added to the length-normalised presence before
// saturation, so every document, also one without the term, gets a positive weight.

#include "model/Base.hpp"

namespace termsift {

class BM25L : public Base {
public:
    void set_tf(double k, double b, double delta);
    void set_model(const DocumentSource& corpus, double k, double b, double delta);
    void save_model(ModelFileWriter& file) const override;
    void load_model(ModelFileReader& file) override;

    // c = f / length_norm, then ((k + 1) * (c + delta)) / ((c + delta) + k).
    static double weight(double f, double k, double b, double delta, double dl, double avgdl);

    double k = 0.0;
    double b = 0.0;
    double delta = 0.0;
};

}  // namespace termsift

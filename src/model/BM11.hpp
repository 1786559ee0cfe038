#pragma once
// BM11: BM25 with full length normalisation (b fixed at 1); its one parameter is k.

#include "model/Base.hpp"

namespace termsift {

class BM11 : public Base {
public:
    void set_tf(double k);
    void set_model(const DocumentSource& corpus, double k);
    void save_model(ModelFileWriter& file) const override;
    void load_model(ModelFileReader& file) override;

    // ((k + 1) * f) / (f + k * (dl / avgdl))
    static double weight(double f, double k, double dl, double avgdl) {
        return ((k + 1.0) * f) / (f + k * (dl / avgdl));
    }

    double k = 0.0;
};

}  // namespace termsift

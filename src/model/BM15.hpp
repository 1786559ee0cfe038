#pragma once
// BM15: BM25 without length normalisation (b fixed at 0); its one parameter is k.

#include "model/Base.hpp"

namespace termsift {

class BM15 : public Base {
public:
    void set_tf(double k);
    void set_model(const DocumentSource& corpus, double k);
    void save_model(ModelFileWriter& file) const override;
    void load_model(ModelFileReader& file) override;

    // ((k + 1) * f) / (f + k)
    static double weight(double f, double k, [[maybe_unused]] double dl, [[maybe_unused]] double avgdl) {
        return ((k + 1.0) * f) / (f + k);
    }

    double k = 0.0;
};

}  // namespace termsift

#pragma once
// BM25+: the BM25 weight plus the shift delta, in every document, also one without the term.

#include "model/Base.hpp"

namespace termsift {

class BM25Plus : public Base {
public:
    void set_tf(double k, double b, double delta);
    void set_model(const DocumentSource& corpus, double k, double b, double delta);
    void save_model(ModelFileWriter& file) const override;
    void load_model(ModelFileReader& file) override;

    static double weight(double f, double k, double b, double delta, double dl, double avgdl);

    double k = 0.0;
    double b = 0.0;
    double delta = 0.0;
};

}  // namespace termsift

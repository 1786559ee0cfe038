#pragma once
// TF-IDF: presence divided by document length, with an IDF of its own, ln(N) - ln(1 + df).

#include "model/Base.hpp"

namespace termsift {

class TFIDF : public Base {
public:
    void set_tf();
    void set_idf();
    void set_model(const DocumentSource& corpus);
    void save_model(ModelFileWriter& file) const override;
    void load_model(ModelFileReader& file) override;

    static double idf(double df, std::size_t doc_n);
    static double weight(double f, double dl) { return f / dl; }
};

}  // namespace termsift

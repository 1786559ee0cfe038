#pragma once
// BM25: presence weights saturated by k and normalised by document length through b, with
// Base's default IDF. The pattern the other BM25-family models follow.

#include "model/Base.hpp"

namespace termsift {

class BM25 : public Base {
public:
    void set_tf(double k, double b) override;
    void set_model(const DocumentSource& corpus, double k, double b) override;
    void save_model(ModelFileWriter& file) const override;
    void load_model(ModelFileReader& file) override;

    // (1 - b) + (b * dl) / avgdl: a document's length relative to the average, damped by b.
    static double length_norm(double b, double dl, double avgdl) { return (1.0 - b) + (b * dl) / avgdl; }
    // ((k + 1) * f) / (f + k * norm): presence f saturated by k, under a document's length norm.
    static double saturate(double f, double k, double norm) { return ((k + 1.0) * f) / (f + k * norm); }
    // The weight of a term with presence f in a document.
    static double weight(double f, double k, double b, double dl, double avgdl) {
        return saturate(f, k, length_norm(b, dl, avgdl));
    }

    double k = 0.0;
    double b = 0.0;
};

}  // namespace termsift

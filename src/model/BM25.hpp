#pragma once
// BM25: presence weights saturated by k and normalised by document length through b, with
// Base's default IDF. The pattern the other BM25-family models follow; the one model that
// overrides Base's virtual set_tf(k, b) and set_model(corpus, k, b).

#include "model/presence_model.hpp"

namespace termsift {

struct BM25Row : PresenceDefaults {
    static constexpr const char* name = "BM25";
    static constexpr const char* title = "BM25";
    static constexpr std::array parameters{Parameter{"k", 1.5}, Parameter{"b", 0.75}};

    // (1 - b) + (b * dl) / avgdl: a document's length relative to the average, damped by b.
    static double length_norm(double b, double dl, double avgdl) { return (1.0 - b) + (b * dl) / avgdl; }
    // ((k + 1) * f) / (f + k * norm): presence f saturated by k, under a document's length norm.
    static double saturate(double f, double k, double norm) { return ((k + 1.0) * f) / (f + k * norm); }
    // The weight of a term with presence f in a document.
    static double weight(double f, double k, double b, double dl, double avgdl) {
        return saturate(f, k, length_norm(b, dl, avgdl));
    }
    static double weight(double f, const std::array<double, 2>& p, double dl, double avgdl) {
        const auto& [k, b] = p;
        return weight(f, k, b, dl, avgdl);
    }
};

class BM25 final : public PresenceModel<BM25Row> {
public:
    void set_tf(double k, double b) override { PresenceModel::set_tf(k, b); }
    void set_model(const DocumentSource& corpus, double k, double b) override {
        PresenceModel::set_model(corpus, k, b);
    }
};

}  // namespace termsift

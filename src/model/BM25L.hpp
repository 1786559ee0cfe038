#pragma once
// BM25L: BM25 with the shift delta added to the length-normalised presence before
// saturation, so every document, also one without the term, gets a positive weight.

#include "model/BM25.hpp"

namespace termsift {

struct BM25LRow : PresenceDefaults {
    static constexpr const char* name = "BM25L";
    static constexpr const char* title = "BM25L";
    static constexpr std::array parameters{Parameter{"k", 1.5}, Parameter{"b", 0.75}, Parameter{"delta", 1.0}};

    // c = f / length_norm, then ((k + 1) * (c + delta)) / ((c + delta) + k).
    static double weight(double f, const std::array<double, 3>& p, double dl, double avgdl) {
        const auto& [k, b, delta] = p;
        const double c = f / BM25Row::length_norm(b, dl, avgdl);
        const double shifted = c + delta;
        return ((k + 1.0) * shifted) / (shifted + k);
    }
};

using BM25L = PresenceModel<BM25LRow>;

}  // namespace termsift

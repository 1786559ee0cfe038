#pragma once
// BM11: BM25 with full length normalisation (b fixed at 1); its one parameter is k.

#include "model/presence_model.hpp"

namespace termsift {

struct BM11Row : PresenceDefaults {
    static constexpr const char* name = "BM11";
    static constexpr const char* title = "BM11";
    static constexpr std::array parameters{Parameter{"k", 1.5}};

    // ((k + 1) * f) / (f + k * (dl / avgdl))
    static double weight(double f, const std::array<double, 1>& p, double dl, double avgdl) {
        const auto& [k] = p;
        return ((k + 1.0) * f) / (f + k * (dl / avgdl));
    }
};

using BM11 = PresenceModel<BM11Row>;

}  // namespace termsift

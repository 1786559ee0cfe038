#pragma once
// BM15: BM25 without length normalisation (b fixed at 0); its one parameter is k.

#include "model/presence_model.hpp"

namespace termsift {

struct BM15Row : PresenceDefaults {
    static constexpr const char* name = "BM15";
    static constexpr const char* title = "BM15";
    static constexpr std::array parameters{Parameter{"k", 1.5}};
    static constexpr auto lengths = Base::Lengths::ignored;

    // ((k + 1) * f) / (f + k)
    static double weight(double f, const std::array<double, 1>& p, double, double) {
        const auto& [k] = p;
        return ((k + 1.0) * f) / (f + k);
    }
};

using BM15 = PresenceModel<BM15Row>;

}  // namespace termsift

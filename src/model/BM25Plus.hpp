#pragma once
// BM25+: the BM25 weight plus the shift delta, in every document, also one without the term.

#include "model/BM25.hpp"

namespace termsift {

struct BM25PlusRow : PresenceDefaults {
    static constexpr const char* name = "BM25Plus";
    static constexpr const char* title = "BM25Plus";
    static constexpr std::array parameters{Parameter{"k", 1.5}, Parameter{"b", 0.75}, Parameter{"delta", 1.0}};

    // BM25's weight + delta.
    static double weight(double f, const std::array<double, 3>& p, double dl, double avgdl) {
        const auto& [k, b, delta] = p;
        return BM25Row::weight(f, k, b, dl, avgdl) + delta;
    }
};

using BM25Plus = PresenceModel<BM25PlusRow>;

}  // namespace termsift

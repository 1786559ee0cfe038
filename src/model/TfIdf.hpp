#pragma once
// TF-IDF: presence divided by document length, with an IDF of its own, ln(N) - ln(1 + df).

#include <cmath>

#include "model/presence_model.hpp"

namespace termsift {

struct TfIdfRow : PresenceDefaults {
    static constexpr const char* name = "TFIDF";
    static constexpr const char* title = "TF-IDF";
    static constexpr std::array<Parameter, 0> parameters{};
    static constexpr auto avgdl = Base::Avgdl::not_stored;

    static double idf(double df, std::size_t doc_n) {
        return std::log(static_cast<double>(doc_n)) - std::log(1.0 + df);
    }
    // f / dl
    static double weight(double f, const std::array<double, 0>&, double dl, double) { return f / dl; }
};

class TFIDF final : public PresenceModel<TfIdfRow> {
public:
    // The model's own IDF of every key of df; other entries of idf stay.
    void set_idf() { set_idf_from(df(), TfIdfRow::idf); }
};

}  // namespace termsift

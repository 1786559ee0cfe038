#pragma once
// BM25T: BM25 with a saturation parameter of its own for every term, found by a damped Newton
// search that starts from the caller's k and drives g(k) = k ln k / (k - 1) towards a target
// set by the term's length-normalised occurrences.

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <string_view>

#include "model/Base.hpp"

namespace termsift {

class BM25T : public Base {
public:
    // The parameter and the weights of every key of df; other entries of optk_set and tf stay.
    void set_tf(double k, double b, double eps, std::uint32_t max_iter);
    // Like any build (init alone too), starts from an empty optk_set.
    void set_model(const DocumentSource& corpus, double k, double b, double eps, std::uint32_t max_iter);
    // set_model over the documents the index holds followed by `corpus`, or over those left when
    // the documents `removed` go, with the stored parameters (the default below of one never given); refusals as
    // PresenceModel's.
    void add_documents(const DocumentSource& corpus);
    void remove_documents(std::span<const std::int64_t> removed);
    // A shard of a larger corpus (see Base::shard_statistics). Each term's sum of ln c runs over
    // the whole corpus in document order, so the shards carry it on one after the other:
    // fold_sum_log_c continues `sums` (each term's sum over the documents before this shard's)
    // over the documents held, with the whole corpus' avgdl and the stored b. weigh_shard then
    // re-weighs with the stored parameters and the sums the last shard ended with.
    TermMap<double> fold_sum_log_c(const CorpusStatistics& whole, TermMap<double> sums) const;
    void weigh_shard(const CorpusStatistics& whole, const TermMap<double>& sum_log_c);
    // set_model's defaults.
    static constexpr double default_k = 1.5;
    static constexpr double default_b = 0.75;
    static constexpr double default_eps = 0.05;
    static constexpr std::uint32_t default_max_iter = 100;
    void save_model(ModelFileWriter& file) const override;
    void load_model(ModelFileReader& file) override;
    // The search for `word`; reaching the df lookup adds `word` to df with 0.0 when absent.
    double compute_optimal_k(std::string_view word, double k, double sum_log_c, double eps, std::uint32_t max_iter);

    // The search itself: `read_df` gives the term's document frequency each time it is needed.
    template <class ReadDf>
    static double optimal_k(double k, double sum_log_c, double eps, std::uint32_t max_iter, ReadDf read_df,
                            const Interruption& interruption);

    const TermMap<double>& optk_set() const { return optk_set_; }
    void set_optk_set(TermMap<double> optk_set);

    double k = 0.0;
    double b = 0.0;
    double eps = 0.0;
    std::uint32_t max_iter = 0;

    std::string_view class_name() const override { return "BM25T"; }

protected:
    void write_own_state(ArchiveWriter& out) const override;
    KnownFormulas own_formulas() const override;
    std::function<void()> read_own_state(ArchiveReader& in, std::size_t terms) override;
    void mark_own_terms(std::vector<bool>& used) const override;
    void renumber_own_terms(std::span<const TermId> new_id) override;
    // optk_set holds one parameter per term of the corpus it was found for.
    void drop_own_corpus_tables() override { optk_set_ = {}; }

private:
    struct Search {
        double k;
        double b;
        double eps;
        std::uint32_t max_iter;
    };
    // The parameters of a rebuild: those stored, set_model's defaults for any never given.
    Search rebuild_search() const;
    void rebuild_from(const DocumentSource& corpus, const Search& search);
    // The parameters of a build, and the optk_set it found.
    void install_search(const Search& search, TermMap<double> optk);
    // `tf` with the columns of every key of index.df; their parameters go into `optk`. Each
    // term's sum of ln c is its sum over the index, or its entry of `sum_log_c` when given.
    TermMap<WeightColumn> weigh(const IndexView& index, TermMap<WeightColumn> tf, const Search& search,
                                TermMap<double>& optk, const TermMap<double>* sum_log_c = nullptr) const;

    TermMap<double> optk_set_;
};

template <class ReadDf>
double BM25T::optimal_k(double k, double sum_log_c, double eps, std::uint32_t max_iter, ReadDf read_df,
                        const Interruption& interruption) {
    double alpha = 1.0;
    double upper_bound = k;
    const auto state = [&] {
        return std::array{std::bit_cast<std::uint64_t>(k), std::bit_cast<std::uint64_t>(alpha),
                          std::bit_cast<std::uint64_t>(upper_bound)};
    };
    for (std::uint32_t i = 0; i < max_iter; ++i) {
        interruption.check_every(i + 1, 1 << 16);
        const auto before = state();
        double g_value = k;
        double g_prime = 0.0;
        if (k > 1.0) {
            g_value = std::log(k) * (k / (k - 1.0));
            g_prime = ((k - 1.0) - std::log(k)) / ((k - 1.0) * (k - 1.0));
        }
        if (std::fabs(g_prime) < eps) return k;
        const double target = (sum_log_c + 1.0) / read_df();
        const double f_value = (g_value - target) * (g_value - target);
        const double f_prime = 2.0 * (g_value - target) * g_prime;
        // Signed on purpose: a negative slope (g below the target) ends the search too.
        if (f_prime < eps) return k;
        const double k_new = k - f_value / f_prime;
        const double step = std::fabs(k_new - k);
        if (step < eps) return k_new;
        if (step < upper_bound) {
            upper_bound = step;
            k = k_new;
        } else {
            alpha = alpha * 0.5;  // never reset: each later damped step is half as long again
            k = k - alpha * (f_value / f_prime);
        }
        // An iteration that changed nothing would repeat itself up to max_iter (which eps <= 0
        // and a huge max_iter can make billions): its k is the result already.
        if (state() == before) return k;
    }
    return k;
}

}  // namespace termsift

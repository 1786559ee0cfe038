// The keeper of a pruned search's best documents: whatever the order of the offers, its result is
// the best n of the scores with every document not offered scoring the base, ordered as
// select_top orders them; and its bar never rises above the n-th best score.

#include "third_party/doctest/doctest.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "search/best_so_far.hpp"
#include "search/top_k.hpp"

using namespace termsift;

TEST_CASE("BestSoFar keeps the best n of any order of offers, the others scoring the base") {
    std::mt19937_64 rng(17);
    std::vector<std::pair<double, std::uint32_t>> kept;
    std::vector<Candidate> scratch;
    for (int round = 0; round < 300; ++round) {
        const std::size_t doc_n = 1 + rng() % 200;
        const std::size_t n = 1 + rng() % doc_n;
        const double base = round % 3 == 0 ? 0.25 : 0.0;
        // Few distinct values, so that ties decide many places; a document scoring the base or
        // less is never offered (as the searches offer only scores above it).
        std::vector<double> scores(doc_n, base);
        std::vector<std::uint32_t> offered;
        for (std::uint32_t d = 0; d < doc_n; ++d) {
            if (rng() % 4 == 0) continue;
            const double score = 0.25 * static_cast<double>(rng() % 9);
            if (score <= base) continue;
            scores[d] = score;
            offered.push_back(d);
        }
        std::shuffle(offered.begin(), offered.end(), rng);

        BestSoFar best(n, doc_n, kept);
        std::vector<std::uint32_t> expected;
        select_top(scores, n, scratch, expected);
        for (const std::uint32_t d : offered) {
            best.offer(scores[d], d);
            if (best.pruning()) CHECK(best.bar() <= scores[expected.back()]);
        }
        std::vector<std::uint32_t> out;
        std::vector<double> out_scores;
        best.result(out, out_scores, base);
        REQUIRE(out == expected);
        for (std::size_t i = 0; i < out.size(); ++i) CHECK(out_scores[i] == scores[out[i]]);
    }
}

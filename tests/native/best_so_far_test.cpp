// The keeper of a pruned search's best documents: whatever the order of the offers, its result is
// the best n of the scores with every document not offered scoring the base, ordered as
// select_top orders them; and its bar never rises above the n-th best score, nor does a floor
// raised to at most that score change the result.

#include "third_party/doctest/doctest.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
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

namespace {

// The best n of the allowed documents: by descending score, equal scores by ascending index.
std::vector<std::uint32_t> exhaustive_best(const std::vector<double>& scores, const std::vector<bool>& allowed,
                                           std::size_t n) {
    std::vector<std::uint32_t> docs;
    for (std::uint32_t d = 0; d < scores.size(); ++d) {
        if (allowed[d]) docs.push_back(d);
    }
    std::sort(docs.begin(), docs.end(),
              [&](std::uint32_t a, std::uint32_t b) { return scores[a] != scores[b] ? scores[a] > scores[b] : a < b; });
    docs.resize(n);
    return docs;
}

}  // namespace

TEST_CASE("BestSoFar under a floor at most the n-th best keeps the best n of the allowed documents") {
    // Offered scores are base + 0.25 * [1, steps], so that ties decide many places; documents not
    // offered score the base. Without a floor, negative scores must be kept as any others.
    struct Kind {
        const char* name;
        double base;
        std::uint64_t steps;
        bool floored;
    };
    const Kind kinds[] = {
        {"above zero, a floor", 0.0, 12, true},
        {"above a positive base, a floor", 0.25, 12, true},
        {"all negative, no floor", -8.0, 30, false},
        {"negative and positive, no floor", -8.0, 50, false},
        {"negative and positive, a floor", -8.0, 50, true},
    };
    std::mt19937_64 rng(23);
    std::vector<std::pair<double, std::uint32_t>> kept;
    for (const Kind& kind : kinds) {
        for (int round = 0; round < 200; ++round) {
            INFO(kind.name);
            CAPTURE(round);
            // Odd rounds filter; rounds 0 and 1 (mod 4) keep at most 32 (in a heap), 2 and 3 more
            // where the filter allows them (in a buffer).
            const std::size_t doc_n = 1 + rng() % 400;
            std::vector<bool> allowed(doc_n, true);
            std::vector<std::uint64_t> bits((doc_n + 63) / 64, 0);
            std::size_t allowed_n = 0;
            for (std::uint32_t d = 0; d < doc_n; ++d) {
                if (round % 2 == 1) allowed[d] = d == 0 || rng() % 4 != 0;
                if (allowed[d]) bits[d / 64] |= std::uint64_t{1} << (d % 64);
                allowed_n += allowed[d] ? 1 : 0;
            }
            std::size_t n = 1 + rng() % std::min<std::size_t>(32, allowed_n);
            if (round % 4 >= 2 && allowed_n > 32) n = 33 + rng() % (allowed_n - 32);
            CAPTURE(n);

            std::vector<double> scores(doc_n, kind.base);
            std::vector<std::uint32_t> offered;
            for (std::uint32_t d = 0; d < doc_n; ++d) {
                if (rng() % 4 == 0) continue;
                scores[d] = kind.base + 0.25 * static_cast<double>(1 + rng() % kind.steps);
                offered.push_back(d);
            }
            std::shuffle(offered.begin(), offered.end(), rng);
            const std::vector<std::uint32_t> expected = exhaustive_best(scores, allowed, n);
            const double nth = scores[expected.back()];

            // A floor where n offered allowed documents reach it (then the n-th of them is the
            // n-th best): that score exactly, or below it, on or between the scores' steps.
            bool raise = false;
            double floor = -INFINITY;
            std::vector<double> reachable;
            for (const std::uint32_t d : offered) {
                if (allowed[d]) reachable.push_back(scores[d]);
            }
            if (kind.floored && reachable.size() >= n) {
                std::nth_element(reachable.begin(), reachable.begin() + static_cast<std::ptrdiff_t>(n - 1),
                                 reachable.end(), std::greater<>());
                REQUIRE(reachable[n - 1] == nth);
                const double below[] = {0.0, 0.125, 0.25 * static_cast<double>(1 + rng() % 8), nth - kind.base};
                floor = nth - below[rng() % 4];
                raise = true;
            }
            CAPTURE(floor);
            // Before any offer in a third of the rounds, so that it prunes before n are kept.
            const std::size_t raise_at = round % 3 == 0 ? 0 : rng() % (offered.size() + 1);

            BestSoFar best(n, doc_n, kept, round % 2 == 1 ? bits.data() : nullptr);
            std::size_t accepted = 0;                     // allowed offers at or above the floor
            std::vector<bool> below_floor(doc_n, false);  // offered after the floor, below it
            double in_force = -INFINITY;
            for (std::size_t i = 0; i <= offered.size(); ++i) {
                if (raise && i == raise_at) {
                    best.raise_floor(floor);
                    best.raise_floor(floor - 1.0);  // a lower one leaves it
                    in_force = floor;
                    CHECK(best.bar() >= floor);
                }
                // bar() reads 0.0 until n are kept, a bound only where the scores are not
                // negative; the searches use it once it is above zero.
                if (kind.base >= 0.0 || best.pruning()) CHECK(best.bar() <= nth);
                // Until n are kept, only a floor above zero prunes.
                if (accepted < n) CHECK(best.pruning() == (in_force > 0.0));
                if (i == offered.size()) break;
                const std::uint32_t d = offered[i];
                if (allowed[d] && scores[d] >= in_force) ++accepted;
                if (scores[d] < in_force) below_floor[d] = true;
                best.offer(scores[d], d);
            }
            CHECK(std::none_of(kept.begin(), kept.end(), [&](const std::pair<double, std::uint32_t>& entry) {
                return below_floor[entry.second] || !allowed[entry.second];
            }));

            std::vector<std::uint32_t> out;
            std::vector<double> out_scores;
            best.result(out, out_scores, kind.base);
            REQUIRE(out == expected);
            for (std::size_t i = 0; i < out.size(); ++i) CHECK(out_scores[i] == scores[out[i]]);
        }
    }
}

#include "search/top_k.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace termsift {

std::uint64_t result_key(double score) {
    if (std::isnan(score)) return UINT64_MAX;
    const auto bits = std::bit_cast<std::uint64_t>(score + 0.0);  // -0.0 + 0.0 is +0.0
    // Numbers in ascending order as unsigned integers, then turned round: higher scores first.
    // No number reaches UINT64_MAX (only a NaN's bits would).
    const std::uint64_t ascending = (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
    return ~ascending;
}

namespace {

// Every this many documents one is sampled, and the sample's best 2n / sampled give the floor.
constexpr std::size_t sampled = 16;

// A score that about 2n documents reach, judged from a sample: a floor that keeps most documents
// out of the selection from the start, where a bar built up from nothing lets many in on the
// way. Minus infinity where n is too small for the sample to tell. Leaves `scratch` empty.
double sampled_floor(std::span<const double> scores, std::size_t n, std::vector<Candidate>& scratch) {
    if (n < 64 || scores.size() < 32 * n) return -std::numeric_limits<double>::infinity();
    const std::size_t best = 2 * n / sampled;
    for (std::size_t i = 0; i < scores.size(); i += sampled) {
        if (scores[i] > 0.0) scratch.push_back({result_key(scores[i]), static_cast<std::uint32_t>(i)});
    }
    double floor = -std::numeric_limits<double>::infinity();
    if (scratch.size() >= best) {
        std::nth_element(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(best - 1), scratch.end());
        floor = scores[scratch[best - 1].doc];
    }
    scratch.clear();
    return floor;
}

// select_top where documents scoring below `floor` stay out; false, with `out` empty, where a
// floor above zero lets in fewer than n, too few to tell the n best.
bool select_above(std::span<const double> scores, std::size_t n, double floor, std::vector<Candidate>& scratch,
                  std::vector<std::uint32_t>& out) {
    // Documents scoring zero (most of them: those no token reaches) are one group, taken in
    // index order only where fewer than n others score above zero. The others go through a
    // candidate buffer of 2n: whenever it fills, its n best stay, and only documents better than
    // the n-th of them get in. Each compaction costs O(n) and follows n insertions, so the pass is
    // O(N), and only the final n are sorted.
    const std::size_t capacity = 2 * n;
    Candidate bar{UINT64_MAX, UINT32_MAX};  // bounds nothing until the buffer first fills
    double bar_score = floor;
    const auto offer = [&](std::uint32_t i) {
        const Candidate candidate{result_key(scores[i]), i};
        if (!(candidate < bar)) return;
        scratch.push_back(candidate);
        if (scratch.size() < capacity) return;
        std::nth_element(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n - 1), scratch.end());
        scratch.resize(n);
        bar = scratch.back();
        bar_score = scores[bar.doc];
    };
    // A block at a time, the documents that may enter are picked without a branch (zeros, and
    // numbers below the bar, stay out; NaN gets through to the exact comparison), since which
    // documents score zero follows no pattern a branch predictor could learn.
    constexpr std::size_t block = 256;
    std::array<std::uint32_t, block> picked{};
    for (std::size_t first = 0; first < scores.size(); first += block) {
        const std::size_t end = std::min(scores.size(), first + block);
        std::size_t count = 0;
        for (std::size_t i = first; i < end; ++i) {
            const double score = scores[i];
            picked[count] = static_cast<std::uint32_t>(i);
            count += static_cast<std::size_t>((score != 0.0) & !(score < bar_score));
        }
        for (std::size_t j = 0; j < count; ++j) offer(picked[j]);
    }
    if (floor > 0.0) {
        // NaN got through the test above; only numbers at the floor or above count.
        std::erase_if(scratch, [&](const Candidate& c) { return !(scores[c.doc] >= floor); });
        if (scratch.size() < n) {
            scratch.clear();
            return false;
        }
    }
    std::sort(scratch.begin(), scratch.end());
    if (scratch.size() > n) scratch.resize(n);
    const std::uint64_t zero = result_key(0.0);
    const auto above_zero =
        std::partition_point(scratch.begin(), scratch.end(), [&](const Candidate& c) { return c.key < zero; });
    for (auto c = scratch.begin(); c != above_zero; ++c) out.push_back(c->doc);
    for (std::uint32_t i = 0; out.size() < n && i < scores.size(); ++i) {
        if (scores[i] == 0.0) out.push_back(i);
    }
    for (auto c = above_zero; out.size() < n && c != scratch.end(); ++c) out.push_back(c->doc);
    return true;
}

}  // namespace

void select_top(std::span<const double> scores, std::size_t n, std::vector<Candidate>& scratch,
                std::vector<std::uint32_t>& out) {
    if (scores.size() > UINT32_MAX) throw std::length_error("document indices are 32-bit: at most 4294967295 scores");
    out.clear();
    scratch.clear();
    if (n == 0) return;
    // n documents at a floor above zero rank before every other: the zero group, NaN and the
    // numbers below it.
    const double floor = sampled_floor(scores, n, scratch);
    if (floor > 0.0 && select_above(scores, n, floor, scratch, out)) return;
    select_above(scores, n, -std::numeric_limits<double>::infinity(), scratch, out);
}

}  // namespace termsift

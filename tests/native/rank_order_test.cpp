// Rank orders on their own: a cursor's skips land where a binary search over the rest of its row
// says, and rank_by's order, rows and bitmaps are what sorting the documents, then each row's
// ranks, one by one gives, on generated rows and keys.

#include "third_party/doctest/doctest.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "index/postings.hpp"
#include "weights/rank_order.hpp"

using namespace termsift;

namespace {

constexpr std::uint32_t none = RankCursor::none;

// A row's ascending ranks as a cursor reads them: followed by `none`.
struct Row {
    std::vector<std::uint32_t> ranks;

    RankCursor cursor() const { return {ranks.data(), ranks.data() + ranks.size() - 1}; }
    // Where a skip from `at` to `target` must land: the first rank at or after it from there on,
    // else the closing `none`.
    std::size_t lower_bound(std::size_t at, std::uint32_t target) const {
        return static_cast<std::size_t>(
            std::lower_bound(ranks.begin() + static_cast<std::ptrdiff_t>(at), ranks.end(), target) - ranks.begin());
    }
};

// Rows of `count` ranks from `first` on: gaps of 1 (runs) with probability `run_share`, else of
// 1 to `max_gap`; with `at_top`, shifted so that the last rank is the highest there can be.
struct Shape {
    const char* name;
    std::size_t count;
    std::uint64_t first;
    double run_share;
    std::uint64_t max_gap;
    bool at_top;
};

const Shape shapes[] = {
    {"empty", 0, 0, 0.0, 1, false},
    {"one rank, 0", 1, 0, 0.0, 1, false},
    {"one rank", 1, 70'000, 0.0, 1, false},
    {"one rank, the highest", 1, 0, 0.0, 1, true},
    {"long, sparse", 5000, 3, 0.0, 1000, false},
    {"long, dense runs", 5000, 0, 0.95, 300, false},
    {"big gaps", 300, 7, 0.0, std::uint64_t{1} << 23, false},
    {"runs and gaps up to the highest rank", 2000, 0, 0.7, 40, true},
};

Row make_row(const Shape& shape, std::mt19937_64& rng) {
    std::bernoulli_distribution run(shape.run_share);
    std::uniform_int_distribution<std::uint64_t> gap(1, shape.max_gap);
    std::vector<std::uint64_t> wide;
    std::uint64_t at = shape.first;
    for (std::size_t i = 0; i < shape.count; ++i) {
        wide.push_back(at);
        at += run(rng) ? 1 : gap(rng);
    }
    if (shape.at_top && !wide.empty()) {
        const std::uint64_t shift = (none - 1) - wide.back();
        for (std::uint64_t& rank : wide) rank += shift;
    }
    Row row;
    for (const std::uint64_t rank : wide) {
        REQUIRE(rank < none);
        row.ranks.push_back(static_cast<std::uint32_t>(rank));
    }
    row.ranks.push_back(none);
    return row;
}

void require_at(const RankCursor& cursor, const Row& row, std::size_t at) {
    REQUIRE(cursor.position() == row.ranks.data() + at);
    REQUIRE(cursor.rank() == row.ranks[at]);
}

}  // namespace

TEST_CASE("RankCursor::skip_to from every place of a row's first ranks, to every target near a rank") {
    // Targets on, just before and just after each rank, and past them all: every length of
    // gallop, and every place the binary search after it may end.
    std::mt19937_64 rng(41);
    for (const Shape& shape : shapes) {
        INFO(shape.name);
        const Row row = make_row(shape, rng);
        const std::size_t size = row.ranks.size() - 1;
        std::vector<std::uint32_t> targets{0, none - 1, none};
        for (const std::uint32_t rank : row.ranks) {
            if (rank == none) continue;
            targets.push_back(rank);
            if (rank > 0) targets.push_back(rank - 1);
            targets.push_back(rank + 1);
        }
        const std::size_t places = std::min<std::size_t>(size, 100);
        for (std::size_t start = 0; start <= places; ++start) {
            for (const std::uint32_t target : targets) {
                CAPTURE(start);
                CAPTURE(target);
                RankCursor cursor = row.cursor();
                for (std::size_t i = 0; i < start; ++i) cursor.advance();
                cursor.skip_to(target);
                require_at(cursor, row, row.lower_bound(start, target));
            }
        }
    }
}

TEST_CASE("RankCursor::skip_to along nondecreasing targets between advances, and on past the end") {
    std::mt19937_64 rng(47);
    for (const Shape& shape : shapes) {
        INFO(shape.name);
        const Row row = make_row(shape, rng);
        const std::size_t size = row.ranks.size() - 1;
        for (int walk = 0; walk < 40; ++walk) {
            CAPTURE(walk);
            RankCursor cursor = row.cursor();
            std::size_t at = 0;
            std::uint32_t target = 0;
            int past_end = 0;  // skips made at the end, which must stay there
            while (past_end < 3) {
                if (at < size && rng() % 3 == 0) {
                    cursor.advance();
                    ++at;
                } else {
                    // The current rank or just after it, a rank further on or just after
                    // it (near and far), anywhere up to past the last, or `none`.
                    const std::size_t ahead = std::min(size, at + (std::size_t{1} << (rng() % 14)) - 1);
                    const std::uint64_t top = size == 0 ? 0 : std::uint64_t{row.ranks[size - 1]} + 2;
                    const std::uint64_t next[] = {row.ranks[at],
                                                  std::uint64_t{row.ranks[at]} + 1 + rng() % 3,
                                                  row.ranks[ahead],
                                                  std::uint64_t{row.ranks[ahead]} + 1,
                                                  target + rng() % (top - std::min<std::uint64_t>(top, target) + 1),
                                                  none};
                    const std::uint64_t pick = next[rng() % std::size(next)];
                    target = std::max(target, static_cast<std::uint32_t>(std::min<std::uint64_t>(pick, none)));
                    CAPTURE(target);
                    cursor.skip_to(target);
                    at = row.lower_bound(at, target);
                    if (at == size) ++past_end;
                }
                require_at(cursor, row, at);
            }
            CHECK(cursor.rank() == none);
        }
    }
}

TEST_CASE("a default RankCursor reads none, and skips stay there") {
    RankCursor cursor;
    CHECK(cursor.rank() == none);
    for (const std::uint32_t target : {std::uint32_t{0}, std::uint32_t{1}, none - 1, none}) {
        cursor.skip_to(target);
        CHECK(cursor.rank() == none);
    }
}

namespace {

// Row sizes around the bitmap threshold (doc_n / rank_bitmap_share, and one either side), empty,
// one, every document and random ones; each row's documents at random, ascending.
Postings random_postings(std::size_t doc_n, std::mt19937_64& rng) {
    const std::size_t threshold = doc_n / rank_bitmap_share;
    std::vector<std::size_t> sizes{
        0, 0, 1, threshold, threshold + 1, doc_n, rng() % (doc_n + 1), rng() % (3 * threshold + 2)};
    if (threshold > 0) sizes.push_back(threshold - 1);
    for (std::size_t& size : sizes) size = std::min(size, doc_n);
    std::shuffle(sizes.begin(), sizes.end(), rng);

    std::vector<std::size_t> offsets{0};
    std::vector<std::uint32_t> docs;
    std::vector<std::uint32_t> all(doc_n);
    std::iota(all.begin(), all.end(), std::uint32_t{0});
    for (const std::size_t size : sizes) {
        std::shuffle(all.begin(), all.end(), rng);
        std::vector<std::uint32_t> row(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(size));
        std::sort(row.begin(), row.end());
        docs.insert(docs.end(), row.begin(), row.end());
        offsets.push_back(docs.size());
    }
    Postings postings;
    postings.offsets = std::move(offsets);
    postings.docs = std::move(docs);
    return postings;
}

// Keys that tie often (a few values, zeros of either sign, infinities, NaN), or that rarely tie
// (NaN aside).
std::vector<double> random_keys(std::size_t doc_n, bool ties, std::mt19937_64& rng) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> values{-1.5, -0.0, 0.0, 0.25, 2.0, inf, -inf, nan};
    std::uniform_real_distribution<double> real(-10.0, 10.0);
    std::vector<double> key(doc_n);
    for (double& k : key) {
        if (ties) {
            k = values[rng() % values.size()];
        } else {
            k = rng() % 10 == 0 ? nan : real(rng);
        }
    }
    return key;
}

// Documents by key (descending, or ascending), NaN after every number, equal keys by document.
std::vector<std::uint32_t> sorted_documents(const std::vector<double>& key, bool ascending) {
    std::vector<std::uint32_t> numbers;
    std::vector<std::uint32_t> nans;
    for (std::uint32_t d = 0; d < key.size(); ++d) (std::isnan(key[d]) ? nans : numbers).push_back(d);
    std::sort(numbers.begin(), numbers.end(), [&](std::uint32_t a, std::uint32_t b) {
        if (key[a] != key[b]) return ascending ? key[a] < key[b] : key[a] > key[b];
        return a < b;
    });
    numbers.insert(numbers.end(), nans.begin(), nans.end());
    return numbers;
}

}  // namespace

TEST_CASE("rank_by orders documents by key and lists every row's ranks, with bitmaps for the long rows") {
    std::mt19937_64 rng(43);
    // Sizes on either side of a word's end and of the bitmap threshold's steps.
    for (const std::size_t doc_n : {0, 1, 2, 63, 64, 65, 127, 128, 200, 256, 383, 1000, 4096, 5000}) {
        for (const bool ascending : {false, true}) {
            for (const bool ties : {true, false}) {
                CAPTURE(doc_n);
                CAPTURE(ascending);
                CAPTURE(ties);
                const std::vector<double> key = random_keys(doc_n, ties, rng);
                const Postings postings = random_postings(doc_n, rng);
                const RankOrder order = rank_by(key, ascending, postings);

                const std::vector<std::uint32_t> doc_of = sorted_documents(key, ascending);
                REQUIRE(order.doc_of == doc_of);
                REQUIRE(order.key.size() == doc_n);
                std::vector<std::uint32_t> rank_of(doc_n);
                for (std::uint32_t r = 0; r < doc_n; ++r) {
                    CHECK(std::bit_cast<std::uint64_t>(order.key[r]) == std::bit_cast<std::uint64_t>(key[doc_of[r]]));
                    rank_of[doc_of[r]] = r;
                }

                const std::size_t words = (doc_n + 63) / 64;
                for (std::size_t r = 0; r < postings.rows(); ++r) {
                    const auto docs = postings.row(r);
                    CAPTURE(r);
                    CAPTURE(docs.size());
                    std::vector<std::uint32_t> ranks;
                    for (const std::uint32_t d : docs) ranks.push_back(rank_of[d]);
                    std::sort(ranks.begin(), ranks.end());

                    std::vector<std::uint32_t> walked;
                    for (RankCursor cursor = order.row(r); cursor.rank() != none && walked.size() <= doc_n;
                         cursor.advance()) {
                        walked.push_back(cursor.rank());
                    }
                    CHECK(walked == ranks);

                    // A bitmap where the row lists at least doc_n / rank_bitmap_share documents
                    // (rounded down) and is not empty; every bit of every word as the ranks say,
                    // those past the last document clear.
                    const bool long_row = !docs.empty() && docs.size() >= doc_n / rank_bitmap_share;
                    const std::uint64_t* bits = order.row_bits(r);
                    REQUIRE((bits != nullptr) == long_row);
                    if (bits == nullptr) continue;
                    std::vector<std::uint64_t> want(words, 0);
                    for (const std::uint32_t rank : ranks) want[rank / 64] |= std::uint64_t{1} << (rank % 64);
                    CHECK(std::vector<std::uint64_t>(bits, bits + words) == want);
                }
            }
        }
    }
}

#pragma once
// Documents renumbered by a key that orders every term's weights at once, for searches that skip
// documents: by descending present weight where a term's weight depends only on its presence,
// by ascending length norm where it falls as the norm grows. In that order a term's weight never
// rises along its postings, so every weight from a rank on is bounded by the weight at that rank.

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace termsift {

struct Postings;

// A forward walk over one row's ranks, ascending. A row is a plain array of ranks that ends with
// `none`, so that reading the current rank needs no test for the end; skips gallop, since the
// searches skip far along the long rows of common terms.
class RankCursor {
public:
    static constexpr std::uint32_t none = UINT32_MAX;  // past the last rank (ranks are below it)

    RankCursor() = default;
    // Ranks [first, end), ascending, where *end is `none`.
    RankCursor(const std::uint32_t* first, const std::uint32_t* end) : at_(first), end_(end) {}

    // The current rank, or `none` past the end.
    std::uint32_t rank() const { return *at_; }
    void advance() { ++at_; }
    // Moves to the first rank at or after `target`: one step where it is next, else galloping
    // ahead and a binary search within the last stride.
    void skip_to(std::uint32_t target) {
        if (*at_ >= target) return;
        const std::uint32_t* low = at_;
        std::size_t step = 1;
        while (step < static_cast<std::size_t>(end_ - low) && low[step] < target) {
            low += step;
            step *= 2;
        }
        const std::uint32_t* high = step < static_cast<std::size_t>(end_ - low) ? low + step : end_;
        at_ = std::lower_bound(low + 1, high, target);
    }
    // The current rank's place in its row, for data kept aligned with the ranks.
    const std::uint32_t* position() const { return at_; }

private:
    static constexpr std::uint32_t past_end = none;
    const std::uint32_t* at_ = &past_end;
    const std::uint32_t* end_ = &past_end;
};

// Searches over ranks bound the weights window by window: from each multiple of this on.
inline constexpr std::size_t rank_window = 2048;

struct RankOrder {
    std::vector<std::uint32_t> doc_of;  // rank -> document
    std::vector<double> key;            // rank -> the document's key; NaN ranks last
    std::vector<std::uint32_t> ranks;   // every posting row as ascending ranks, each ended by `none`
    std::vector<std::size_t> offsets;   // row r is [offsets[r], offsets[r + 1] - 1), then its `none`
    // Rows that list many documents also have a bitmap over ranks (testing a bit costs less than
    // a skip along them): row r's at bits[bitmap_of[r] * words], where bitmap_of[r] != none.
    std::vector<std::uint32_t> bitmap_of;
    std::vector<std::uint64_t> bits;
    std::size_t words = 0;

    RankCursor row(std::size_t r) const { return {ranks.data() + offsets[r], ranks.data() + offsets[r + 1] - 1}; }
    const std::uint64_t* row_bits(std::size_t r) const {
        return bitmap_of.empty() || bitmap_of[r] == RankCursor::none ? nullptr : bits.data() + bitmap_of[r] * words;
    }
};

// Rows that list at least this share of the documents get a bitmap over ranks.
inline constexpr std::size_t rank_bitmap_share = 128;  // 1 / 128

// Documents by descending key (ascending with `ascending`), equal keys by ascending document,
// NaN last: doc_of and key only.
RankOrder rank_documents(std::span<const double> key, bool ascending);

// rank_documents, and every row of `postings` translated to ranks.
RankOrder rank_by(std::span<const double> key, bool ascending, const Postings& postings);

}  // namespace termsift

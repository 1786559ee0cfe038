#pragma once
// Documents renumbered by a key that orders every term's weights at once, for searches that skip
// documents: by descending present weight where a term's weight depends only on its presence,
// by ascending length norm where it falls as the norm grows. In that order a term's weight never
// rises along its postings, so every weight from a rank on is bounded by the weight at that rank.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace termsift {

struct Postings;

// A forward walk over one row's ranks, ascending. Rows are kept as gaps between ranks, two bytes
// each (six for a gap of 65,535 or more): half the room of the ranks themselves.
class RankCursor {
public:
    static constexpr std::uint32_t none = UINT32_MAX;  // past the last rank (ranks are below it)

    RankCursor() = default;
    RankCursor(const std::uint16_t* begin, const std::uint16_t* end) : next_(begin), end_(end) { advance(); }

    // The current rank, or `none` past the end.
    std::uint32_t rank() const { return rank_; }
    void advance() {
        if (next_ == end_) {
            rank_ = none;
            return;
        }
        std::uint32_t gap = *next_++;
        if (gap == escape) {
            gap = next_[0] | std::uint32_t{next_[1]} << 16;
            next_ += 2;
        }
        rank_ = previous_ + gap;
        previous_ = rank_;
    }
    // Moves to the first rank at or after `target`.
    void skip_to(std::uint32_t target) {
        while (rank_ < target) advance();
    }

    // Just past the current rank's code, for data kept aligned with each rank's last code.
    const std::uint16_t* code_end() const { return next_; }

    static constexpr std::uint16_t escape = UINT16_MAX;

private:
    const std::uint16_t* next_ = nullptr;
    const std::uint16_t* end_ = nullptr;
    std::uint32_t previous_ = 0;
    std::uint32_t rank_ = none;
};

// Searches over ranks bound the weights window by window: from each multiple of this on.
inline constexpr std::size_t rank_window = 2048;

struct RankOrder {
    std::vector<std::uint32_t> doc_of;  // rank -> document
    std::vector<double> key;            // rank -> the document's key; NaN ranks last
    std::vector<std::uint16_t> gaps;    // every posting row as ascending ranks, coded as gaps
    std::vector<std::size_t> offsets;   // row r's gaps are [offsets[r], offsets[r + 1])

    RankCursor row(std::size_t r) const { return {gaps.data() + offsets[r], gaps.data() + offsets[r + 1]}; }
};

// Appends the code of a gap between two ranks of a row.
void append_gap(std::vector<std::uint16_t>& codes, std::uint32_t gap);

// Documents by descending key (ascending with `ascending`), equal keys by ascending document,
// NaN last: doc_of and key only.
RankOrder rank_documents(std::span<const double> key, bool ascending);

// rank_documents, and every row of `postings` translated to ranks.
RankOrder rank_by(std::span<const double> key, bool ascending, const Postings& postings);

}  // namespace termsift

/*
 * Turns dense weight columns into compact ones that share as much as possible. For columns of the
 * expected length, a first pass over the data votes for a background weight per document, and a
 * second keeps only the entries that differ from it. A further vote over those entries picks a
 * foreground weight per document. Columns whose differences all match the foreground become
 * presence rows; the others keep their own values. Columns of another length are stored singly.
 */
#include "weights/stored_columns.hpp"

#include <bit>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "weights/column_builders.hpp"

namespace termsift {

namespace {

// Weights are compared by bit pattern so that columns come back exactly: +0.0 and -0.0 count as
// different, and a NaN equals another with the same bits, which == would deny.
std::uint64_t bits_of(double w) { return std::bit_cast<std::uint64_t>(w); }

// The bit pattern that most votes name, per document, found in one pass (Boyer-Moore majority
// vote): the majority where there is one, else some value that was voted for.
class MajorityVote {
public:
    // A document that gets no vote keeps pattern 0, which reads back as +0.0.
    explicit MajorityVote(std::size_t docs) : candidate_(docs, 0), votes_(docs, 0) {}

    void cast(std::size_t doc, std::uint64_t bits) {
        if (votes_[doc] == 0) {
            candidate_[doc] = bits;
            votes_[doc] = 1;
        } else {
            // Adding the largest size_t wraps around to subtract one; the count is at least 1
            // here, so it cannot drop below 0. Votes A, B, C go to A with 1, then 0, then C with
            // 1, so C wins without a majority.
            votes_[doc] += bits == candidate_[doc] ? 1 : std::size_t(-1);
        }
    }
    std::uint64_t winner(std::size_t doc) const { return candidate_[doc]; }
    std::vector<double> winners() const {
        std::vector<double> out(candidate_.size());
        for (std::size_t d = 0; d < out.size(); ++d) out[d] = std::bit_cast<double>(candidate_[d]);
        return out;
    }

private:
    std::vector<std::uint64_t> candidate_;
    std::vector<std::size_t> votes_;
};

// Per column of doc_n weights, the documents where it differs from the background, with the
// weights there.
struct Differences {
    // Row r belongs to the r-th entry of the column list, not to dense column r.
    Postings postings;
    std::vector<double> values;  // aligned with postings.docs
};

std::vector<std::size_t> columns_of_length(const DenseColumns& dense, std::size_t doc_n) {
    std::vector<std::size_t> out;
    for (std::size_t c = 0; c < dense.size(); ++c) {
        if (dense.length(c) == doc_n) out.push_back(c);
    }
    return out;
}

MajorityVote background_of(const DenseColumns& dense, std::span<const std::size_t> columns, std::size_t doc_n,
                           std::vector<double>& scratch, const Interruption& interruption) {
    MajorityVote vote(doc_n);
    std::size_t work = 0;
    for (const std::size_t c : columns) {
        interruption.check_after(doc_n + 1, work, poll_period);
        dense.read(c, scratch);
        for (std::size_t d = 0; d < doc_n; ++d) vote.cast(d, bits_of(scratch[d]));
    }
    return vote;
}

// Reads every column a second time, since the background is known only after all have voted.
// Documents are scanned in order, so each row's list is ascending.
Differences differences_from(const MajorityVote& background, const DenseColumns& dense,
                             std::span<const std::size_t> columns, std::size_t doc_n, std::vector<double>& scratch,
                             const Interruption& interruption) {
    Differences out;
    std::vector<std::size_t> offsets{0};
    offsets.reserve(columns.size() + 1);
    std::vector<std::uint32_t> docs;
    std::size_t work = 0;
    for (const std::size_t c : columns) {
        interruption.check_after(doc_n + 1, work, poll_period);
        dense.read(c, scratch);
        for (std::size_t d = 0; d < doc_n; ++d) {
            // The comparison must use the same bit patterns as the vote, because an entry skipped
            // here is later restored from the background.
            if (bits_of(scratch[d]) == background.winner(d)) continue;
            docs.push_back(static_cast<std::uint32_t>(d));
            out.values.push_back(scratch[d]);
        }
        offsets.push_back(docs.size());
    }
    out.postings = {std::move(offsets), std::move(docs)};
    return out;
}

// Only entries that differ from the background vote. The winner need not be a majority: a poor
// choice sends more rows to stored weights but changes no weight.
MajorityVote foreground_of(const Differences& differences, std::size_t doc_n) {
    MajorityVote vote(doc_n);
    for (std::size_t p = 0; p < differences.values.size(); ++p) {
        vote.cast(differences.postings.docs[p], bits_of(differences.values[p]));
    }
    return vote;
}

// A row without differences passes, so a column equal to the background becomes a presence row
// with no postings.
bool holds_foreground(const Differences& differences, std::size_t row, const MajorityVote& foreground) {
    for (std::size_t p = differences.postings.offsets[row]; p < differences.postings.offsets[row + 1]; ++p) {
        if (bits_of(differences.values[p]) != foreground.winner(differences.postings.docs[p])) return false;
    }
    return true;
}

// The documents go in first, because the new offset is the total count after them.
void append_row(Postings& postings, std::span<const std::uint32_t> docs) {
    postings.docs.edit([&](std::vector<std::uint32_t>& all) { all.insert(all.end(), docs.begin(), docs.end()); });
    postings.offsets.edit([&](std::vector<std::size_t>& offsets) { offsets.push_back(postings.docs.size()); });
}

// If five columns hold 0, 0, 0, 5 and 7 in a document, the background there is 0 and the
// foreground 5. The column with 7 must then be a stored row, while the others can be presence rows
// if their remaining documents agree too.
void share_columns(const DenseColumns& dense, std::span<const std::size_t> shared, std::size_t doc_n,
                   std::vector<WeightColumn>& out, const Interruption& interruption) {
    // Document numbers are narrowed to 32 bits further on, so the length is checked before
    // anything is allocated or read.
    if (doc_n > UINT32_MAX) throw std::length_error("a weight vector holds at most 4294967295 entries");
    std::vector<double> scratch(doc_n);
    const MajorityVote background = background_of(dense, shared, doc_n, scratch, interruption);
    Differences differences = differences_from(background, dense, shared, doc_n, scratch, interruption);
    scratch = {};
    const MajorityVote foreground = foreground_of(differences, doc_n);

    // Which rows become presence rows, and where each row lands in its kind's postings.
    std::vector<bool> presence(shared.size());
    Postings presence_postings;
    Postings stored_postings;
    std::vector<double> stored_values;
    for (std::size_t r = 0; r < shared.size(); ++r) {
        presence[r] = holds_foreground(differences, r, foreground);
        const std::span<const std::uint32_t> docs = differences.postings.row(r);
        if (presence[r]) {
            append_row(presence_postings, docs);
        } else {
            append_row(stored_postings, docs);
            // The values are aligned with the documents, so the row's offset locates both.
            const std::size_t first = differences.postings.offsets[r];
            stored_values.insert(stored_values.end(), differences.values.begin() + first,
                                 differences.values.begin() + first + docs.size());
        }
    }
    differences = {};
    interruption.check();

    // Both kinds use the background for unlisted documents. The presence weights must be made
    // first, since the stored weights then take the vector by move.
    std::vector<double> others = background.winners();
    const auto presence_weights =
        std::make_shared<const PresenceWeights>(foreground.winners(), others, std::move(presence_postings));
    const auto stored_weights =
        std::make_shared<const StoredWeights>(std::move(others), std::move(stored_postings), std::move(stored_values));
    // Row numbers count separately for each kind and must follow the order in which the rows were
    // appended above. Presence, stored, presence gives rows 0, 0 and 1.
    std::size_t presence_row = 0;
    std::size_t stored_row = 0;
    for (std::size_t r = 0; r < shared.size(); ++r) {
        out[shared[r]] = presence[r] ? WeightColumn(PresenceColumn{presence_weights, presence_row++})
                                     : WeightColumn(StoredColumn{stored_weights, stored_row++});
    }
}

}  // namespace

// The result keeps the order of the dense columns. Each index is filled once, either by
// share_columns or by the loop below, which skips columns of length doc_n.
std::vector<WeightColumn> stored_columns(const DenseColumns& dense, std::size_t doc_n,
                                         const Interruption& interruption) {
    std::vector<WeightColumn> out(dense.size());
    const std::vector<std::size_t> shared = columns_of_length(dense, doc_n);
    // The per-document tables are as long as a column: with none of doc_n weights (a file can
    // claim any doc_n) they are not needed.
    if (!shared.empty()) share_columns(dense, shared, doc_n, out, interruption);
    // One buffer serves all these columns and is resized to each one's own length before the read.
    std::vector<double> weights;
    for (std::size_t c = 0; c < dense.size(); ++c) {
        if (dense.length(c) == doc_n) continue;
        interruption.check();
        weights.resize(dense.length(c));
        dense.read(c, weights);
        auto explicit_weights = std::make_shared<const ExplicitWeights>(ExplicitWeights::from_dense(weights));
        out[c] = WeightColumn(ExplicitColumn{std::move(explicit_weights)});
    }
    return out;
}

}  // namespace termsift

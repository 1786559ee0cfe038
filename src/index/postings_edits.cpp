/*
 * Builds new posting lists from old ones by mapping term ids to row numbers, then laying the rows
 * out in one flat array. Appending counts each row before filling it, while renumbering filters
 * the old rows in a single pass. The input postings are only read, so an interruption thrown
 * midway leaves them as they were.
 */
#include "index/postings_edits.hpp"

#include <algorithm>
#include <vector>

namespace termsift {

namespace {
// term id -> position of the term among the keys of `keys`, or no_term.
std::vector<std::uint32_t> positions_of(const TermMap<double>& keys) {
    // Grows to the largest id met, so an id past its end is absent too and callers test the size
    // first. Keys 5, 2 give six slots: 0 at 5, 1 at 2, no_term elsewhere.
    std::vector<std::uint32_t> position;
    for (std::size_t p = 0; p < keys.size(); ++p) {
        const TermId t = keys.key_at(p);
        if (t >= position.size()) position.resize(static_cast<std::size_t>(t) + 1, no_term);
        position[t] = static_cast<std::uint32_t>(p);
    }
    return position;
}
}  // namespace

Postings appended_postings(const Postings& postings, const TermMap<double>& df, const DocTermCounts& freq,
                           std::size_t first, const Interruption& interruption) {
    const std::vector<std::uint32_t> row_of = positions_of(df);
    const auto row = [&](TermId t) { return t < row_of.size() ? row_of[t] : no_term; };
    std::vector<std::size_t> offsets(df.size() + 1, 0);
    // Sizes sit one slot up so that the running sum turns them into row starts: sizes 2, 0, 3
    // become offsets 0, 2, 2, 5.
    for (std::size_t r = 0; r < postings.rows(); ++r) offsets[r + 1] = postings.row(r).size();
    for (std::size_t i = first; i < freq.size(); ++i) {
        interruption.check_every(i, poll_period);
        for (const TermCount& c : freq.doc(i)) {
            if (const std::uint32_t r = row(c.term); r != no_term) ++offsets[r + 1];
        }
    }
    for (std::size_t r = 0; r < df.size(); ++r) offsets[r + 1] += offsets[r];
    std::vector<std::uint32_t> docs(offsets.back());
    std::vector<std::size_t> next(offsets.begin(), offsets.end() - 1);
    // Old documents go in before the new ones, which keeps rows ascending as long as the old
    // numbers are all below `first`.
    for (std::size_t r = 0; r < postings.rows(); ++r) {
        interruption.check_every(r, poll_period);
        const std::span<const std::uint32_t> old = postings.row(r);
        std::copy(old.begin(), old.end(), docs.begin() + static_cast<std::ptrdiff_t>(next[r]));
        next[r] += old.size();
    }
    for (std::size_t i = first; i < freq.size(); ++i) {
        interruption.check_every(i, poll_period);
        for (const TermCount& c : freq.doc(i)) {
            if (const std::uint32_t r = row(c.term); r != no_term) docs[next[r]++] = static_cast<std::uint32_t>(i);
        }
    }
    return {std::move(offsets), std::move(docs)};
}

Postings renumbered_postings(const Postings& postings, const TermMap<double>& old_df, const TermMap<double>& df,
                             std::span<const std::uint32_t> renumbered, const Interruption& interruption) {
    const std::vector<std::uint32_t> old_row = positions_of(old_df);
    std::vector<std::size_t> offsets{0};
    offsets.reserve(df.size() + 1);
    std::vector<std::uint32_t> docs;
    docs.reserve(postings.docs.size());
    for (std::size_t p = 0; p < df.size(); ++p) {
        interruption.check_every(p, 1024);
        const TermId t = df.key_at(p);
        const std::uint32_t r = t < old_row.size() ? old_row[t] : no_term;
        // A key without an old row still gets its offset below, and so an empty row.
        if (r != no_term && r < postings.rows()) {
            for (const std::uint32_t d : postings.row(r)) {
                // Rows stay ascending only if new numbers rise with the old: with renumbered 0,
                // no_document, 1, the row 0, 1, 2 becomes 0, 1.
                if (const std::uint32_t n = renumbered[d]; n != no_document) docs.push_back(n);
            }
        }
        offsets.push_back(docs.size());
    }
    return {std::move(offsets), std::move(docs)};
}

}  // namespace termsift

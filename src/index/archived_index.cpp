/*
 * Writes the index's containers to an archive as flat arrays and reads them back, each read
 * function taking the arrays from the same areas in the order its write function put them there.
 * Reading checks the shape of the data first, because rows are cut out of the arrays by their
 * offsets, and what the rows hold second. For term counts and postings that second step can be
 * handed to the reader to run later, while the shape is checked at once. Whatever does not fit
 * ends in refuse_content.
 */
#include "index/archived_index.hpp"

#include <algorithm>
#include <string>

namespace termsift {

namespace {

// Offsets into an array of `size` entries: from 0, never falling, ending at `size`.
void require_offsets(std::span<const std::uint64_t> offsets, std::size_t size, std::string_view what) {
    // The emptiness test comes first because front() and back() need an entry. For 5 entries, {0,
    // 2, 2, 5} passes, its middle row being empty, and {0, 3, 2, 5} is refused. A table without
    // rows still has the single offset 0.
    if (offsets.empty() || offsets.front() != 0 || offsets.back() != size ||
        !std::is_sorted(offsets.begin(), offsets.end())) {
        refuse_content("the offsets of " + std::string(what) + " do not fit their entries");
    }
}

}  // namespace

void require_documents(std::span<const std::uint32_t> docs, std::size_t limit, std::string_view what) {
    for (std::size_t j = 0; j < docs.size(); ++j) {
        // Equal neighbours are refused too, so a list that passes holds no document twice. With a
        // limit of 4, {0, 2, 3} passes, while {0, 2, 2} and {1, 4} do not.
        if (docs[j] >= limit || (j > 0 && docs[j] <= docs[j - 1])) {
            refuse_content(std::string(what) + " holds " + std::to_string(docs[j]) + ", out of order or not below " +
                           std::to_string(limit));
        }
    }
}

void write_vocabulary(ArchiveWriter& out, const Vocabulary& vocabulary) {
    out.array(Area::vocabulary, vocabulary.bytes());
    out.array(Area::vocabulary, vocabulary.offsets());
}

Vocabulary read_vocabulary(ArchiveReader& in, const Interruption& interruption) {
    const auto bytes = in.array<char>(Area::vocabulary);
    const auto offsets = in.array<std::uint64_t>(Area::vocabulary);
    require_offsets(offsets, bytes.size(), "the vocabulary");
    // The subtraction cannot wrap, since an empty offsets array was refused above. Ids run from 0,
    // so this bound keeps each of them below no_term, which stands for the absence of a term.
    if (offsets.size() - 1 >= no_term) refuse_content("the vocabulary holds too many terms");
    Vocabulary vocabulary;
    vocabulary.reserve(offsets.size() - 1, bytes.size(), interruption);
    for (std::size_t id = 0; id + 1 < offsets.size(); ++id) {
        interruption.check_every(id, poll_period);
        const std::string_view term(bytes.data() + offsets[id], offsets[id + 1] - offsets[id]);
        // Terms are interned in file order into an empty vocabulary, so a new term's id equals its
        // position. For "a", "b", "a" the third call returns 0 instead of 2, which reveals the
        // repeat.
        if (vocabulary.intern(term, interruption) != id) refuse_content("the vocabulary holds a term twice");
    }
    return vocabulary;
}

void write_keys(ArchiveWriter& out, std::span<const TermId> keys) { out.array(Area::tables, keys); }

std::vector<TermId> read_keys(ArchiveReader& in, std::size_t terms) {
    const auto keys = in.array<TermId>(Area::tables);
    std::vector<bool> seen(terms, false);
    for (const TermId key : keys) {
        // The range test must come first: it keeps the lookup in `seen` within bounds.
        if (key >= terms || seen[key]) refuse_content("a table's keys repeat or lie past the vocabulary");
        seen[key] = true;
    }
    return copied(keys);
}

void write_term_values(ArchiveWriter& out, const TermMap<double>& values) {
    write_keys(out, values.keys());
    out.array(Area::weights, values.values());
}

TermMap<double> read_term_values(ArchiveReader& in, std::size_t terms) {
    const std::vector<TermId> keys = read_keys(in, terms);
    const auto values = in.array<double>(Area::weights);
    // The loop below indexes the values by key position, so the lengths must agree before it
    // starts.
    if (values.size() != keys.size()) refuse_content("a table has more keys than values, or fewer");
    TermMap<double> map;
    map.reserve(keys.size());
    // The keys are distinct, so no call finds an earlier entry and drops its own value.
    for (std::size_t p = 0; p < keys.size(); ++p) map.get_or_insert(keys[p], values[p]);
    return map;
}

void write_counts(ArchiveWriter& out, const DocTermCounts& counts) {
    out.array(Area::documents, counts.offsets());
    out.array(Area::documents, counts.entries());
}

DocTermCounts read_counts(ArchiveReader& in, std::size_t terms, const Interruption& interruption) {
    Array<std::uint64_t> offsets = in.view<std::uint64_t>(Area::documents);
    Array<TermCount> entries = in.view<TermCount>(Area::documents);
    require_offsets(offsets, entries.size(), "the term counts");
    // Spans, not arrays: a deferred check views the file, which the checks keep alive.
    in.check(Area::documents, interruption,
             [offsets = offsets.span(), entries = entries.span(), terms](const Interruption& poll) {
                 // Storing the document's number plus one lets a single table serve all documents
                 // without being cleared, with 0 meaning not seen yet. A term in document 0 stores
                 // 1: meeting it again there matches and is refused, while document 1 compares
                 // against 2 and accepts it.
                 std::vector<std::uint64_t> last_seen(terms, 0);  // term -> the document (+ 1) that last held it
                 for (std::size_t d = 0; d + 1 < offsets.size(); ++d) {
                     poll.check_every(d, poll_period);
                     for (const TermCount& c : entries.subspan(offsets[d], offsets[d + 1] - offsets[d])) {
                         if (c.term >= terms || last_seen[c.term] == d + 1) {
                             refuse_content("the term counts of document " + std::to_string(d) +
                                            " repeat a term or name one past the vocabulary");
                         }
                         last_seen[c.term] = d + 1;
                     }
                 }
             });
    // Moving the arrays leaves their entries where they are, so the spans captured by the check
    // stay valid.
    return {std::move(offsets), std::move(entries)};
}

void write_postings(ArchiveWriter& out, const Postings& postings) {
    out.array(Area::postings, std::span<const std::size_t>(postings.offsets));
    out.array(Area::postings, std::span<const std::uint32_t>(postings.docs));
}

Postings read_postings(ArchiveReader& in, std::size_t doc_n, const Interruption& interruption, Checking checking) {
    Postings postings{in.view<std::uint64_t>(Area::postings), in.view<std::uint32_t>(Area::postings)};
    require_offsets(postings.offsets, postings.docs.size(), "the postings");
    // The check polls the interruption it is run with, not this call's own, which may be gone by
    // the time a deferred check runs.
    const auto check = [offsets = postings.offsets.span(), docs = postings.docs.span(),
                        doc_n](const Interruption& poll) {
        for (std::size_t r = 0; r + 1 < offsets.size(); ++r) {
            poll.check_every(r, poll_period);
            // Each row is checked by itself, so the order starts afresh: offsets {0, 2, 4} over
            // documents {1, 3, 0, 2} pass.
            require_documents(docs.subspan(offsets[r], offsets[r + 1] - offsets[r]), doc_n, "a posting list");
        }
    };
    if (checking == Checking::now) {
        check(interruption);
    } else {
        in.check(Area::postings, interruption, check);
    }
    return postings;
}

}  // namespace termsift

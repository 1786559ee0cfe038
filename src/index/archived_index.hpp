#pragma once
// The index's containers in an index file: each written as arrays and read back with everything
// checked that a crafted file could get wrong (ids past the vocabulary, documents past the
// corpus or out of order, arrays of unequal lengths), so that no later use reads out of bounds.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "index/archive.hpp"
#include "index/doc_term_counts.hpp"
#include "index/interruption.hpp"
#include "index/postings.hpp"
#include "index/term_map.hpp"
#include "index/vocabulary.hpp"

namespace termsift {

static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "offsets are written as 64-bit words");
static_assert(sizeof(TermCount) == 2 * sizeof(std::uint32_t));

template <class T>
std::vector<T> copied(std::span<const T> values) {
    return {values.begin(), values.end()};
}

// A list of things, each written by `write_one`: its length, then each.
template <class T, class WriteOne>
void write_list(ArchiveWriter& out, std::span<const T> items, WriteOne&& write_one) {
    out.word(items.size());
    for (const T& item : items) write_one(item);
}
// Each item read by `read_one`; every item takes layout words, so a crafted length ends at the
// layout's end.
template <class ReadOne>
auto read_list(ArchiveReader& in, ReadOne&& read_one) {
    std::vector<decltype(read_one())> items;
    for (std::uint64_t n = in.word(); items.size() < n;) items.push_back(read_one());
    return items;
}

// Throws BadFile unless `docs` ascend strictly and stay below `limit`.
void require_documents(std::span<const std::uint32_t> docs, std::size_t limit, std::string_view what);

void write_vocabulary(ArchiveWriter& out, const Vocabulary& vocabulary);
Vocabulary read_vocabulary(ArchiveReader& in, const Interruption& interruption);

// A term map's keys; the values go where the caller writes them.
void write_keys(ArchiveWriter& out, std::span<const TermId> keys);
// Distinct keys below `terms`.
std::vector<TermId> read_keys(ArchiveReader& in, std::size_t terms);

void write_term_values(ArchiveWriter& out, const TermMap<double>& values);
TermMap<double> read_term_values(ArchiveReader& in, std::size_t terms);

void write_counts(ArchiveWriter& out, const DocTermCounts& counts);
// Each document's terms distinct and below `terms` (checked on the section's first use).
DocTermCounts read_counts(ArchiveReader& in, std::size_t terms, const Interruption& interruption);

void write_postings(ArchiveWriter& out, const Postings& postings);
// Whether the checks of what an array holds may wait for its section's first use (see
// ArchiveReader::check), or must run now, since the reader uses the entries at once.
enum class Checking { on_first_use, now };
// Every row ascending and below `doc_n`.
Postings read_postings(ArchiveReader& in, std::size_t doc_n, const Interruption& interruption,
                       Checking checking = Checking::on_first_use);

}  // namespace termsift

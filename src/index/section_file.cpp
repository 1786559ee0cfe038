/*
 * Writes and reads a file of named byte sections: a header, the sections at aligned offsets, a
 * table describing them and a footer that locates the table. The writer only moves forward through
 * its sink, so the table follows the sections, and the reader accepts the result only after
 * finish() has written the footer. The reader checks the header, table and padding on
 * construction, but compares a section's bytes with their checksum only when section() first asks
 * for it.
 */
#include "index/section_file.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#define XXH_INLINE_ALL
#include "xxhash/xxhash.h"

namespace termsift {

namespace {

constexpr std::array<char, 8> header_magic{'T', 'S', 'I', 'F', 'T', 'I', 'D', 'X'};
constexpr std::array<char, 8> footer_magic{'T', 'S', 'I', 'F', 'T', 'E', 'N', 'D'};
// magic, version, kind length, kind, checksum of what comes before it
constexpr std::size_t header_size = 8 + 4 + 4 + max_kind + 8;
// name (NUL-terminated), offset, size, checksum, reserved
constexpr std::size_t entry_size = (max_section_name + 1) + std::size_t{4} * 8;
// table offset, section count, table checksum, magic
constexpr std::size_t footer_size = std::size_t{3} * 8 + 8;
// The header and each table entry fill exactly one alignment unit: 8 + 4 + 4 + 40 + 8 = 64 and 32
// + 32 = 64. The first section can thus follow the header without padding.
static_assert(header_size == section_alignment && entry_size == section_alignment);

template <class T>
void put(std::vector<std::byte>& out, T value) {
    static_assert(std::is_unsigned_v<T>);
    // Low byte first whatever the host's byte order, as get() expects: the 32-bit value 0x01020304
    // is stored as 04 03 02 01.
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::byte>(value >> (8 * i) & 0xff));
}

// Pads short text with NULs and cuts long text at `width`, so callers check lengths beforehand.
void put_text(std::vector<std::byte>& out, std::string_view text, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i)
        out.push_back(i < text.size() ? static_cast<std::byte>(text[i]) : std::byte{0});
}

template <class T>
T get(std::span<const std::byte> bytes, std::size_t at) {
    T value = 0;
    // Each byte is widened to T before the shift, since shifting an int by 32 or more would be
    // undefined. The caller must have checked that sizeof(T) bytes follow `at`.
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(std::to_integer<T>(bytes[at + i]) << (8 * i));
    return value;
}

// The text of a zero-padded field, up to its first NUL.
std::string get_text(std::span<const std::byte> bytes, std::size_t at, std::size_t width) {
    const char* begin = reinterpret_cast<const char*>(bytes.data() + at);
    return {begin, static_cast<std::size_t>(std::find(begin, begin + width, '\0') - begin)};
}

bool has_magic(std::span<const std::byte> bytes, std::size_t at, const std::array<char, 8>& magic) {
    return std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
}

void require_zeros(std::span<const std::byte> file, std::uint64_t begin, std::uint64_t end) {
    // The range is half-open, so begin == end, where no padding was needed, passes.
    if (std::any_of(file.begin() + static_cast<std::ptrdiff_t>(begin), file.begin() + static_cast<std::ptrdiff_t>(end),
                    [](std::byte b) { return b != std::byte{0}; })) {
        throw BadFile("damaged padding at byte " + std::to_string(begin));
    }
}

std::uint64_t aligned_up(std::uint64_t offset) {
    // An offset already aligned stays put: 64 gives 64, while 65 gives 128.
    return (offset + section_alignment - 1) / section_alignment * section_alignment;
}

}  // namespace

std::uint64_t checksum(std::span<const std::byte> bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

SectionFileWriter::SectionFileWriter(Sink sink, std::string_view kind, std::uint32_t version) : sink_(std::move(sink)) {
    if (kind.size() > max_kind) throw std::invalid_argument("a file's kind has at most 40 characters");
    std::vector<std::byte> header;
    header.reserve(header_size);
    put_text(header, std::string_view(header_magic.data(), header_magic.size()), header_magic.size());
    put(header, version);
    put(header, static_cast<std::uint32_t>(kind.size()));
    put_text(header, kind, max_kind);
    // The checksum is computed before put() appends it, so it covers the 56 bytes written so far
    // and not itself.
    put(header, checksum(header));
    write(header);
}

void SectionFileWriter::add(std::string_view name, std::span<const std::byte> bytes) {
    add(name, std::span<const std::span<const std::byte>>(&bytes, 1));
}

void SectionFileWriter::add(std::string_view name, std::span<const std::span<const std::byte>> pieces) {
    if (finished_) throw std::logic_error("a finished file takes no more sections");
    if (name.empty() || name.size() > max_section_name || name.find('\0') != std::string_view::npos) {
        throw std::invalid_argument("a section name has 1 to 31 characters, none of them NUL");
    }
    for (const SectionEntry& entry : entries_) {
        if (entry.name == name) throw std::invalid_argument("a section name is used once");
    }
    // Padding comes first so that written_ is the section's own offset when the entry is recorded.
    pad_to_alignment();
    const std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(), XXH3_freeState);
    if (!state) throw std::bad_alloc();
    XXH3_64bits_reset(state.get());
    std::uint64_t size = 0;
    // The pieces are walked twice, here for checksum and size and below for writing, so they must
    // not change in between. The incremental digest equals checksum() of the joined bytes, which
    // is what the reader computes, so the way they are split doesn't matter.
    for (const std::span<const std::byte> piece : pieces) {
        XXH3_64bits_update(state.get(), piece.data(), piece.size());
        size += piece.size();
    }
    entries_.push_back({std::string(name), written_, size, XXH3_64bits_digest(state.get())});
    for (const std::span<const std::byte> piece : pieces) write(piece);
}

void SectionFileWriter::finish() {
    // A repeated call writes nothing, and once the flag is set add() refuses further sections.
    if (finished_) return;
    finished_ = true;
    // The reader requires an aligned table. With one section of 100 bytes at 64, the data ends at
    // 164, zeros run to 192, the table takes 192 to 256 and the footer ends the file at 288.
    pad_to_alignment();
    const std::uint64_t table_offset = written_;
    std::vector<std::byte> table;
    table.reserve(entries_.size() * entry_size);
    for (const SectionEntry& entry : entries_) {
        put_text(table, entry.name, max_section_name + 1);
        put(table, entry.offset);
        put(table, entry.size);
        put(table, entry.checksum);
        put(table, std::uint64_t{0});
    }
    write(table);
    std::vector<std::byte> footer;
    put(footer, table_offset);
    put(footer, static_cast<std::uint64_t>(entries_.size()));
    put(footer, checksum(table));
    put_text(footer, std::string_view(footer_magic.data(), footer_magic.size()), footer_magic.size());
    write(footer);
}

void SectionFileWriter::write(std::span<const std::byte> bytes) {
    if (!bytes.empty()) sink_(bytes);
    // Counts every byte since the header, so it doubles as the current file offset.
    written_ += bytes.size();
}

void SectionFileWriter::pad_to_alignment() {
    static constexpr std::array<std::byte, section_alignment> zeros{};
    // Padding is at most one byte short of a full unit, so the zero block always suffices: at 100,
    // 28 zeros are written.
    write(std::span(zeros).first(aligned_up(written_) - written_));
}

// Keeps a view of `file`, not a copy, so the bytes must outlive the reader and the spans it hands
// out.
SectionFileReader::SectionFileReader(std::span<const std::byte> file, std::uint32_t newest_version) : file_(file) {
    if (file.empty()) throw BadFile("an empty file, not a termsift index file");
    if (file.size() < header_size || !has_magic(file, 0, header_magic)) throw BadFile("not a termsift index file");
    if (get<std::uint64_t>(file, header_size - 8) != checksum(file.first(header_size - 8))) {
        throw BadFile("checksum mismatch in the header");
    }
    // Read only after the header checksum has matched, so a damaged version field is reported as
    // damage and not as an unsupported version.
    version_ = get<std::uint32_t>(file, 8);
    if (version_ == 0 || version_ > newest_version) {
        throw BadFile("format version " + std::to_string(version_) + " is newer than this library reads (" +
                      std::to_string(newest_version) + ")");
    }
    const std::uint32_t kind_size = get<std::uint32_t>(file, 12);
    if (kind_size > max_kind) throw BadFile("the header names no kind of object");
    kind_ = std::string(reinterpret_cast<const char*>(file.data() + 16), kind_size);

    // The footer is found from the end of the file, so a file cut short normally lacks the closing
    // magic here.
    if (file.size() < header_size + footer_size || !has_magic(file, file.size() - 8, footer_magic)) {
        throw BadFile("truncated");
    }
    const std::size_t footer = file.size() - footer_size;
    const auto table_offset = get<std::uint64_t>(file, footer);
    const auto count = get<std::uint64_t>(file, footer + 8);
    // The offset is tested against the footer before the subtraction, which therefore cannot wrap.
    // The table must reach exactly to the footer: 128 bytes need a count of 2.
    if (table_offset < header_size || table_offset % section_alignment != 0 || table_offset > footer ||
        count != (footer - table_offset) / entry_size || (footer - table_offset) % entry_size != 0) {
        throw BadFile("the section table does not fit the file");
    }
    const std::span<const std::byte> table = file.subspan(table_offset, footer - table_offset);
    if (get<std::uint64_t>(file, footer + 16) != checksum(table))
        throw BadFile("checksum mismatch in the section table");

    // Tracks where the next section may begin. Sizes are compared with the room left before the
    // table instead of being added to the offset, so a huge size cannot wrap past the test.
    std::uint64_t end_of_last = header_size;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = i * entry_size;
        // The entry holds an atomic state, which can't be moved, so the vector stores pointers to
        // entries.
        auto entry = std::make_unique<Entry>();
        entry->name = get_text(table, at, max_section_name + 1);
        entry->offset = get<std::uint64_t>(table, at + max_section_name + 1);
        entry->size = get<std::uint64_t>(table, at + max_section_name + 9);
        entry->checksum = get<std::uint64_t>(table, at + max_section_name + 17);
        // Sections lie in order, aligned, between the header and the table, without overlapping.
        if (entry->name.empty() || find(entry->name) || entry->offset % section_alignment != 0 ||
            entry->offset < end_of_last || entry->offset > table_offset || entry->size > table_offset - entry->offset) {
            throw BadFile("entry " + std::to_string(i) + " of the section table is out of place");
        }
        // What lies between sections is padding, zero, so that no byte of the file goes unchecked.
        require_zeros(file, end_of_last, entry->offset);
        end_of_last = entry->offset + entry->size;
        entries_.push_back(std::move(entry));
    }
    require_zeros(file, end_of_last, table_offset);
}

const SectionFileReader::Entry* SectionFileReader::find(std::string_view name) const {
    for (const auto& entry : entries_) {
        if (entry->name == name) return entry.get();
    }
    return nullptr;
}

std::span<const std::byte> SectionFileReader::unchecked_section(std::string_view name) const {
    const Entry* entry = find(name);
    if (!entry) throw BadFile("missing section " + std::string(name));
    // The constructor has verified that offset and size lie within the file, so this subspan stays
    // in range.
    return file_.subspan(entry->offset, entry->size);
}

std::span<const std::byte> SectionFileReader::section(std::string_view name) const {
    const Entry* entry = find(name);
    // Throws for an unknown name, which is why `entry` can be dereferenced below without a test
    // for null.
    const std::span<const std::byte> bytes = unchecked_section(name);
    std::int8_t state = entry->state.load(std::memory_order_acquire);
    // State 0 means not yet compared, 1 matching and -1 mismatched; the outcome is kept, so later
    // calls skip the hashing. Threads that arrive together may each compute it, but they store the
    // same result.
    if (state == 0) {
        state = checksum(bytes) == entry->checksum ? 1 : -1;
        entry->state.store(state, std::memory_order_release);
    }
    if (state < 0) throw BadFile("checksum mismatch in section " + std::string(name));
    return bytes;
}

}  // namespace termsift

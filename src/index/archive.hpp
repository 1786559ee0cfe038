#pragma once
// The contents of an index file: a layout (a stream of 64-bit words that says, in the order an
// object writes it, every scalar and where each of its arrays lies) and the arrays themselves,
// gathered into a few named sections by what they hold. The reader checks every word it takes:
// a crafted layout can only make it throw BadFile.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "index/array.hpp"
#include "index/deferred_checks.hpp"
#include "index/interruption.hpp"
#include "index/section_file.hpp"

namespace termsift {

// The sections that hold arrays, by what they hold.
enum class Area : std::uint8_t { vocabulary, documents, tables, postings, weights };
inline constexpr std::array<std::string_view, 5> area_names{"vocabulary", "documents", "tables", "postings", "weights"};
inline constexpr std::string_view layout_section = "layout";
inline constexpr std::string_view area_name(Area area) { return area_names.at(static_cast<std::size_t>(area)); }

class ArchiveWriter {
public:
    void word(std::uint64_t value) { layout_.push_back(value); }
    void real(double value) { word(std::bit_cast<std::uint64_t>(value)); }
    // Records where `values` will lie; the values themselves are not copied and must stay as they
    // are until write() has returned.
    template <class T>
    void array(Area area, std::span<const T> values) {
        static_assert(std::is_trivially_copyable_v<T> && std::endian::native == std::endian::little,
                      "arrays are written as they lie in memory, which is the file's order on little-endian hosts");
        static_assert(alignof(T) <= section_alignment);
        place(area, std::as_bytes(values), alignof(T));
        word(values.size());
    }
    // Writes the whole file to `sink`.
    void write(const SectionFileWriter::Sink& sink, std::string_view kind, std::uint32_t version) const;
    // The size of the file write() makes.
    std::uint64_t file_size(std::string_view kind, std::uint32_t version) const;

private:
    void place(Area area, std::span<const std::byte> bytes, std::size_t alignment);

    std::vector<std::uint64_t> layout_;
    std::array<std::vector<std::span<const std::byte>>, area_names.size()> pieces_;
    std::array<std::uint64_t, area_names.size()> sizes_{};
};

class ArchiveReader {
public:
    // Takes the layout of `file`, which must outlive the reader, as must what `array` returns.
    // `keep` keeps the file's bytes alive: given, `view` returns arrays that view them; else
    // arrays of their own. Given `deferred` (which must hold `file`), the sections that hold
    // documents and postings are checked on first use, not now.
    explicit ArchiveReader(const SectionFileReader& file, std::shared_ptr<const void> keep = nullptr,
                           std::shared_ptr<DeferredChecks> deferred = nullptr);

    // The file's format version.
    std::uint32_t version() const;
    std::uint64_t word();
    double real() { return std::bit_cast<double>(word()); }
    // A word that must be at most `limit` (a count, an index); `what` names it in the refusal.
    std::uint64_t word_up_to(std::uint64_t limit, std::string_view what);
    // An array that the writer placed; its place is checked against its section.
    template <class T>
    std::span<const T> array(Area area) {
        static_assert(std::is_trivially_copyable_v<T> && std::endian::native == std::endian::little,
                      "sections are viewed in place, which needs a little-endian host");
        const std::uint64_t offset = word();
        const std::uint64_t count = word();
        const std::span<const std::byte> bytes = placed(area, offset, count, sizeof(T), alignof(T));
        return {reinterpret_cast<const T*>(bytes.data()), static_cast<std::size_t>(count)};
    }
    // The same array as one that views the file's bytes, or a copy of them (see the constructor).
    template <class T>
    Array<T> view(Area area) {
        const std::span<const T> entries = array<T>(area);
        if (keep_) return Array<T>(entries, keep_);
        return Array<T>(std::vector<T>(entries.begin(), entries.end()));
    }
    // Runs `check` of the arrays of `area` now, or on the area's first use where its checks are
    // deferred.
    void check(Area area, const Interruption& interruption, DeferredChecks::Check check);
    // The checks left for first use, if any.
    std::shared_ptr<DeferredChecks> deferred() const { return deferred_; }
    // Throws BadFile unless every word of the layout has been taken.
    void finish() const;

private:
    std::span<const std::byte> placed(Area area, std::uint64_t offset, std::uint64_t count, std::size_t size,
                                      std::size_t alignment);

    const SectionFileReader& file_;
    std::shared_ptr<const void> keep_;
    std::shared_ptr<DeferredChecks> deferred_;
    std::span<const std::uint64_t> layout_;
    std::size_t at_ = 0;
};

// A file's content that does not make sense, though its checksums hold: says what is wrong.
[[noreturn]] void refuse_content(const std::string& what);

}  // namespace termsift

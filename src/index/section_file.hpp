#pragma once
// A file of named sections laid out to be mapped: a header (magic, format version, the kind of
// object the file holds), the sections, each at a 64-byte boundary, a table of sections and a
// footer. The header, the table and every section carry a checksum (XXH3, 64 bits). Integers are
// little-endian. A reader checks the header, table and footer at once, and each section's
// checksum the first time that section is asked for.

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace termsift {

// A file that is not a well-formed section file, or not one this library reads; the message
// says what is wrong.
struct BadFile : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr std::size_t section_alignment = 64;
inline constexpr std::size_t max_section_name = 31;
inline constexpr std::size_t max_kind = 40;

// The 64-bit checksum the files use.
std::uint64_t checksum(std::span<const std::byte> bytes);

// A section's line in the table.
struct SectionEntry {
    std::string name;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t checksum = 0;
};

class SectionFileWriter {
public:
    // Receives the file's bytes in order.
    using Sink = std::function<void(std::span<const std::byte>)>;

    SectionFileWriter(Sink sink, std::string_view kind, std::uint32_t version);
    void add(std::string_view name, std::span<const std::byte> bytes);
    // A section made of `pieces` back to back, written without joining them first.
    void add(std::string_view name, std::span<const std::span<const std::byte>> pieces);
    template <class T>
    void add_array(std::string_view name, std::span<const T> values) {
        static_assert(std::is_trivially_copyable_v<T> && std::endian::native == std::endian::little,
                      "arrays are written as they lie in memory, which is the file's order on little-endian hosts");
        add(name, std::as_bytes(values));
    }
    // Writes the table and the footer; the writer takes no more sections.
    void finish();

private:
    void write(std::span<const std::byte> bytes);
    void pad_to_alignment();

    Sink sink_;
    std::uint64_t written_ = 0;
    std::vector<SectionEntry> entries_;
    bool finished_ = false;
};

class SectionFileReader {
public:
    // Checks `file` (which must outlive the reader) as a section file of format versions up to
    // `newest_version`; throws BadFile.
    SectionFileReader(std::span<const std::byte> file, std::uint32_t newest_version);

    std::string_view kind() const { return kind_; }
    std::uint32_t version() const { return version_; }
    bool has(std::string_view name) const { return find(name) != nullptr; }
    // The section's bytes, once its checksum holds; throws BadFile naming the section when it is
    // missing or damaged, at every call.
    std::span<const std::byte> section(std::string_view name) const;
    // The section's bytes, its checksum left to a later section() (the bytes may be anything).
    std::span<const std::byte> unchecked_section(std::string_view name) const;
    // A section read as an array of T (its size a multiple of sizeof(T)); on little-endian hosts a
    // view of the file itself.
    template <class T>
    std::span<const T> array(std::string_view name) const {
        static_assert(std::is_trivially_copyable_v<T> && std::endian::native == std::endian::little,
                      "sections are viewed in place, which needs a little-endian host");
        const std::span<const std::byte> bytes = section(name);
        if (bytes.size() % sizeof(T) != 0) throw BadFile("section " + std::string(name) + " has a partial entry");
        return {reinterpret_cast<const T*>(bytes.data()), bytes.size() / sizeof(T)};
    }

private:
    struct Entry : SectionEntry {
        // 0 not checked yet, 1 sound, -1 damaged; threads that check at once store the same value.
        mutable std::atomic<std::int8_t> state{0};
    };
    const Entry* find(std::string_view name) const;

    std::span<const std::byte> file_;
    std::string kind_;
    std::uint32_t version_ = 0;
    std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace termsift

// Section files: what a writer writes a reader gives back, mapped or read, and a damaged,
// truncated, crafted or foreign file is refused with a message that says what is wrong, either
// at once or when the damaged section is asked for, never by reading outside the file.

#include "third_party/doctest/doctest.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "index/section_file.hpp"
#include "platform/mapped_file.hpp"

using namespace termsift;

namespace {

using Bytes = std::vector<std::byte>;

Bytes written(std::uint32_t version, const std::vector<std::pair<std::string, Bytes>>& contents) {
    Bytes file;
    SectionFileWriter writer(
        [&](std::span<const std::byte> bytes) { file.insert(file.end(), bytes.begin(), bytes.end()); }, "BM25",
        version);
    for (const auto& [name, bytes] : contents) writer.add(name, bytes);
    writer.finish();
    return file;
}

Bytes bytes_of(std::size_t n, int seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::byte>((i * 131 + static_cast<std::size_t>(seed)) & 0xff);
    return out;
}

// The sections every test writes: of several sizes, one of them empty.
const std::vector<std::pair<std::string, Bytes>>& sections() {
    static const std::vector<std::pair<std::string, Bytes>> all{
        {"postings", bytes_of(1000, 1)}, {"empty", {}}, {"weights", bytes_of(64, 2)}, {"idf", bytes_of(7, 3)}};
    return all;
}

// What reading every section of `file` gives: the error message of the first refusal, or "".
std::string refusal(const Bytes& file) {
    try {
        const SectionFileReader reader(file, 1);
        for (const auto& [name, bytes] : sections()) reader.section(name);
        return "";
    } catch (const BadFile& e) {
        return e.what();
    }
}

void put_u64(Bytes& file, std::size_t at, std::uint64_t value) {
    for (std::size_t i = 0; i < 8; ++i) file[at + i] = static_cast<std::byte>(value >> (8 * i) & 0xff);
}

}  // namespace

TEST_CASE("a section file gives back its kind, version and sections") {
    const Bytes file = written(1, sections());
    const SectionFileReader reader(file, 1);
    CHECK(reader.kind() == "BM25");
    CHECK(reader.version() == 1);
    for (const auto& [name, bytes] : sections()) {
        const std::span<const std::byte> got = reader.section(name);
        CHECK(Bytes(got.begin(), got.end()) == bytes);
        CHECK(static_cast<std::size_t>(got.data() - file.data()) % section_alignment == 0);
    }
    CHECK(reader.array<std::uint64_t>("weights").size() == 8);
    CHECK_THROWS_WITH_AS(reader.array<std::uint64_t>("idf"), "section idf has a partial entry", BadFile);
    CHECK_THROWS_WITH_AS(reader.section("df"), "missing section df", BadFile);
}

TEST_CASE("a section file is refused, saying why, when it is foreign, newer, truncated or damaged") {
    const Bytes file = written(1, sections());
    CHECK(refusal(file).empty());
    CHECK(refusal(Bytes{}) == "an empty file, not a termsift index file");
    CHECK(refusal(bytes_of(500, 9)) == "not a termsift index file");
    CHECK(refusal(written(3, sections())) == "format version 3 is newer than this library reads (1)");

    // Cut anywhere, at every boundary of header, sections, table and footer in particular.
    for (std::size_t size = 64; size < file.size(); size += 8) {
        INFO("cut at " << size);
        CHECK(refusal(Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(size))) == "truncated");
    }
    // One flipped bit anywhere: in a section it is found when that section is read, and the
    // others stay readable.
    for (std::size_t at = 0; at < file.size(); ++at) {
        Bytes damaged = file;
        damaged[at] ^= std::byte{0x10};
        const std::string why = refusal(damaged);
        INFO("bit flipped at " << at << ": " << why);
        CHECK(!why.empty());
    }
    Bytes damaged = file;
    damaged[64 + 10] ^= std::byte{1};  // inside "postings", the first section
    const SectionFileReader reader(damaged, 1);
    CHECK_THROWS_WITH_AS(reader.section("postings"), "checksum mismatch in section postings", BadFile);
    CHECK_THROWS_WITH_AS(reader.section("postings"), "checksum mismatch in section postings", BadFile);
    CHECK(reader.section("weights").size() == 64);
}

TEST_CASE("a section table that points outside its place is refused even when its checksum holds") {
    const Bytes file = written(1, sections());
    const std::size_t footer = file.size() - 32;
    std::uint64_t table = 0;
    for (std::size_t i = 0; i < 8; ++i) table |= std::to_integer<std::uint64_t>(file[footer + i]) << (8 * i);
    // Entry 0's size past the end of the file, its offset past the table, then before the header.
    for (const auto& [field, value] : std::vector<std::pair<std::size_t, std::uint64_t>>{
             {40, std::uint64_t{1} << 40}, {32, table + 64}, {32, 0}, {40, ~std::uint64_t{0}}}) {
        Bytes crafted = file;
        put_u64(crafted, table + field, value);
        const std::span<const std::byte> entries(crafted.data() + table, footer - table);
        put_u64(crafted, footer + 16, checksum(entries));
        CHECK(refusal(crafted) == "entry 0 of the section table is out of place");
    }
}

TEST_CASE("a file reads the same mapped and read into memory") {
    const std::filesystem::path path = std::filesystem::temp_directory_path() / "termsift-section-file-test.bin";
    const Bytes file = written(1, sections());
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    for (const bool map : {true, false}) {
        const platform::MappedFile mapped(path.string(), map);
        CHECK(Bytes(mapped.bytes().begin(), mapped.bytes().end()) == file);
        const SectionFileReader reader(mapped.bytes(), 1);
        CHECK(reader.section("idf").size() == 7);
    }
    std::filesystem::remove(path);
    CHECK_THROWS_AS(platform::MappedFile(path.string(), true), platform::FileAccessError);
    CHECK_THROWS_AS(platform::MappedFile(path.string(), false), platform::FileAccessError);
}

TEST_CASE("a path naming no regular file is refused at once, and one holding a NUL is not cut short") {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "termsift-mapped-file-test";
    std::filesystem::create_directory(folder);
    const std::filesystem::path fifo = folder / "fifo";
    REQUIRE(::mkfifo(fifo.c_str(), 0600) == 0);  // opened with no writer: an ordinary open would wait
    const std::filesystem::path real = folder / "real";
    std::ofstream(real) << "bytes";
    for (const bool map : {true, false}) {
        const auto refusal = [&](const std::string& path) {
            try {
                const platform::MappedFile file(path, map);
            } catch (const platform::FileAccessError& error) {
                return std::make_pair(error.error_number, error.found);
            }
            return std::make_pair(-1, std::string("opened"));
        };
        CHECK(refusal(folder.string()) == std::make_pair(EISDIR, std::string()));
        CHECK(refusal(fifo.string()) == std::make_pair(0, std::string("a FIFO")));
        CHECK(refusal("/dev/null") == std::make_pair(0, std::string("a character device")));
        CHECK(refusal(real.string() + std::string(1, '\0') + "-more") == std::make_pair(0, std::string()));
        CHECK(platform::MappedFile(real.string(), map).bytes().size() == 5);
    }
    std::filesystem::remove_all(folder);
}

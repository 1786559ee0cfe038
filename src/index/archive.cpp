/*
 * Packs an object's scalars and arrays into a sectioned file and takes them back out. The writer
 * appends to the layout as its calls come and only remembers where the arrays lie until write()
 * passes everything on. The reader consumes that layout with a single cursor, so its calls must
 * follow the writer's in order and type; finish() then confirms that nothing is left over.
 */
#include "index/archive.hpp"

namespace termsift {

namespace {
// Padding pieces are views of this array. It has static lifetime, so they stay valid until
// write(), and padding is always shorter than the alignment, which array() limits to
// section_alignment.
constexpr std::array<std::byte, section_alignment> zeros{};
}  // namespace

void refuse_content(const std::string& what) { throw BadFile("inconsistent index file: " + what); }

// Pads the area to `alignment` and records the offset after the padding: at size 13 with alignment
// 8 the padding is 3 and the offset 16. The outer modulo turns a padding of 8 into 0 when the size
// is already aligned.
void ArchiveWriter::place(Area area, std::span<const std::byte> bytes, std::size_t alignment) {
    const auto a = static_cast<std::size_t>(area);
    const std::uint64_t padding = (alignment - sizes_[a] % alignment) % alignment;
    if (padding) pieces_[a].push_back(std::span(zeros).first(padding));
    sizes_[a] += padding;
    word(sizes_[a]);
    if (!bytes.empty()) pieces_[a].push_back(bytes);
    sizes_[a] += bytes.size();
}

void ArchiveWriter::write(const SectionFileWriter::Sink& sink, std::string_view kind, std::uint32_t version) const {
    SectionFileWriter file(sink, kind, version);
    file.add_array(layout_section, std::span<const std::uint64_t>(layout_));
    for (std::size_t a = 0; a < area_names.size(); ++a) file.add(area_names[a], pieces_[a]);
    file.finish();
}

// Runs write() with a sink that only counts, so the result cannot drift from the real format.
std::uint64_t ArchiveWriter::file_size(std::string_view kind, std::uint32_t version) const {
    std::uint64_t size = 0;
    write([&](std::span<const std::byte> bytes) { size += bytes.size(); }, kind, version);
    return size;
}

std::uint32_t ArchiveReader::version() const { return file_.version(); }

ArchiveReader::ArchiveReader(const SectionFileReader& file, std::shared_ptr<const void> keep,
                             std::shared_ptr<DeferredChecks> deferred)
    : file_(file),
      keep_(std::move(keep)),
      deferred_(std::move(deferred)),
      layout_(file.array<std::uint64_t>(layout_section)) {
    // The largest sections, which a load need not read through: what a query or a read of the
    // lengths and counts first uses.
    if (deferred_) {
        for (const Area area : {Area::documents, Area::postings}) deferred_->defer(area_name(area));
    }
}

void ArchiveReader::check(Area area, const Interruption& interruption, DeferredChecks::Check check) {
    if (deferred_ && deferred_->deferred(area_name(area))) {
        deferred_->add(area_name(area), std::move(check));
    } else {
        check(interruption);
    }
}

std::uint64_t ArchiveReader::word() {
    if (at_ == layout_.size()) refuse_content("the layout ends early");
    return layout_[at_++];
}

std::uint64_t ArchiveReader::word_up_to(std::uint64_t limit, std::string_view what) {
    const std::uint64_t value = word();
    if (value > limit) {
        refuse_content(std::string(what) + " is " + std::to_string(value) + ", more than " + std::to_string(limit));
    }
    return value;
}

std::span<const std::byte> ArchiveReader::placed(Area area, std::uint64_t offset, std::uint64_t count, std::size_t size,
                                                 std::size_t alignment) {
    const std::string_view name = area_name(area);
    const std::span<const std::byte> section =
        deferred_ && deferred_->deferred(name) ? file_.unchecked_section(name) : file_.section(name);
    // Dividing the remaining room avoids the overflow that count * size could suffer: offset 16 in
    // a 48-byte section leaves room for 4 entries of 8 bytes. The offset is tested first so that
    // the subtraction cannot wrap.
    if (offset > section.size() || count > (section.size() - offset) / size) {
        refuse_content("an array lies past the end of section " + std::string(name));
    }
    // Sections start at 64-byte boundaries of a buffer at least as aligned as any T.
    if (offset % alignment != 0 || reinterpret_cast<std::uintptr_t>(section.data()) % alignment != 0) {
        refuse_content("a misaligned array in section " + std::string(name));
    }
    return section.subspan(offset, count * size);
}

void ArchiveReader::finish() const {
    if (at_ != layout_.size()) refuse_content("the layout holds more than the object");
}

}  // namespace termsift

#include "python/index_files.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "index/archive.hpp"
#include "index/section_file.hpp"
#include "platform/mapped_file.hpp"
#include "python/available_memory.hpp"
#include "python/interruptible.hpp"
#include "python/pickle_file.hpp"

namespace termsift::python {

namespace {

// The path as messages show it: as given where it is UTF-8, else with its other bytes escaped.
std::string shown_path(const std::string& filepath) {
    PyObject* text =
        PyUnicode_DecodeUTF8(filepath.data(), static_cast<Py_ssize_t>(filepath.size()), "backslashreplace");
    if (!text) throw py::error_already_set();
    const auto owned = py::reinterpret_steal<py::str>(text);
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (!utf8) throw py::error_already_set();
    return {utf8, static_cast<std::size_t>(size)};
}

// Whether a file's class name can be shown as it is: printable ASCII. No class of the library's
// has any other.
bool is_plain_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// Gathers small pieces into writes of about a megabyte; larger pieces go to the file as they
// are. Signals are handled between writes, so that Ctrl-C stops a long save.
class FileSink {
public:
    explicit FileSink(const py::object& file) : write_(file.attr("write")) {}

    void operator()(std::span<const std::byte> bytes) {
        if (buffer_.size() + bytes.size() > capacity) flush();
        if (bytes.size() >= capacity) {
            write(bytes);
        } else {
            buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        }
    }
    void flush() {
        write(buffer_);
        buffer_.clear();
    }

private:
    static constexpr std::size_t capacity = std::size_t{1} << 20;

    void write(std::span<const std::byte> bytes) {
        if (bytes.empty()) return;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        write_(py::memoryview::from_memory(bytes.data(), static_cast<py::ssize_t>(bytes.size())));
    }

    py::object write_;
    std::vector<std::byte> buffer_;
};

std::string file_label(const std::string& filepath) { return "index file " + shown_path(filepath); }

// OSError (IsADirectoryError for a directory) with the path as the system gave it; ValueError
// for a path that names no regular file.
[[noreturn]] void raise_os_error(const platform::FileAccessError& error, const std::string& filepath) {
    if (!error.found.empty()) {
        throw py::value_error(file_label(filepath) + " is " + error.found + ", not a termsift index file");
    }
    if (error.error_number == 0) throw py::value_error(error.what());
    PyObject* name = PyUnicode_DecodeFSDefaultAndSize(filepath.data(), static_cast<Py_ssize_t>(filepath.size()));
    if (!name) throw py::error_already_set();
    const py::object os_error = py::module_::import("builtins")
                                    .attr("OSError")(error.error_number, std::strerror(error.error_number),
                                                     py::reinterpret_steal<py::str>(name));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(os_error.ptr())), os_error.ptr());
    throw py::error_already_set();
}

// Runs `read`, naming `where` in what a damaged file makes it refuse.
template <class Read>
decltype(auto) labelled(const std::string& where, Read&& read) {
    try {
        return read();
    } catch (const BadFile& error) {
        throw BadFile(where + ": " + error.what());
    }
}

// The file's checked header and section table, as a file of `model`'s class.
SectionFileReader checked_file(std::span<const std::byte> bytes, const Base& model, const std::string& where) {
    SectionFileReader file = labelled(where, [&] { return SectionFileReader(bytes, index_file_version); });
    if (file.kind() != model.class_name()) {
        if (!is_plain_name(file.kind())) refuse_class(where, file.kind());
        throw py::value_error(where + " holds a " + std::string(file.kind()) + " index, not a " +
                              std::string(model.class_name()) + " one; load it with termsift.load_index or " +
                              std::string(file.kind()) + ".load_index");
    }
    return file;
}

// Loads from `bytes`, which `keep` keeps alive for as long as the model's arrays view them.
void load_index_from(Base& model, std::span<const std::byte> bytes, std::shared_ptr<const void> keep,
                     const std::string& where) {
    const SectionFileReader file = checked_file(bytes, model, where);
    labelled(where, [&] {
        ArchiveReader archive(file, std::move(keep));
        model.read_index(archive);
    });
}

// A mapped file, read as a section file for as long as the model's arrays or checks need it.
struct MappedSections {
    std::shared_ptr<const platform::MappedFile> file;
    SectionFileReader sections;
};

// Loads from a mapped file, leaving the largest sections to be checked on first use.
void load_mapped(Base& model, const std::shared_ptr<const platform::MappedFile>& file, const std::string& where) {
    auto mapped =
        std::make_shared<const MappedSections>(MappedSections{file, checked_file(file->bytes(), model, where)});
    const std::shared_ptr<const SectionFileReader> sections(mapped, &mapped->sections);
    labelled(where, [&] {
        ArchiveReader archive(*sections, file, std::make_shared<DeferredChecks>(sections, where));
        model.read_index(archive);
    });
}

// The file's bytes: read into memory of the process's own, or mapped (shared with every process
// that maps the file, in the page cache).
// The file is read without the interpreter lock.
std::shared_ptr<const platform::MappedFile> open_file(const std::string& filepath, bool map) {
    std::shared_ptr<const platform::MappedFile> file;
    std::optional<platform::FileAccessError> failed;
    {
        const ReleasedGil released;
        try {
            file = std::make_shared<const platform::MappedFile>(filepath, map);
        } catch (const platform::FileAccessError& error) {
            failed = error;
        }
    }
    if (failed) raise_os_error(*failed, filepath);
    return file;
}

}  // namespace

std::string shown_class_name(std::string_view name) {
    if (is_plain_name(name)) return std::string(name);
    // As repr() shows bytes.
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "'";
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '\'') {
            out += '\\';
            out += c;
        } else if (c == '\t' || c == '\n' || c == '\r') {
            out += c == '\t' ? "\\t" : c == '\n' ? "\\n" : "\\r";
        } else if (byte >= 0x20 && byte < 0x7f) {
            out += c;
        } else {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    return out + "'";
}

void refuse_class(const std::string& where, std::string_view name) {
    throw py::value_error(where + " holds an index of class " + shown_class_name(name) +
                          ", which this library does not have");
}

void save_index_file(const Base& model, const std::string& filepath) {
    ArchiveWriter archive;
    without_gil([&] { model.write_index(archive); });
    write_atomically(filepath, [&](const py::object& file) {
        FileSink sink(file);
        archive.write([&](std::span<const std::byte> bytes) { sink(bytes); }, model.class_name(), index_file_version);
        sink.flush();
    });
}

IndexFile::IndexFile(const std::string& filepath, bool map)
    : file_(open_file(filepath, map)), label_(file_label(filepath)), mapped_(map) {}

std::string IndexFile::class_name() const {
    return labelled(label_, [&] { return std::string(SectionFileReader(file_->bytes(), index_file_version).kind()); });
}

void IndexFile::load_into(Base& model) const {
    if (mapped_) {
        load_mapped(model, file_, label_);
    } else {
        load_index_from(model, file_->bytes(), file_, label_);
    }
}

py::bytes index_file_bytes(const Base& model) {
    ArchiveWriter archive;
    without_gil([&] { model.write_index(archive); });
    const std::uint64_t size = archive.file_size(model.class_name(), index_file_version);
    require_memory(static_cast<double>(size), "pickling a " + std::string(model.class_name()) + " object");
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (!bytes) throw py::error_already_set();
    auto out = py::reinterpret_steal<py::bytes>(bytes);
    char* at = PyBytes_AS_STRING(bytes);
    // The new bytes object is this call's alone: filled without the interpreter lock.
    without_gil([&] {
        archive.write(
            [&](std::span<const std::byte> piece) {
                std::memcpy(at, piece.data(), piece.size());
                at += piece.size();
            },
            model.class_name(), index_file_version);
    });
    return out;
}

void load_index_state(Base& model, const py::buffer& state) {
    // Whatever layout the exporter gives (a protocol-5 pickle's out-of-band buffer may be any
    // view, reversed or strided), its items are copied in C order: the bytes that were pickled.
    Py_buffer view{};
    if (PyObject_GetBuffer(state.ptr(), &view, PyBUF_FULL_RO) != 0) throw py::error_already_set();
    const std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> release(&view, PyBuffer_Release);
    const auto size = static_cast<std::size_t>(view.len);
    // The model's arrays view the state; they cannot keep a Python object alive (they may be
    // let go of without the interpreter lock), so the state is copied into a buffer of their
    // own, aligned for the widest entry.
    auto buffer =
        std::make_shared<std::vector<std::uint64_t>>((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    // An empty state has no data pointer.
    if (size > 0 && PyBuffer_ToContiguous(buffer->data(), &view, view.len, 'C') != 0) throw py::error_already_set();
    load_index_from(model, std::as_bytes(std::span(*buffer)).first(size), buffer, "pickled state");
}

}  // namespace termsift::python

#pragma once
// Index files: a model's whole state (vocabulary, statistics, tables, compact weight columns) in
// one checksummed file of sections, saved atomically and loaded whole. A model pickles to the
// same bytes.

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <string_view>

#include "model/Base.hpp"
#include "platform/mapped_file.hpp"

namespace termsift::python {

namespace py = pybind11;

void save_index_file(const Base& model, const std::string& filepath);
// An index file, read into memory or mapped (`map`: shared with every process that maps it, in
// the page cache), once for all a load does with it.
class IndexFile {
public:
    // Raises IsADirectoryError for a directory, ValueError for a path with a NUL byte or one that
    // names no regular file (a FIFO is not waited on), OSError where the file cannot be read.
    IndexFile(const std::string& filepath, bool map);
    // The name of the class whose state the file holds, from its checked header; any bytes.
    std::string class_name() const;
    // "index file <path>", as messages name the file.
    const std::string& label() const { return label_; }
    // Replaces the model's whole state with the file's, or changes nothing and raises ValueError
    // when the file is damaged, foreign, of a newer format or of another class. Mapped, the
    // model's largest arrays (term counts, postings, per-document weights) view the file instead
    // of copies, keeping the mapping for as long as they live, and the sections that hold them
    // are checked on first use.
    void load_into(Base& model) const;

private:
    std::shared_ptr<const platform::MappedFile> file_;
    std::string label_;
    bool mapped_;
};

// A class name read from a file as messages show it: as it is when printable ASCII, else as
// repr() shows bytes, without the b (a NUL, bytes that are not UTF-8 escaped).
std::string shown_class_name(std::string_view name);
// Raises ValueError: the file at `where` holds an index of class `name`, which the library lacks.
[[noreturn]] void refuse_class(const std::string& where, std::string_view name);

// The bytes of the model's index file, after checking that memory can hold them.
py::bytes index_file_bytes(const Base& model);
// As IndexFile::load_into, from the bytes that index_file_bytes made, in any buffer (its items
// read in C order, whatever its strides).
void load_index_state(Base& model, const py::buffer& state);

}  // namespace termsift::python

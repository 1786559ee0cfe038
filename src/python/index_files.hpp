#pragma once
// Index files: a model's whole state (vocabulary, statistics, tables, compact weight columns) in
// one checksummed file of sections, saved atomically and loaded whole. A model pickles to the
// same bytes.

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "model/Base.hpp"

namespace termsift::python {

namespace py = pybind11;

void save_index_file(const Base& model, const std::string& filepath);
// Replaces the model's whole state with the file's, or changes nothing and raises ValueError
// when the file is damaged, foreign, of a newer format or of another class. Mapped (`map`), the
// model's largest arrays (term counts, postings, per-document weights) view the file in the
// page cache instead of copies; they keep the mapping for as long as they live.
void load_index_file(Base& model, const std::string& filepath, bool map);
// The name of the class whose state the file holds, from its checked header.
std::string index_file_class(const std::string& filepath);

// The bytes of the model's index file, after checking that memory can hold them.
py::bytes index_file_bytes(const Base& model);
// As load_index_file, from the bytes (any contiguous buffer) that index_file_bytes made.
void load_index_state(Base& model, const py::buffer& state);

}  // namespace termsift::python

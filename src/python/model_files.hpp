#pragma once
// Model files: a model's fields as one pickled dict, keyed by field name in the model's order,
// and corpus files: a list of document texts under the one key "corpus".

#include <pybind11/pybind11.h>

#include <string>

#include "python/conversions.hpp"
#include "model/Base.hpp"

namespace termsift::python {

namespace py = pybind11;

// Writes the model's file; a plain Base has none and writes nothing.
void save_model_file(const Base& model, const std::string& filepath);
// Reads the model's file and replaces its stored fields, or changes nothing when the file cannot
// be read, lacks a key, holds a value of the wrong type or range, or holds tables too short for
// its document count. A plain Base opens no file.
void load_model_file(Base& model, const std::string& filepath);

// Writes {"corpus": [texts as str]}; a text that is not UTF-8 fails before anything is written.
void save_corpus_file(const std::string& filepath, const PyTexts& corpus);
// The list under "corpus" itself, or a new list of its items when it is another iterable.
py::list load_corpus_file(const std::string& filepath);

}  // namespace termsift::python

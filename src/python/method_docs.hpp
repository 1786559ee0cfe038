#pragma once
// What help() shows for the methods: docstrings laid out as NumPy's documentation lays out its
// own (a summary line, a description, then Parameters, Returns, Raises and Examples). Each text
// is written once; a method that several classes share is filled in with what differs between
// them (the class, a model's parameters and their defaults). Base's methods and the module's
// functions are in method_docs.cpp, the model classes' own in model_docs.cpp.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace termsift::python {

// A parameter of a model's set_model and set_tf, with set_model's default as Python writes it
// (empty where it has none).
struct ParameterDoc {
    std::string name;
    std::string fallback;
};

// What a class's method docstrings say of it: its name, its title in prose ("TF-IDF") and its
// parameters, in order.
struct ClassDoc {
    std::string_view name;
    std::string_view title;
    std::vector<ParameterDoc> parameters;
};

// The docstring of the method `method` of the class `cls` describes; throws std::logic_error
// for a method that has none, so that a method registered without one fails at import.
std::string method_doc(const ClassDoc& cls, std::string_view method);
// The module's load_index.
std::string load_index_function_doc();

// A docstring's parts. An entry of a section is a head ("k : float, default 1.5") and a text,
// which is wrapped below it.
struct DocEntry {
    std::string head;
    std::string text;
};
// An entry written once, as a constant.
struct DocText {
    std::string_view head;
    std::string_view text;
    operator DocEntry() const { return {std::string(head), std::string(text)}; }  // NOLINT: converts where used
};
struct Docstring {
    std::string summary;
    std::vector<std::string> description;  // paragraphs
    std::vector<DocEntry> parameters;
    std::vector<DocEntry> returns;
    std::vector<DocEntry> raises;
    std::vector<std::string> examples;  // lines as typed (">>> ...") and as printed

    // The whole text, each paragraph wrapped to 76 columns.
    std::string text() const;
};

// A model class's own method (set_model, set_tf, add_documents, ...); nullopt for a method it
// inherits from Base.
std::optional<Docstring> model_method_doc(const ClassDoc& cls, std::string_view method);

// What several docstrings share.
namespace doc_parts {
inline constexpr DocText filepath{"filepath : str, bytes or os.PathLike", "The file's path."};
inline constexpr DocText type_error{"TypeError",
                                    "If an argument is of the wrong type; the message names it and says what came."};
inline constexpr DocText corpus{"corpus : iterable of sequences of str",
                                "The documents, each a sequence of tokens (str; bytes are compared byte for byte): a "
                                "list of lists, tuples, a generator or a map over a file, read once."};
inline constexpr DocText queries{"queries : iterable of sequences of str",
                                 "The queries, each a sequence of tokens; any iterable of them, read once."};
inline constexpr DocText allow{
    "allow : filter, list of filters, or None, default None",
    "Only these documents: a filter is a sequence of document indices, or a mask of one bool per document (a list "
    "of bools, bytes or bytearray of 0 and 1, a NumPy bool array; a NumPy integer array is a list of indices). One "
    "filter serves the whole batch; a list of filters gives one per query."};
inline constexpr DocText top_n{"n : int, default 5",
                               "How many documents each query gets, at most doc_n. With allow, a query whose filter "
                               "allows fewer gets all of them."};
inline constexpr DocText allow_value_error{
    "ValueError",
    "If allow repeats an index, is a mask of other than doc_n values, or gives other than one filter per query; or "
    "if a weight list of tf is shorter than doc_n."};
inline constexpr DocText batch_progress{"show_progress : bool, default False",
                                        "Draw a tqdm bar of the queries done (tqdm is the extra termsift[progress])."};
inline constexpr DocText progress_import_error{"ImportError", "If show_progress is True and tqdm is not installed."};
inline constexpr DocText results_memory_error{
    "MemoryError",
    "If the results would not fit in the memory available; refused before any work, with what they need and what "
    "is available."};
// A model built in the examples: "model = termsift.BM25()", then its set_model (BM25F's over
// `titles` and `bodies`, which it defines).
std::vector<std::string> example_model(std::string_view cls);
}  // namespace doc_parts

}  // namespace termsift::python

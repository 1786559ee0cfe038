#pragma once
// What a model file holds, key by key, in the index's own types: a model saves by handing its
// fields to a ModelFileWriter and loads by asking a ModelFileReader for them. Both are
// implemented outside the models (the file format is not theirs to know).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "index/doc_term_counts.hpp"
#include "index/interruption.hpp"
#include "index/term_map.hpp"
#include "index/vocabulary.hpp"
#include "weights/weight_column.hpp"

namespace termsift {

// Takes the fields in the order in which the file is to hold them; term-keyed tables come with
// the vocabulary that spells their keys.
class ModelFileWriter {
public:
    virtual ~ModelFileWriter() = default;
    virtual void put(std::string_view key, double value) = 0;
    virtual void put_text(std::string_view key, std::string_view text) = 0;
    virtual void put_count(std::string_view key, std::size_t value) = 0;
    virtual void put(std::string_view key, std::span<const double> values) = 0;
    virtual void put(std::string_view key, std::span<const std::uint32_t> values) = 0;
    virtual void put(std::string_view key, std::span<const std::vector<std::uint32_t>> values) = 0;
    virtual void put(std::string_view key, const Vocabulary& terms, const TermMap<double>& values) = 0;
    virtual void put(std::string_view key, const Vocabulary& terms, std::span<const TermMap<double>> values) = 0;
    virtual void put(std::string_view key, const Vocabulary& terms, const DocTermCounts& counts) = 0;
    virtual void put(std::string_view key, const Vocabulary& terms, std::span<const DocTermCounts> counts) = 0;
    // Written as one dense list of weights per term.
    virtual void put(std::string_view key, const Vocabulary& terms, const TermMap<WeightColumn>& columns) = 0;
};

// Gives the value under each key as a new native value; throws for a missing key or a value of
// the wrong type or range. Term-keyed tables intern their keys into `terms`.
class ModelFileReader {
public:
    virtual ~ModelFileReader() = default;
    virtual double real(std::string_view key) = 0;
    // The text under `key`, or none where the file has no such key.
    virtual std::optional<std::string> optional_text(std::string_view key) = 0;
    virtual std::uint32_t count32(std::string_view key) = 0;
    virtual std::size_t count(std::string_view key) = 0;
    virtual std::vector<double> reals(std::string_view key) = 0;
    virtual std::vector<std::uint32_t> counts(std::string_view key) = 0;
    virtual std::vector<std::vector<std::uint32_t>> count_lists(std::string_view key) = 0;
    virtual TermMap<double> term_values(std::string_view key, Vocabulary& terms) = 0;
    virtual std::vector<TermMap<double>> term_value_lists(std::string_view key, Vocabulary& terms) = 0;
    virtual DocTermCounts doc_term_counts(std::string_view key, Vocabulary& terms) = 0;
    virtual std::vector<DocTermCounts> doc_term_count_lists(std::string_view key, Vocabulary& terms) = 0;
    // Dense lists of weights per term, rebuilt as compact columns (see stored_columns).
    virtual TermMap<WeightColumn> weight_table(std::string_view key, Vocabulary& terms, std::size_t doc_n,
                                               const Interruption& interruption) = 0;
    // Called once every key has been read: lets go of the file's contents.
    virtual void close() = 0;
};

// A class that writes model files, with the keys its files hold in the order it writes them
// ("tf_mode", which only a counted model's file holds, aside). Files are told apart by their
// keys; BM11's and BM15's have the same, and so have BM25L's and BM25Plus's.
struct ModelFileClass {
    std::string name;
    std::vector<std::string> keys;
};
// Every such class, taken from the classes themselves.
const std::vector<ModelFileClass>& model_file_classes();

}  // namespace termsift

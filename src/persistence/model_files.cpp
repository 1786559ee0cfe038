/*
 * Carries a model's tables between its own structures and a pickled Python dict. On a save the
 * model puts its tables, key by key, into a PickleModelWriter, and the finished dict goes to
 * write_pickle. On a load read_pickle supplies the dict, and the model asks a PickleModelReader
 * for the keys it wants, passing the vocabulary in which their terms are interned. Both run with
 * the collector paused from before the dict exists until after it is gone. A plain Base is passed
 * over without touching the file. A text corpus takes a shorter path, as a dict with the single
 * key "corpus".
 */
#include "persistence/model_files.hpp"

#include <typeinfo>

#include "index/stored_columns.hpp"
#include "persistence/pickle_file.hpp"
#include "python_tables.hpp"

namespace termsift::persistence {

namespace {

using namespace binding;

// Builds the dict of a model file, key after key. No Python code runs meanwhile (the collector
// is paused by the caller), so the model cannot change while it is read.
class PickleModelWriter final : public ModelFileWriter {
public:
    const py::dict& data() const { return data_; }

    void put(std::string_view key, double value) override { set(key, steal(new_float(value))); }
    void put_count(std::string_view key, std::size_t value) override { set(key, steal(new_int(value))); }
    void put(std::string_view key, std::span<const double> values) override { set(key, float_list(values)); }
    void put(std::string_view key, std::span<const std::uint32_t> values) override { set(key, int_list(values)); }
    // Tables held per field go through per_field, which applies the single-field conversion to its
    // entries; count_lists reads the result back as a list of lists.
    void put(std::string_view key, std::span<const std::vector<std::uint32_t>> values) override {
        set(key, per_field(values, [](const std::vector<std::uint32_t>& v) { return int_list(v); }));
    }
    void put(std::string_view key, const Vocabulary& terms, const TermMap<double>& values) override {
        set(key, values_dict(terms, values));
    }
    void put(std::string_view key, const Vocabulary& terms, std::span<const TermMap<double>> values) override {
        set(key, per_field(values, [&](const TermMap<double>& v) { return values_dict(terms, v); }));
    }
    void put(std::string_view key, const Vocabulary& terms, const DocTermCounts& counts) override {
        set(key, counts_list(terms, counts));
    }
    void put(std::string_view key, const Vocabulary& terms, std::span<const DocTermCounts> counts) override {
        set(key, per_field(counts, [&](const DocTermCounts& c) { return counts_list(terms, c); }));
    }
    void put(std::string_view key, const Vocabulary& terms, const TermMap<WeightColumn>& columns) override {
        set(key, weight_lists(terms, columns));
    }

private:
    // Takes over the reference that the new_ functions hand out, without adding one, so the object
    // is released with its holder.
    static py::object steal(PyObject* object) { return py::reinterpret_steal<py::object>(object); }
    // A key put twice keeps the later value, as in any dict assignment.
    void set(std::string_view key, const py::object& value) { data_[steal(new_str(key))] = value; }

    py::dict data_ = new_dict();
};

// The value under `key`; KeyError, with the key, when there is none.
py::object value_of(const py::dict& data, std::string_view key) {
    // The length is passed because a string_view need not end in a null character.
    const py::str name(key.data(), key.size());
    // Returns a new reference and sets KeyError itself when the key is missing, so the null case
    // has only to pass the Python error on.
    PyObject* value = PyObject_GetItem(data.ptr(), name.ptr());
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// The value under `key` converted by `load` (with conversions of other types allowed); throws
// KeyError for a missing key and py::cast_error (RuntimeError) for a value that does not convert.
template <class T, class Load>
T converted(const py::dict& data, std::string_view key, const char* type, Load load) {
    // Keeps the value alive while `load` reads it.
    const py::object owned = value_of(data, key);
    T out{};
    if (!load(owned, true, out)) {
        throw py::cast_error("the value of '" + std::string(key) + "' in the model file is not a " + type);
    }
    return out;
}

// A dict's weight lists, read in place: the file's objects are plain lists, dicts, strings and
// numbers, whose reading runs no Python code.
class PyDenseColumns final : public DenseColumns {
public:
    // Checks the shape of the whole table up front: a dict, with a text for each key and a list or
    // something as_tuple can turn into a tuple for each value. The other methods rely on this and
    // do not check again. The numbers themselves are checked in read.
    PyDenseColumns(py::handle dict, std::string_view key) : key_(key) {
        if (!PyDict_Check(dict.ptr())) refuse();
        items_.load(dict);
        lists_.resize(items_.size());
        for (std::size_t c = 0; c < items_.size(); ++c) {
            PyObject* list = items_.value(c);
            // The PySequence_Fast macros below work on real lists and tuples alone, so these are
            // kept as they are and other values are replaced by a tuple.
            if (PyList_Check(list) || PyTuple_Check(list)) {
                lists_[c] = py::reinterpret_borrow<py::object>(list);
            } else if (!as_tuple(list, lists_[c])) {
                refuse();
            }
            if (!is_text(items_.key(c))) refuse();
        }
    }
    std::string_view term(std::size_t c) const { return text_view(items_.key(c)); }

    std::size_t size() const override { return lists_.size(); }
    // Columns may differ in length; this reports each one's own and compares nothing.
    std::size_t length(std::size_t c) const override {
        return static_cast<std::size_t>(PySequence_Fast_GET_SIZE(lists_[c].ptr()));
    }
    // Reads as many items as `out` has room for, without a bounds check, so `out` must be no
    // longer than length(c).
    void read(std::size_t c, std::span<double> out) const override {
        PyObject* const* items = PySequence_Fast_ITEMS(lists_[c].ptr());
        for (std::size_t d = 0; d < out.size(); ++d) {
            PyObject* item = items[d];
            // Exact floats, the usual content, are read straight from the object. Other items,
            // such as an int or a subclass of float, go through load_real with conversion allowed.
            if (PyFloat_CheckExact(item)) {
                out[d] = PyFloat_AS_DOUBLE(item);
            } else if (!load_real(item, true, out[d])) {
                refuse();
            }
        }
    }

private:
    [[noreturn]] void refuse() const {
        throw py::cast_error("the value of '" + key_ + "' in the model file is not a dict[str, list[float]]");
    }

    // A copy, used in the error message.
    std::string key_;
    DictItems items_;
    // These own their references: a tuple made by as_tuple may have no other holder.
    std::vector<py::object> lists_;  // each column's list or tuple
};

// Answers for one key at a time from the dict, so the order of the keys in the file does not
// matter. The dict is left unchanged.
class PickleModelReader final : public ModelFileReader {
public:
    explicit PickleModelReader(py::dict data) : data_(std::move(data)) {}

    double real(std::string_view key) override { return converted<double>(data_, key, "float", load_real); }
    std::uint32_t count32(std::string_view key) override {
        return converted<std::uint32_t>(data_, key, "32-bit count", load_count);
    }
    std::size_t count(std::string_view key) override {
        return converted<std::size_t>(data_, key, "count", [](py::handle src, bool convert, std::size_t& out) {
            return load_unsigned(src, convert, out);
        });
    }
    std::vector<double> reals(std::string_view key) override {
        return converted<std::vector<double>>(data_, key, "list[float]", [](py::handle src, bool convert, auto& out) {
            return load_vector(src, convert, out, load_real);
        });
    }
    std::vector<std::uint32_t> counts(std::string_view key) override {
        return converted<std::vector<std::uint32_t>>(data_, key, "list[int]", load_lengths);
    }
    std::vector<std::vector<std::uint32_t>> count_lists(std::string_view key) override {
        return converted<std::vector<std::vector<std::uint32_t>>>(
            data_, key, "list[list[int]]",
            [](py::handle src, bool convert, auto& out) { return load_vector(src, convert, out, load_lengths); });
    }
    // The whole value is converted before the first term is interned, so a value of the wrong type
    // adds nothing to the vocabulary.
    TermMap<double> term_values(std::string_view key, Vocabulary& terms) override {
        return interned(converted<TermValues>(data_, key, "dict[str, float]", load_values), terms);
    }
    std::vector<TermMap<double>> term_value_lists(std::string_view key, Vocabulary& terms) override {
        // All fields are converted before any is interned: a bad second field leaves no terms of
        // the first behind.
        const auto fields = converted<std::vector<TermValues>>(
            data_, key, "list[dict[str, float]]",
            [](py::handle src, bool convert, auto& out) { return load_vector(src, convert, out, load_values); });
        std::vector<TermMap<double>> out;
        for (const TermValues& field : fields) out.push_back(interned(field, terms));
        return out;
    }
    DocTermCounts doc_term_counts(std::string_view key, Vocabulary& terms) override {
        return interned(converted<DocumentCounts>(data_, key, "list[dict[str, int]]", load_documents), terms);
    }
    std::vector<DocTermCounts> doc_term_count_lists(std::string_view key, Vocabulary& terms) override {
        const auto fields = converted<std::vector<DocumentCounts>>(
            data_, key, "list[list[dict[str, int]]]",
            [](py::handle src, bool convert, auto& out) { return load_vector(src, convert, out, load_documents); });
        std::vector<DocTermCounts> out;
        for (const DocumentCounts& field : fields) out.push_back(interned(field, terms));
        return out;
    }
    // Goes through stored_columns instead of `converted`, so the lists are read in place and
    // turned into columns without a full copy as vectors first. Terms are interned after all
    // columns have been read.
    TermMap<WeightColumn> weight_table(std::string_view key, Vocabulary& terms, std::size_t doc_n,
                                       const Interruption& interruption) override {
        // Held here because `dense` reads the dict's objects in place.
        const py::object owned = value_of(data_, key);
        const PyDenseColumns dense(owned, key);
        std::vector<WeightColumn> columns = stored_columns(dense, doc_n, interruption);
        TermMap<WeightColumn> out;
        out.reserve(columns.size());
        for (std::size_t c = 0; c < columns.size(); ++c) {
            // Column c belongs to the dict's entry c, so the same index gives the term and its
            // weights.
            out.try_insert(terms.intern(dense.term(c), interruption), std::move(columns[c]));
        }
        return out;
    }

private:
    static bool load_values(py::handle src, bool convert, TermValues& out) {
        return load_term_entries(src, convert, out, load_real);
    }
    static TermMap<double> interned(const TermValues& entries, Vocabulary& terms) {
        return interned_entries<double>(entries, [&](std::string_view term) { return terms.intern(term); });
    }
    static DocTermCounts interned(const DocumentCounts& counts, Vocabulary& terms) {
        return interned_counts(counts, [&](std::string_view term) { return terms.intern(term); });
    }

    py::dict data_;
};

// Base's own model operations do nothing: it has no file to write or read.
bool has_model_file(const Base& model) { return typeid(model) != typeid(Base); }

}  // namespace

void save_model(const Base& model, const std::string& filepath) {
    if (!has_model_file(model)) return;
    // The collector stays paused until the dict is gone: no finaliser may change the model while
    // it is read, and tracing millions of freshly made list entries would only cost time (the
    // dict holds no cycle).
    const CollectorPause pause;
    // Declared after the pause and so destroyed before it, which keeps the collector off until the
    // dict is released.
    PickleModelWriter writer;
    model.save_model(writer);
    // Reached only when the dict is complete: if the model's save throws, write_pickle is never
    // called.
    write_pickle(filepath, writer.data());
}

void load_model(Base& model, const std::string& filepath) {
    if (!has_model_file(model)) return;
    // As above; and no Python code may run while the model reads its keys, since a finaliser
    // could change the model half-way.
    const CollectorPause pause;
    // The file is read in full before the model is asked to load, so a file that cannot be read
    // leaves the model untouched.
    PickleModelReader reader(read_pickle(filepath));
    model.load_model(reader);
}

void save_corpus(const std::string& filepath, const binding::PyTexts& corpus) {
    // The list is made at its final size and its slots are filled in order; an empty corpus gives
    // an empty list.
    py::list texts = new_list(corpus.size());
    for (std::size_t i = 0; i < corpus.size(); ++i) set_item(texts, i, new_str(corpus.text(i)));
    py::dict data = new_dict();
    data["corpus"] = texts;
    write_pickle(filepath, data);
}

// Returns the stored list itself where there is one, and otherwise copies the value into a new
// list: a tuple of two texts comes back as a list of two. A missing key is a KeyError.
py::list load_corpus(const std::string& filepath) {
    const py::dict data = read_pickle(filepath);
    const py::object corpus = value_of(data, "corpus");
    if (PyList_Check(corpus.ptr())) return py::reinterpret_borrow<py::list>(corpus);
    PyObject* list = PySequence_List(corpus.ptr());
    // PySequence_List has set the Python error, a TypeError for a value that cannot be iterated.
    if (!list) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(list);
}

}  // namespace termsift::persistence

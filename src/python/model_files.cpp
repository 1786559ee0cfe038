#include "python/model_files.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <typeinfo>
#include <unordered_map>

#include "weights/stored_columns.hpp"
#include "python/file_values.hpp"
#include "python/interruptible.hpp"
#include "python/pickle_file.hpp"
#include "python/tables.hpp"

namespace termsift::python {

namespace {

// Builds the dict of a model file, key after key. No Python code runs meanwhile (the collector
// is paused by the caller), so the model cannot change while it is read.
class PickleModelWriter final : public ModelFileWriter {
public:
    const py::dict& data() const { return data_; }

    void put(std::string_view key, double value) override { set(key, steal(new_float(value))); }
    void put_count(std::string_view key, std::size_t value) override { set(key, steal(new_int(value))); }
    void put_text(std::string_view key, std::string_view text) override { set(key, steal(new_str(text))); }
    void put(std::string_view key, std::span<const double> values) override { set(key, float_list(values)); }
    void put(std::string_view key, std::span<const std::uint32_t> values) override { set(key, int_list(values)); }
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
    static py::object steal(PyObject* object) { return py::reinterpret_steal<py::object>(object); }
    void set(std::string_view key, const py::object& value) { data_[steal(new_str(key))] = value; }

    py::dict data_ = new_dict();
};

// The value under `key`; KeyError, with the key, when there is none.
py::object value_of(const py::dict& data, std::string_view key) {
    const py::str name(key.data(), key.size());
    PyObject* value = PyObject_GetItem(data.ptr(), name.ptr());
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// The value under `key` converted by `load` (with conversions of other types allowed); throws
// KeyError for a missing key and py::cast_error (RuntimeError) for a value that does not convert.
template <class T, class Load>
T converted(const py::dict& data, std::string_view key, const char* type, Load load) {
    const py::object owned = value_of(data, key);
    T out{};
    if (!load(owned, true, out)) {
        throw py::cast_error("the value of '" + std::string(key) + "' in the model file is not a " + type);
    }
    return out;
}

// A dict's weight lists, read in place: the file's objects are plain lists, dicts, strings and
// numbers, whose reading runs no Python code. A list the file names under several terms is one
// column here, converted once.
class PyDenseColumns final : public DenseColumns {
public:
    PyDenseColumns(py::handle dict, FileValues values) : values_(std::move(values)) {
        if (!PyDict_Check(dict.ptr())) refuse();
        items_.load(dict);
        column_of_.resize(items_.size());
        std::unordered_map<PyObject*, std::size_t> seen;
        for (std::size_t c = 0; c < items_.size(); ++c) {
            if (!is_text(items_.key(c))) refuse();
            PyObject* list = items_.value(c);
            if (Py_REFCNT(list) > 2) {  // the dict's item tuple holds one reference
                const auto [at, added] = seen.try_emplace(list, lists_.size());
                column_of_[c] = at->second;
                if (!added) continue;
            } else {
                column_of_[c] = lists_.size();
            }
            if (PyList_Check(list) || PyTuple_Check(list)) {
                lists_.push_back(py::reinterpret_borrow<py::object>(list));
            } else if (py::object items; as_tuple(list, items)) {
                lists_.push_back(std::move(items));
            } else {
                refuse();
            }
        }
    }
    std::size_t terms() const { return items_.size(); }
    std::string_view term(std::size_t t) const { return text_view(items_.key(t)); }
    // The column that term t's list became.
    std::size_t column_of(std::size_t t) const { return column_of_[t]; }

    std::size_t size() const override { return lists_.size(); }
    std::size_t length(std::size_t c) const override {
        return static_cast<std::size_t>(PySequence_Fast_GET_SIZE(lists_[c].ptr()));
    }
    void read(std::size_t c, std::span<double> out) const override {
        PyObject* const* items = PySequence_Fast_ITEMS(lists_[c].ptr());
        for (std::size_t d = 0; d < out.size(); ++d) {
            PyObject* item = items[d];
            if (PyFloat_CheckExact(item)) {
                out[d] = PyFloat_AS_DOUBLE(item);
            } else if (!load_real(item, true, out[d])) {
                refuse();
            }
        }
    }

private:
    [[noreturn]] void refuse() const { values_.refuse("dict[str, list[float]]"); }

    FileValues values_;
    DictItems items_;
    std::vector<py::object> lists_;       // each distinct list or tuple
    std::vector<std::size_t> column_of_;  // term -> its list in lists_
};

class PickleModelReader final : public ModelFileReader {
public:
    PickleModelReader(py::dict data, const Interruption& interruption)
        : data_(std::move(data)), interruption_(interruption) {}

    double real(std::string_view key) override { return converted<double>(data_, key, "float", load_real); }
    std::optional<std::string> optional_text(std::string_view key) override {
        const py::str name(key.data(), key.size());
        const int held = PyDict_Contains(data_.ptr(), name.ptr());
        if (held < 0) throw py::error_already_set();
        if (held == 0) return std::nullopt;
        const py::object owned = value_of(data_, key);
        if (!PyUnicode_Check(owned.ptr())) {
            throw py::cast_error("the value of '" + std::string(key) + "' in the model file is not a str");
        }
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(owned.ptr(), &size);
        if (!text) throw py::error_already_set();
        return std::string(text, static_cast<std::size_t>(size));
    }
    std::uint32_t count32(std::string_view key) override {
        return converted<std::uint32_t>(data_, key, "32-bit count", load_count);
    }
    std::size_t count(std::string_view key) override {
        return converted<std::size_t>(data_, key, "count", [](py::handle src, bool convert, std::size_t& out) {
            return load_unsigned(src, convert, out);
        });
    }
    std::vector<double> reals(std::string_view key) override { return values(key).reals(value_of(data_, key)); }
    std::vector<std::uint32_t> counts(std::string_view key) override {
        return values(key).counts(value_of(data_, key));
    }
    std::vector<std::vector<std::uint32_t>> count_lists(std::string_view key) override {
        return values(key).count_lists(value_of(data_, key));
    }
    TermMap<double> term_values(std::string_view key, Vocabulary& terms) override {
        return values(key).term_values(value_of(data_, key), terms);
    }
    std::vector<TermMap<double>> term_value_lists(std::string_view key, Vocabulary& terms) override {
        return values(key).term_value_lists(value_of(data_, key), terms);
    }
    DocTermCounts doc_term_counts(std::string_view key, Vocabulary& terms) override {
        return values(key).doc_term_counts(value_of(data_, key), terms);
    }
    std::vector<DocTermCounts> doc_term_count_lists(std::string_view key, Vocabulary& terms) override {
        return values(key).doc_term_count_lists(value_of(data_, key), terms);
    }
    TermMap<WeightColumn> weight_table(std::string_view key, Vocabulary& terms, std::size_t doc_n,
                                       const Interruption& interruption) override {
        const py::object owned = value_of(data_, key);
        const PyDenseColumns dense(owned, values(key));
        const std::vector<WeightColumn> columns = stored_columns(dense, doc_n, interruption);
        TermMap<WeightColumn> out;
        out.reserve(dense.terms());
        for (std::size_t t = 0; t < dense.terms(); ++t) {
            interruption.check_every(t, 1 << 14);
            out.try_insert(terms.intern(dense.term(t), interruption), columns[dense.column_of(t)]);
        }
        return out;
    }
    void close() override { py::object{std::move(data_)}; }  // the dict is freed here

private:
    FileValues values(std::string_view key) const { return FileValues(key, interruption_); }

    py::dict data_;
    const Interruption& interruption_;
};

// Base's own model operations do nothing: it has no file to write or read.
bool has_model_file(const Base& model) { return typeid(model) != typeid(Base); }

// The file's dict; a file that holds none is no model file.
py::dict read_model_pickle(const std::string& filepath, const Base& model) {
    return read_pickle(filepath, "a termsift model file",
                       filepath + " is not a termsift model file of class " + std::string(model.class_name()) +
                           ": it holds no pickled dict");
}

std::string joined(const std::vector<std::string>& names, const char* conjunction) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) out += (i == 0 ? "" : conjunction) + names[i];
    return out;
}

// Refuses a file whose keys are those of another class's model file (ValueError, naming it), or of
// none (a foreign pickle). A file that lacks some of this class's keys and holds no other class's
// is read, and refused at its first missing key (KeyError).
void require_own_keys(const py::dict& data, const Base& model, const std::string& filepath) {
    const std::vector<ModelFileClass>& classes = model_file_classes();
    std::set<std::string> known;  // the keys of the file that some class's file holds
    for (const ModelFileClass& c : classes) {
        for (const std::string& key : c.keys) {
            const int held = PyDict_Contains(data.ptr(), py::str(key).ptr());
            if (held < 0) throw py::error_already_set();
            if (held) known.insert(key);
        }
    }
    const auto own = std::find_if(classes.begin(), classes.end(),
                                  [&](const ModelFileClass& c) { return c.name == model.class_name(); });
    if (own == classes.end()) return;
    const std::set<std::string> own_keys(own->keys.begin(), own->keys.end());
    if (known == own_keys) return;
    std::vector<std::string> holders;
    std::vector<std::string> loads;
    for (const ModelFileClass& c : classes) {
        if (std::set<std::string>(c.keys.begin(), c.keys.end()) != known) continue;
        holders.push_back(c.name);
        loads.push_back(c.name + "().load_model");
    }
    const std::string not_own = filepath + " is not a termsift model file of class " + own->name;
    if (!holders.empty()) {
        throw py::value_error(not_own + ": its keys are those of a " + joined(holders, " or ") +
                              " model file; load it with " + joined(loads, " or "));
    }
    if (known.empty()) {  // the key the class reads first is missing, as any other
        PyErr_SetObject(PyExc_KeyError, py::str(own->keys.front()).ptr());
        py::error_already_set missing;
        py::raise_from(missing, PyExc_ValueError, (not_own + ": it holds none of the keys of one").c_str());
        throw py::error_already_set();
    }
    std::vector<std::string> foreign;
    for (const std::string& key : known) {
        if (!own_keys.contains(key)) foreign.push_back("'" + key + "'");
    }
    if (!foreign.empty()) {
        throw py::value_error(not_own + ": it holds " + joined(foreign, ", ") + ", which such files do not hold");
    }
}

}  // namespace

void save_model_file(const Base& model, const std::string& filepath) {
    if (!has_model_file(model)) return;
    // The collector stays paused until the dict is gone: tracing millions of freshly made list
    // entries would only cost time (the dict holds no cycle).
    const CollectorPause pause;
    // The model is read under its lock; the file is written once the dict holds all of it.
    const py::dict data = reading(model, [&] {
        require_room_for_lists(model.tf());  // the dense weight lists, before anything else is built
        PickleModelWriter writer;
        model.save_model(writer);
        return writer.data();
    });
    write_pickle(filepath, data);
}

void load_model_file(Base& model, const std::string& filepath) {
    if (!has_model_file(model)) return;
    // As above; and no finaliser runs while the model reads its keys.
    const CollectorPause pause;
    interruptible([&] {
        // The file is read before the object is locked: queries go on while it is unpickled.
        py::dict data = read_model_pickle(filepath, model);
        require_own_keys(data, model, filepath);
        PickleModelReader reader(std::move(data), model.interruption());
        const ObjectAccess access = lock_object(model, ObjectLock::Mode::write);
        model.load_model(reader);
    });
}

void save_corpus_file(const std::string& filepath, const python::PyTexts& corpus) {
    py::list texts = new_list(corpus.size());
    for (std::size_t i = 0; i < corpus.size(); ++i) set_item(texts, i, new_str(corpus.text(i)));
    py::dict data = new_dict();
    data["corpus"] = texts;
    write_pickle(filepath, data);
}

py::list load_corpus_file(const std::string& filepath) {
    const py::dict data = read_pickle(filepath, "a termsift corpus file");
    const py::object corpus = value_of(data, "corpus");
    if (PyList_Check(corpus.ptr())) return py::reinterpret_borrow<py::list>(corpus);
    PyObject* list = PySequence_List(corpus.ptr());
    if (!list) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(list);
}

}  // namespace termsift::python

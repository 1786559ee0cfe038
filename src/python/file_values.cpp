#include "python/file_values.hpp"

#include <span>
#include <unordered_map>

#include "python/available_memory.hpp"
#include "python/conversions.hpp"

namespace termsift::python {

namespace {

// Bytes a native entry takes: a term count, a document's offset, a term map's key and value and
// its slot per vocabulary term.
constexpr double term_count_bytes = sizeof(TermCount);
constexpr double offset_bytes = sizeof(std::size_t);
constexpr double term_value_bytes = sizeof(TermId) + sizeof(double);
constexpr double term_slot_bytes = sizeof(std::uint32_t);

// Objects that the file names more than once, converted once: each one's position in the output.
// Only an object with more than one reference can be named again (the unpickler's memo is gone by
// now), so the others are not looked up at all.
class Repeats {
public:
    const std::size_t* find(PyObject* object) const {
        if (Py_REFCNT(object) < 2) return nullptr;
        const auto found = seen_.find(object);
        return found == seen_.end() ? nullptr : &found->second;
    }
    void keep(PyObject* object, std::size_t position) {
        if (Py_REFCNT(object) >= 2) seen_.emplace(object, position);
    }

private:
    std::unordered_map<PyObject*, std::size_t> seen_;
};

// The items of a list or tuple.
std::size_t length(PyObject* sequence) { return static_cast<std::size_t>(PySequence_Fast_GET_SIZE(sequence)); }

// `convert` of each item; an item named again is a copy of its first conversion.
template <class T, class Convert>
std::vector<T> each_once(std::span<PyObject*> items, Convert convert) {
    std::vector<T> out;
    out.reserve(items.size());
    Repeats repeats;
    for (PyObject* item : items) {
        if (const std::size_t* earlier = repeats.find(item)) {
            out.push_back(out[*earlier]);
            continue;
        }
        repeats.keep(item, out.size());
        out.push_back(convert(item));
    }
    return out;
}

}  // namespace

void FileValues::refuse(const char* type) const {
    throw py::cast_error("the value of '" + key_ + "' in the model file is not a " + type);
}

namespace {

// The items of a list or tuple, or of any other sequence as a tuple kept in `holder`; refused
// (through `values`) when the value is no sequence.
std::span<PyObject*> items_of(const FileValues& values, py::handle value, py::object& holder, const char* type) {
    PyObject* obj = value.ptr();
    if (!PyList_Check(obj) && !PyTuple_Check(obj)) {
        if (!as_tuple(value, holder)) values.refuse(type);
        obj = holder.ptr();
    }
    return {PySequence_Fast_ITEMS(obj), static_cast<std::size_t>(PySequence_Fast_GET_SIZE(obj))};
}

void require_room(double bytes, std::string_view key, const std::string& what) {
    require_memory(bytes, "the value of '" + std::string(key) + "' in the model file (" + what + ")");
}

}  // namespace

std::vector<double> FileValues::reals(py::handle value) {
    py::object holder;
    const auto items = items_of(*this, value, holder, "list[float]");
    require_room(static_cast<double>(items.size()) * sizeof(double), key_, std::to_string(items.size()) + " numbers");
    std::vector<double> out(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        interruption_.check_every(i, 1 << 16);
        if (!load_real(items[i], true, out[i])) refuse("list[float]");
    }
    return out;
}

std::vector<std::uint32_t> FileValues::counts(py::handle value) {
    py::object holder;
    const auto items = items_of(*this, value, holder, "list[int]");
    require_room(static_cast<double>(items.size()) * sizeof(std::uint32_t), key_,
                 std::to_string(items.size()) + " counts");
    std::vector<std::uint32_t> out(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        interruption_.check_every(i, 1 << 16);
        if (!load_count(items[i], false, out[i])) refuse("list[int]");
    }
    return out;
}

std::vector<std::vector<std::uint32_t>> FileValues::count_lists(py::handle value) {
    py::object holder;
    const auto lists = items_of(*this, value, holder, "list[list[int]]");
    double total = 0.0;
    for (PyObject* list : lists) {
        if (!PyList_Check(list) && !PyTuple_Check(list)) refuse("list[list[int]]");
        total += static_cast<double>(length(list));
    }
    require_room(
        total * sizeof(std::uint32_t), key_,
        std::to_string(lists.size()) + " lists of " + std::to_string(static_cast<std::size_t>(total)) + " counts");
    return each_once<std::vector<std::uint32_t>>(lists, [this](PyObject* item) { return counts(item); });
}

TermMap<double> FileValues::term_values(py::handle value, Vocabulary& terms) {
    PyObject* dict = value.ptr();
    if (!PyDict_Check(dict)) refuse("dict[str, float]");
    TermMap<double> out;
    out.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(dict)));
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    std::size_t i = 0;
    // No Python code runs while the dict is walked: a file holds only plain values.
    while (PyDict_Next(dict, &pos, &key, &item)) {
        interruption_.check_every(i++, 1 << 14);
        double real = 0.0;
        if (!is_text(key) || !load_real(item, true, real)) refuse("dict[str, float]");
        out.try_insert(terms.intern(text_view(key), interruption_), real);
    }
    return out;
}

std::vector<TermMap<double>> FileValues::term_value_lists(py::handle value, Vocabulary& terms) {
    py::object holder;
    const auto dicts = items_of(*this, value, holder, "list[dict[str, float]]");
    double bytes = 0.0;
    for (PyObject* dict : dicts) {
        if (!PyDict_Check(dict)) refuse("list[dict[str, float]]");
        const auto entries = static_cast<double>(PyDict_GET_SIZE(dict));
        bytes += entries * term_value_bytes + (static_cast<double>(terms.size()) + entries) * term_slot_bytes;
    }
    require_room(bytes, key_, std::to_string(dicts.size()) + " tables");
    return each_once<TermMap<double>>(dicts, [&](PyObject* item) { return term_values(item, terms); });
}

namespace {

// One document's counts from a dict, keyed by the ids that `terms` gives them; the first of keys
// with the same text wins.
class DocumentReader {
public:
    DocumentReader(const FileValues& values, const Interruption& interruption)
        : values_(values), interruption_(interruption) {}

    std::span<const TermCount> read(PyObject* dict, Vocabulary& terms) {
        doc_.clear();
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* item = nullptr;
        while (PyDict_Next(dict, &pos, &key, &item)) {
            std::uint32_t count = 0;
            if (!is_text(key) || !load_count(item, false, count)) values_.refuse("list[dict[str, int]]");
            const TermId id = terms.intern(text_view(key), interruption_);
            if (id >= seen_.size()) seen_.resize(static_cast<std::size_t>(id) + 1 + seen_.size() / 2, false);
            if (seen_[id]) continue;
            seen_[id] = true;
            doc_.push_back({id, count});
        }
        for (const TermCount& c : doc_) seen_[c.term] = false;
        return doc_;
    }
    // A copy of an earlier document, which appending to `counts` may move.
    std::span<const TermCount> copy(const DocTermCounts& counts, std::size_t doc) {
        doc_.assign(counts.doc(doc).begin(), counts.doc(doc).end());
        return doc_;
    }

private:
    const FileValues& values_;
    const Interruption& interruption_;
    std::vector<TermCount> doc_;
    std::vector<bool> seen_;
};

// The term counts that the documents of `dicts` hold, through their repeats; refuses a document
// that is not a dict.
double count_entries(const FileValues& values, std::span<PyObject*> dicts, const Interruption& interruption) {
    double entries = 0.0;
    for (std::size_t d = 0; d < dicts.size(); ++d) {
        interruption.check_every(d, 1 << 16);
        if (!PyDict_Check(dicts[d])) values.refuse("list[dict[str, int]]");
        entries += static_cast<double>(PyDict_GET_SIZE(dicts[d]));
    }
    return entries;
}

}  // namespace

DocTermCounts FileValues::doc_term_counts(py::handle value, Vocabulary& terms) {
    py::object holder;
    const auto dicts = items_of(*this, value, holder, "list[dict[str, int]]");
    const double entries = count_entries(*this, dicts, interruption_);
    require_room(entries * term_count_bytes + static_cast<double>(dicts.size()) * offset_bytes, key_,
                 std::to_string(dicts.size()) + " documents, " + std::to_string(static_cast<std::size_t>(entries)) +
                     " term counts");
    DocTermCounts out;
    DocumentReader reader(*this, interruption_);
    Repeats repeats;
    std::size_t work = 0;
    for (std::size_t d = 0; d < dicts.size(); ++d) {
        interruption_.check_after(static_cast<std::size_t>(PyDict_GET_SIZE(dicts[d])) + 1, work, 1 << 14);
        if (const std::size_t* earlier = repeats.find(dicts[d])) {
            out.append(reader.copy(out, *earlier));
            continue;
        }
        repeats.keep(dicts[d], d);
        out.append(reader.read(dicts[d], terms));
    }
    return out;
}

std::vector<DocTermCounts> FileValues::doc_term_count_lists(py::handle value, Vocabulary& terms) {
    py::object holder;
    const auto fields = items_of(*this, value, holder, "list[list[dict[str, int]]]");
    // Each field's documents are counted once, however often the file names the field's list.
    double bytes = 0.0;
    std::size_t documents = 0;
    std::unordered_map<PyObject*, double> counted;
    for (PyObject* field : fields) {
        if (!PyList_Check(field) && !PyTuple_Check(field)) refuse("list[list[dict[str, int]]]");
        auto [at, added] = counted.try_emplace(field, 0.0);
        if (added) {
            const std::span<PyObject*> dicts{PySequence_Fast_ITEMS(field), length(field)};
            at->second = count_entries(*this, dicts, interruption_) * term_count_bytes +
                         static_cast<double>(dicts.size()) * offset_bytes;
        }
        bytes += at->second;
        documents += length(field);
    }
    require_room(bytes, key_, std::to_string(fields.size()) + " fields of " + std::to_string(documents) + " documents");
    return each_once<DocTermCounts>(fields, [&](PyObject* item) { return doc_term_counts(item, terms); });
}

}  // namespace termsift::python

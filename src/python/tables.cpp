/*
 * Turns term maps, document counts and weight columns into Python dicts and lists, with the
 * interpreter lock held and the collector paused while containers are built. Ids become keys
 * through term_key, and lists are created at full size and then filled by position. The dense
 * weight table is measured before it is built, and its lists share float objects from term to
 * term.
 */
#include "python/tables.hpp"

#include <algorithm>
#include <bit>
#include <string>

#include "python/available_memory.hpp"

namespace termsift::python {

namespace {

template <class V, class ToPython>
py::dict term_dict(const Vocabulary& vocabulary, const TermMap<V>& map, ToPython to_python) {
    const CollectorPause pause;
    py::dict out = new_dict();
    for (std::size_t p = 0; p < map.size(); ++p) out[term_key(vocabulary, map.key_at(p))] = to_python(map.value_at(p));
    return out;
}

}  // namespace

// Sums the column lengths, since each column becomes a list of that many entries: two terms of
// 1,000,000 weights each count 2,000,000 entries, or 16 MB of 8-byte pointers.
void require_room_for_lists(const TermMap<WeightColumn>& tf) {
    std::size_t entries = 0;
    for (std::size_t p = 0; p < tf.size(); ++p) entries += tf.value_at(p).length();
    // Each entry is at least one pointer in its list; the float objects come on top.
    require_memory(static_cast<double>(entries) * sizeof(PyObject*), "the weight table as dense lists (" +
                                                                         std::to_string(tf.size()) + " terms, " +
                                                                         std::to_string(entries) + " weights)");
}

namespace {

// Float objects for the weights of one document, reused while the value is the same.
class SharedFloats {
public:
    explicit SharedFloats(std::size_t docs) : bits_(docs), objects_(docs) {}

    // A new reference to a float of `value` for document `doc`.
    PyObject* get(std::size_t doc, double value) {
        // Bits are compared rather than values: 0.0 equals -0.0 but must not replace it, and a NaN
        // never equals itself, so it would never be reused.
        const auto bits = std::bit_cast<std::uint64_t>(value);
        py::object& cached = objects_[doc];
        if (!cached || bits_[doc] != bits) {
            cached = py::reinterpret_steal<py::object>(new_float(value));
            bits_[doc] = bits;
        }
        // The cache keeps its own reference, so replacing a cached float later does not disturb
        // the lists that already hold it.
        return Py_NewRef(cached.ptr());
    }

private:
    std::vector<std::uint64_t> bits_;
    std::vector<py::object> objects_;
};

}  // namespace

// A term that is valid UTF-8 becomes a str; any other becomes bytes with its exact content, so no
// term is lost or altered.
py::object term_key(const Vocabulary& vocabulary, TermId id) {
    const std::string_view term = vocabulary.term(id);
    const auto size = static_cast<Py_ssize_t>(term.size());
    // Both calls take the size: a term need not end in a NUL.
    // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage)
    if (PyObject* text = PyUnicode_DecodeUTF8(term.data(), size, "strict"))
        return py::reinterpret_steal<py::object>(text);
    // Only a decoding error leads to bytes; anything else, such as running out of memory, is
    // raised.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) raise_python_error();
    // The error must be cleared before the next Python call, which may not run with an exception
    // set.
    PyErr_Clear();
    // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage)
    return py::reinterpret_steal<py::object>(checked(PyBytes_FromStringAndSize(term.data(), size)));
}

py::typing::List<float> float_list(std::span<const double> values) {
    const CollectorPause pause;
    py::list out = new_list(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) set_item(out, i, new_float(values[i]));
    return out;
}

py::typing::List<int> int_list(std::span<const std::uint32_t> values) {
    const CollectorPause pause;
    py::list out = new_list(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) set_item(out, i, new_int(values[i]));
    return out;
}

py::typing::Dict<py::str, float> values_dict(const Vocabulary& vocabulary, const TermMap<double>& map) {
    return term_dict(vocabulary, map, [](double v) { return py::reinterpret_steal<py::object>(new_float(v)); });
}

// A document without terms still gets an empty dict, so positions in the list remain document
// numbers.
py::typing::List<py::typing::Dict<py::str, int>> counts_list(const Vocabulary& vocabulary, const DocTermCounts& freq) {
    const CollectorPause pause;
    py::list out = new_list(freq.size());
    for (std::size_t i = 0; i < freq.size(); ++i) {
        py::dict doc = new_dict();
        for (const TermCount& c : freq.doc(i))
            doc[term_key(vocabulary, c.term)] = py::reinterpret_steal<py::object>(new_int(c.count));
        set_item(out, i, doc.release().ptr());
    }
    return out;
}

py::typing::Dict<py::str, py::typing::List<float>> weight_lists(const Vocabulary& vocabulary,
                                                                const TermMap<WeightColumn>& tf) {
    require_room_for_lists(tf);
    // The float caches are indexed by document without a bounds check, so they are sized for the
    // longest column.
    std::size_t longest = 0;
    for (std::size_t p = 0; p < tf.size(); ++p) longest = std::max(longest, tf.value_at(p).length());
    // Listed and other weights are cached apart: a presence column's two weights per document
    // then both stay cached from term to term.
    SharedFloats listed_floats(longest);
    SharedFloats other_floats(longest);
    std::vector<double> weights;
    return term_dict(vocabulary, tf, [&](const WeightColumn& column) {
        // The buffer is reused between terms and resize does not clear it, so expand has to write
        // every entry.
        weights.resize(column.length());
        column.expand(weights);
        const std::span<const std::uint32_t> listed = column.listed();
        py::list out = new_list(weights.size());
        std::size_t j = 0;
        for (std::size_t d = 0; d < weights.size(); ++d) {
            // Walks the listed documents in step with d, which needs them in ascending order. With
            // listed {1, 3} and four weights, d = 0 and 2 use the other cache, while d = 1 and 3
            // match and move j to 1 and then 2, where the bounds test ends the matching.
            const bool is_listed = j < listed.size() && listed[j] == d;
            j += is_listed;
            SharedFloats& floats = is_listed ? listed_floats : other_floats;
            set_item(out, d, floats.get(d, weights[d]));
        }
        return out;
    });
}

}  // namespace termsift::python

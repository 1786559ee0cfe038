#pragma once
// The index's tables as Python objects and back: what the properties show and take, and what
// model files hold. Lists and dicts made from a table are built with the collector paused, so
// that no Python code runs while the table is read.

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "python/conversions.hpp"
#include "index/doc_term_counts.hpp"
#include "index/term_map.hpp"
#include "index/vocabulary.hpp"
#include "weights/weight_column.hpp"

namespace termsift::python {

// A term as the tables show it: a str of its UTF-8; a term given as bytes that are no UTF-8 as
// those bytes (which the tables, files and queries take back as the same term).
py::object term_key(const Vocabulary& vocabulary, TermId id);
py::typing::List<float> float_list(std::span<const double> values);
py::typing::List<int> int_list(std::span<const std::uint32_t> values);
py::typing::Dict<py::str, float> values_dict(const Vocabulary& vocabulary, const TermMap<double>& map);
py::typing::List<py::typing::Dict<py::str, int>> counts_list(const Vocabulary& vocabulary, const DocTermCounts& freq);
// Refuses with MemoryError a weight table whose dense lists would not fit in the memory available.
void require_room_for_lists(const TermMap<WeightColumn>& tf);
// One dense list of weights per term. Weights that a column does not keep one by one (such as
// an absent term's) share one float object per document and value. Refuses with MemoryError,
// before building anything, a table whose lists alone would not fit in the memory available.
py::typing::Dict<py::str, py::typing::List<float>> weight_lists(const Vocabulary& vocabulary,
                                                                const TermMap<WeightColumn>& tf);

// One list per field, each made by `to_python`.
template <class T, class ToPython>
py::list per_field(std::span<const T> fields, ToPython to_python) {
    const CollectorPause pause;
    py::list out = new_list();
    for (const T& field : fields) out.append(to_python(field));
    return out;
}

// `entries` keyed by the ids that `intern` gives their keys; the first of duplicate keys wins.
template <class V, class In, class Intern>
TermMap<V> interned_entries(const TermEntries<In>& entries, Intern&& intern) {
    TermMap<V> out;
    out.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) out.try_insert(intern(entries.key(i)), V(entries.values[i]));
    return out;
}

// Per-document counts keyed by the ids that `intern` gives their terms; within a document the
// first of duplicate terms wins.
template <class Intern>
DocTermCounts interned_counts(const DocumentCounts& counts, Intern&& intern) {
    DocTermCounts out;
    std::vector<TermCount> doc;
    std::vector<bool> seen;
    for (const TermCounts& entries : counts.docs) {
        doc.clear();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const TermId id = intern(entries.key(i));
            if (id >= seen.size()) seen.resize(static_cast<std::size_t>(id) + 1 + seen.size() / 2, false);
            if (seen[id]) continue;
            seen[id] = true;
            doc.push_back({id, entries.values[i]});
        }
        for (const TermCount& c : doc) seen[c.term] = false;
        out.append(doc);
    }
    return out;
}

}  // namespace termsift::python

/*
 * Carries corpus statistics between Python dicts and their native form. A dict coming in is first
 * copied whole into C++ values, so that the next step, which maps its terms to ids by interning or
 * by lookup, touches no Python object and can run without the interpreter lock. On the way out,
 * ids become terms again. Separately, a module function checks a batch's filter and returns it as
 * lists.
 */
#include "python/shards.hpp"

#include <string>

#include "python/filters.hpp"
#include "python/registration.hpp"
#include "python/tables.hpp"

namespace termsift::python {

namespace {

// The cast to a dict is unchecked, so the caller must have tested the type already, as
// statistics_arg does before its first lookup.
py::object entry(const py::handle& statistics, const char* key) {
    const py::dict dict = py::reinterpret_borrow<py::dict>(statistics);
    if (!dict.contains(key)) {
        throw py::value_error(std::string("the statistics have no \"") + key +
                              "\" (they are the dict that shard_statistics returns, or several added up)");
    }
    // Returned as an owned reference, so the value outlives a change that Python code makes to the
    // dict during a later conversion.
    return dict[key];
}

template <class T>
T cast_entry(const py::handle& statistics, const char* key, const char* type) {
    const py::object value = entry(statistics, key);
    try {
        return value.cast<T>();
    } catch (const py::cast_error&) {
        // Only a failed cast is reworded, to name the key and the type found; other exceptions
        // pass through unchanged.
        throw py::type_error(std::string("the statistics' \"") + key + "\" must be " + type + ", not " +
                             a_type_name(value.ptr()));
    }
}

// A list entry as a tuple (a snapshot: converting its items may run Python code).
py::object list_entry(const py::handle& statistics, const char* key, const char* type) {
    const py::object value = entry(statistics, key);
    py::object items;
    if (!as_tuple(value, items)) {
        throw py::type_error(std::string("the statistics' \"") + key + "\" must be " + type + ", not " +
                             a_type_name(value.ptr()));
    }
    return items;
}

}  // namespace

// Takes no model, so a refusal at any of its checks leaves nothing half changed.
PyStatistics statistics_arg(const py::handle& statistics) {
    if (!PyDict_Check(statistics.ptr())) {
        throw py::type_error("statistics must be a dict (as shard_statistics returns), not " +
                             a_type_name(statistics.ptr()));
    }
    PyStatistics out;
    out.doc_n = cast_entry<Unsigned<std::size_t>>(statistics, "doc_n", "an int of at least 0").value;
    const py::object lengths = list_entry(statistics, "length", "a list of int");
    for (const py::handle length : lengths) {
        std::uint64_t value = 0;
        if (!load_unsigned(length, true, UINT64_MAX, value)) {
            throw py::type_error("the statistics' \"length\" must be a list of int of at least 0");
        }
        out.length.push_back(value);
    }
    const py::object fields = list_entry(statistics, "df", "a list of dict[str, float]");
    for (const py::handle df : fields) {
        try {
            out.df.push_back(df.cast<TermValues>());
        } catch (const py::cast_error&) {
            throw py::type_error("the statistics' \"df\" must be a list of dict[str, float], not of " +
                                 a_type_name(df.ptr()));
        }
    }
    // Entry i of both lists describes field i, so their sizes must agree: two lengths with one df
    // dict would leave the second field without document frequencies.
    if (out.df.size() != out.length.size()) {
        throw py::value_error("the statistics give \"length\" of " + std::to_string(out.length.size()) +
                              " field(s) and \"df\" of " + std::to_string(out.df.size()));
    }
    return out;
}

// Adds the terms that the vocabulary lacks, so the model must be held for writing, as weigh_shard
// holds it.
CorpusStatistics interned_statistics(Base& self, const PyStatistics& statistics) {
    CorpusStatistics out;
    out.doc_n = statistics.doc_n;
    out.length = statistics.length;
    for (const TermValues& df : statistics.df) out.df.push_back(intern_entries(self, df));
    return out;
}

// Looks terms up without adding any. With a vocabulary of "a" and "b" and a df of {"a": 3, "c":
// 5}, only the id of "a" is kept, with 3, while doc_n and length stay those of the whole corpus.
CorpusStatistics known_statistics(const Base& self, const PyStatistics& statistics) {
    CorpusStatistics out;
    out.doc_n = statistics.doc_n;
    out.length = statistics.length;
    for (const TermValues& df : statistics.df) {
        TermMap<double> known;
        for (std::size_t i = 0; i < df.size(); ++i) {
            const TermId id = self.vocabulary().find(df.key(i));
            if (id != no_term) known.try_insert(id, df.values[i]);
        }
        // Pushed even when no term was known, so that positions still match the fields.
        out.df.push_back(std::move(known));
    }
    return out;
}

// Writes terms rather than ids, as ids have meaning only within one model's vocabulary, while
// dicts from several shards must add up by key. Needs the interpreter lock.
py::dict statistics_dict(const Vocabulary& vocabulary, const CorpusStatistics& statistics) {
    py::list length;
    for (const std::uint64_t total : statistics.length) length.append(py::int_(total));
    py::list df;
    for (const TermMap<double>& field : statistics.df) df.append(values_dict(vocabulary, field));
    py::dict out;
    out["doc_n"] = py::int_(statistics.doc_n);
    out["length"] = length;
    out["df"] = df;
    return out;
}

void register_shard_functions(py::module_& m) {
    m.def(
        "_allowed_documents",
        [](const Arg<Allow, "allow">& allow, const Arg<Unsigned<std::size_t>, "queries">& queries,
           const Arg<Unsigned<std::size_t>, "doc_n">& doc_n, bool ascending) -> py::object {
            if (!allow.given) return py::none();
            // One filter for the batch is checked once, as every query would share it.
            const AllowedLists lists(allow, allow.per_query ? queries.value : 1, doc_n.value, ascending);
            py::list out;
            for (const std::span<const std::uint32_t> allowed : lists.spans()) out.append(int_list(allowed));
            // The flag is needed beside the lists: for a batch of one query, a shared filter and a
            // per-query one both give a single list.
            return py::make_tuple(py::bool_(allow.per_query), out);
        },
        py::arg("allow"), py::arg("queries"), py::arg("doc_n"), py::arg("ascending"));
}

}  // namespace termsift::python

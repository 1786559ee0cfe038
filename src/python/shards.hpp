#pragma once
// A model as a shard of a larger corpus, for engines that spread a corpus over processes: the
// statistics a shard's documents add to the corpus', as a dict that adds up key by key, and its
// re-weighting with the whole corpus' statistics.

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "index/corpus_statistics.hpp"
#include "model/Base.hpp"
#include "python/conversions.hpp"
#include "python/interruptible.hpp"
#include "python/method_docs.hpp"

namespace termsift::python {

namespace py = pybind11;

// {"doc_n": int, "length": list[int], "df": list[dict[str, float]]}, one entry of "length" and
// "df" per field, snapshotted.
struct PyStatistics {
    std::size_t doc_n = 0;
    std::vector<std::uint64_t> length;
    std::vector<TermValues> df;
};
// Refuses (TypeError, ValueError) what is not such a dict.
PyStatistics statistics_arg(const py::handle& statistics);
// Its terms interned into the model's vocabulary; native, without the interpreter lock.
CorpusStatistics interned_statistics(Base& self, const PyStatistics& statistics);
py::dict statistics_dict(const Vocabulary& vocabulary, const CorpusStatistics& statistics);
// The same with only the terms the model's vocabulary holds already.
CorpusStatistics known_statistics(const Base& self, const PyStatistics& statistics);

// What a model's weigh_shard takes of the statistics: every term, or, where no term absent from
// its documents weighs in them, only the terms it knows (the others would be dropped after
// weighing), so that a shard does not intern and weigh the whole corpus' vocabulary for nothing.
template <class Model>
CorpusStatistics shard_view(Model& self, const PyStatistics& given) {
    if constexpr (requires(const Model& model, const CorpusStatistics& whole) { model.absent_terms_weigh(whole); }) {
        if (given.length.size() == 1 && !self.absent_terms_weigh({given.doc_n, given.length, {}})) {
            return known_statistics(self, given);
        }
    }
    return interned_statistics(self, given);
}

using StatisticsDict = py::typing::Dict<py::str, py::object>;

// The module's _allowed_documents(allow, queries, doc_n, ascending): a batch's filter checked
// as a query batch checks it, for a caller that splits it over shards: None, or
// (per_query, lists), one list of allowed documents for the batch or one per query.
void register_shard_functions(py::module_& m);

// shard_statistics on a model class; weigh_shard too for a model whose weigh_shard takes the
// statistics alone.
template <class Model, class Class>
void def_shard(Class& cls, const ClassDoc& doc) {
    cls.def(
        "shard_statistics",
        [](const Model& self) -> StatisticsDict {
            return reading(self, [&] {
                const CorpusStatistics statistics = without_gil([&] { return self.shard_statistics(); });
                return statistics_dict(self.vocabulary(), statistics);
            });
        },
        method_doc(doc, "shard_statistics").c_str());
    if constexpr (requires(Model& model, const CorpusStatistics& whole) { model.weigh_shard(whole); }) {
        cls.def(
            "weigh_shard",
            [](Model& self, const StatisticsDict& statistics) {
                const PyStatistics given = statistics_arg(statistics);
                native_writing(self, [&] { self.weigh_shard(shard_view(self, given)); });
            },
            method_doc(doc, "weigh_shard").c_str(), py::arg("statistics"));
    }
}

}  // namespace termsift::python

// The model classes' registrations: each presence model from its row, BM25T and BM25F, with
// their parameters, defaults, docstrings and properties.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "model/BM11.hpp"
#include "model/BM15.hpp"
#include "model/BM25.hpp"
#include "model/BM25F.hpp"
#include "model/BM25L.hpp"
#include "model/BM25Plus.hpp"
#include "model/BM25T.hpp"
#include "model/TfIdf.hpp"
#include "python/registration.hpp"
#include "python/results.hpp"
#include "python/shards.hpp"

namespace termsift::python {

namespace {

// BM25F is bound by hand because its shape differs from a row's: b and w are lists, and its corpus
// is a PyFieldedCorpus made of several PyCorpus fields.
void register_bm25f(py::module_& m) {
    using FloatList = py::typing::List<float>;
    py::class_<BM25F, Base> cls(m, "BM25F");
    def_init<BM25F>(cls);
    // Each default becomes a Python object once and serves both the docstring and the set_model
    // signature, so the two cannot disagree. The list defaults are shared by all calls that omit
    // them; the model keeps its own vector of doubles, not the list.
    const py::object default_k = py::float_(BM25F::default_k);
    const py::object default_b = py::cast(BM25F::default_b());
    const py::object default_w = py::cast(BM25F::default_w());
    const ClassDoc doc{
        "BM25F", "BM25F", {documented("k", default_k), documented("b", default_b), documented("w", default_w)}};
    cls.def(
           "set_tf",
           [](BM25F& self, const Arg<Unsigned<std::size_t>, "field_n">& field_n, const RealArg<"k">& k,
              const Arg<Reals, "b">& b, const Arg<Reals, "w">& w) {
               // pybind11 converts the arguments before this body runs, so one of the wrong type
               // raises while the model is still unlocked and unchanged.
               native_writing(self, [&] { self.set_tf(field_n.value, k.value, b.values, w.values); });
           },
           method_doc(doc, "set_tf").c_str(), py::arg("field_n"), py::arg("k"), py::arg("b"), py::arg("w"))
        .def(
            "set_idf", [](BM25F& self) { native_writing(self, [&] { self.set_idf(); }); },
            method_doc(doc, "set_idf").c_str())
        .def(
            "set_model",
            [](BM25F& self, const Arg<PyFieldedCorpus, "corpus">& corpus, const RealArg<"k">& k,
               const Arg<Reals, "b">& b, const Arg<Reals, "w">& w, const ShowProgress& show_progress,
               const TfMode& tf_mode) {
                // The progress total counts a document once for each field that holds it: two
                // fields of 1000 documents give 2000, not 1000.
                std::size_t documents = 0;
                for (const PyCorpus& field : corpus.fields) documents += field.size();
                building(self, show_progress, documents, tf_mode,
                         [&] { self.set_model(corpus.sources(), k.value, b.values, w.values); });
            },
            method_doc(doc, "set_model").c_str(), py::arg("corpus"), py::arg("k") = default_k, py::arg("b") = default_b,
            py::arg("w") = default_w, py::kw_only(), py::arg("show_progress") = false, py::arg("tf_mode") = "presence");
    register_files(cls, doc);
    // The other models get their index methods from def_living_index; here add_documents and
    // get_topk_docs are written out, since the added documents come as fields, and
    // def_remove_documents is called on its own.
    cls.def(
        "add_documents",
        [](BM25F& self, const Arg<PyFieldedCorpus, "corpus">& corpus) {
            native_writing(self, [&] { self.add_documents(corpus.sources()); });
        },
        method_doc(doc, "add_documents").c_str(), py::arg("corpus"));
    def_remove_documents(cls, doc);
    def_shard<BM25F>(cls, doc);
    // The model stores no records: the query yields positions, and the caller's docs supply the
    // record at each position. Docs must therefore stand in the order in which the documents were
    // indexed.
    cls.def(
        "get_topk_docs",
        [](BM25F& self, const Queries& queries, const Arg<PyRecords, "docs">& docs, const TopN& n,
           const Arg<Allow, "allow">& allow, const ShowProgress& show_progress) -> RecordLists {
            // The options used by the query are a reference into progress, so progress has to live
            // until the query has returned.
            BatchProgress progress(show_progress, queries.size());
            const BatchOptions& options = progress.options;
            // Declared outside both lambdas because they share it: room makes it ready from allow,
            // and the query then reads it through spans(). Room has to run before the query.
            TopKFilter filter;
            const auto room = [&] {
                filter.ready(self, allow, queries.size(), n.value, record_bytes + native_document_bytes,
                             "get_topk_docs");
            };
            // What comes back is plain numbers, one list of positions per query, so the records
            // can be copied after querying has returned, without the model.
            const auto indices = querying(self, room, [&] {
                return self.top_documents(queries, n.value, docs.size(), "records", options, filter.spans());
            });
            // The records are read while the result is made, with the collector waiting.
            return lists_of<RecordLists>(indices, [&](const std::vector<std::uint32_t>& kept) {
                py::list records = new_list(kept.size());
                // The list is made at its full length and each slot is filled once, in the order
                // the query ranked the positions. The release() hands the copy's reference over to
                // the list; keeping it here as well would drop it twice.
                for (std::size_t r = 0; r < kept.size(); ++r) set_item(records, r, docs.copy(kept[r]).release().ptr());
                return records;
            });
        },
        method_doc(doc, "get_topk_docs").c_str(), py::arg("queries"), py::arg("docs"), py::arg("n") = 5, py::kw_only(),
        py::arg("allow") = py::none(), py::arg("show_progress") = false);
    // The position is the parameter's place in set_model's argument list: k is 0, b is 1 and w is
    // 2. A parameter added or moved there needs its number changed here too.
    def_parameter<"k">(cls, &BM25F::k, 0);
    // `position`: the field's among the parameters a rebuild reuses, if it is one.
    const auto float_list_property = [&cls]<ArgName name>(std::vector<double> BM25F::* field,
                                                          std::optional<std::size_t> position) {
        // The getter builds a new list at each read, so changing an element of model.b in Python
        // leaves the model as it was; only assigning a whole list reaches the setter.
        def_locked_property(
            cls, name.text, [field](const BM25F& self) -> FloatList { return float_list(self.*field); },
            [field, position](BM25F& self, const Arg<Reals, name>& values) {
                self.*field = values.values;
                // This asks whether the optional holds a position, not whether the position is
                // nonzero, so position 0 would be noted as well.
                if (position) self.note_parameter_written(*position);
            });
    };
    // The name is a template argument because Arg carries it in its type. A lambda's template
    // argument that cannot be deduced has to be given through operator() by name.
    float_list_property.operator()<"b">(&BM25F::b, 1);
    float_list_property.operator()<"w">(&BM25F::w, 2);
    // The field averages are not an argument of set_model, so they have no position and writing
    // them notes no parameter.
    float_list_property.operator()<"field_avgdl">(&BM25F::field_avgdl, std::nullopt);
    def_locked_property(
        cls, "field_dl",
        [](const BM25F& self) -> py::typing::List<py::typing::List<int>> {
            // The wait has to come before the read. The getter of field_freq, the other value kept
            // per document, does the same.
            await_checks(self, Area::documents);
            return per_field(std::span<const std::vector<std::uint32_t>>(self.field_dl),
                             [](const std::vector<std::uint32_t>& dl) { return int_list(dl); });
        },
        [](BM25F& self, const Arg<FieldLengths, "field_dl">& field_dl) { self.set_field_dl(field_dl.fields); });
    def_locked_property(
        cls, "total_df", [](const BM25F& self) { return values_dict(self.vocabulary(), self.total_df()); },
        [](BM25F& self, const Arg<TermValues, "total_df">& total_df) {
            // The dict's strings are first turned into entries of this model's own vocabulary,
            // which is also what the getter uses to turn them back into strings.
            self.set_total_df(intern_entries(self, total_df));
        });
    def_locked_property(
        cls, "field_freq",
        [](const BM25F& self) -> py::typing::List<py::typing::List<py::typing::Dict<py::str, int>>> {
            await_checks(self, Area::documents);
            return per_field(std::span<const DocTermCounts>(self.field_freq()),
                             [&](const DocTermCounts& freq) { return counts_list(self.vocabulary(), freq); });
        },
        [](BM25F& self, const Arg<FieldCounts, "field_freq">& field_freq) {
            std::vector<DocTermCounts> fields;
            fields.reserve(field_freq.fields.size());
            // All fields are interned into the one vocabulary, so a term found in two fields is
            // the same term in both. The model takes the counts only after the last field is
            // converted; a failure before that leaves its stored counts in place.
            for (const DocumentCounts& counts : field_freq.fields) fields.push_back(intern_counts(self, counts));
            self.set_field_freq(std::move(fields));
        });
}

// BM25T does not fit a row, whose parameters are all bound as Real: max_iter is an integer, and
// the class adds compute_optimal_k, fold_sum_log_c and weigh_shard.
void register_bm25t(py::module_& m) {
    py::class_<BM25T, Base> bm25t(m, "BM25T");
    def_init<BM25T>(bm25t);
    const py::object default_k = py::float_(BM25T::default_k);
    const py::object default_b = py::float_(BM25T::default_b);
    const py::object default_eps = py::float_(BM25T::default_eps);
    const py::object default_max_iter = py::int_(BM25T::default_max_iter);
    const ClassDoc doc{"BM25T",
                       "BM25T",
                       {documented("k", default_k), documented("b", default_b), documented("eps", default_eps),
                        documented("max_iter", default_max_iter)}};
    bm25t
        .def(
            "set_tf",
            [](BM25T& self, const RealArg<"k">& k, const RealArg<"b">& b, const RealArg<"eps">& eps,
               const MaxIter& max_iter) {
                native_writing(self, [&] { self.set_tf(k.value, b.value, eps.value, max_iter.value); });
            },
            method_doc(doc, "set_tf").c_str(), py::arg("k"), py::arg("b"), py::arg("eps"), py::arg("max_iter"))
        .def(
            "compute_optimal_k",
            [](BM25T& self, const std::string& word, const RealArg<"k">& k, const RealArg<"sum_log_c">& sum_log_c,
               const RealArg<"eps">& eps, const MaxIter& max_iter) {
                // A write: the word's df entry is added when it has none.
                return native_writing(self, [&] {
                    return self.compute_optimal_k(word, k.value, sum_log_c.value, eps.value, max_iter.value);
                });
            },
            method_doc(doc, "compute_optimal_k").c_str(), py::arg("word"), py::arg("k"), py::arg("sum_log_c"),
            py::arg("eps"), py::arg("max_iter"))
        .def(
            "set_model",
            [](BM25T& self, const Corpus& corpus, const RealArg<"k">& k, const RealArg<"b">& b,
               const RealArg<"eps">& eps, const MaxIter& max_iter, const ShowProgress& show_progress,
               const TfMode& tf_mode) {
                building(self, show_progress, corpus.size(), tf_mode,
                         [&] { self.set_model(corpus, k.value, b.value, eps.value, max_iter.value); });
            },
            method_doc(doc, "set_model").c_str(), py::arg("corpus"), py::arg("k") = default_k, py::arg("b") = default_b,
            py::arg("eps") = default_eps, py::arg("max_iter") = default_max_iter, py::kw_only(),
            py::arg("show_progress") = false, py::arg("tf_mode") = "presence");
    register_files(bm25t, doc);
    def_living_index(bm25t, doc);
    def_shard<BM25T>(bm25t, doc);
    bm25t
        .def(
            "fold_sum_log_c",
            [](BM25T& self, const StatisticsDict& statistics,
               const Arg<TermValues, "sums">& sums) -> py::typing::Dict<py::str, float> {
                // The statistics are taken from their dict before the write begins, so a failure
                // here leaves the model untouched.
                const PyStatistics given = statistics_arg(statistics);
                // A write: the corpus' terms are interned.
                return writing(self, [&] {
                    // Only the computation runs without the GIL. The result dict is made of Python
                    // objects, so it is built after the GIL is back but still inside the write,
                    // while the vocabulary that names its terms cannot change. This is why writing
                    // is used and not native_writing.
                    const TermMap<double> out = without_gil([&] {
                        // Both arguments may add terms to the vocabulary, and C++ leaves open
                        // which is evaluated first, so nothing may depend on the order in which
                        // new terms are numbered.
                        return self.fold_sum_log_c(interned_statistics(self, given), intern_entries(self, sums));
                    });
                    // The result has the same form as the sums argument, term to float, so it can
                    // be passed to another call or to weigh_shard as sum_log_c.
                    return values_dict(self.vocabulary(), out);
                });
            },
            method_doc(doc, "fold_sum_log_c").c_str(), py::arg("statistics"), py::arg("sums"))
        .def(
            "weigh_shard",
            [](BM25T& self, const StatisticsDict& statistics, const Arg<TermValues, "sum_log_c">& sum_log_c) {
                const PyStatistics given = statistics_arg(statistics);
                // Nothing is returned to Python, so the whole step, interning included, fits in
                // native_writing.
                native_writing(
                    self, [&] { self.weigh_shard(interned_statistics(self, given), intern_entries(self, sum_log_c)); });
            },
            method_doc(doc, "weigh_shard").c_str(), py::arg("statistics"), py::arg("sum_log_c"));
    def_parameter<"k">(bm25t, &BM25T::k, 0);
    def_parameter<"b">(bm25t, &BM25T::b, 1);
    def_parameter<"eps">(bm25t, &BM25T::eps, 2);
    // Written out because its setter takes a MaxIter and not a real number. Its position 3 follows
    // k, b and eps at 0, 1 and 2, as in set_model.
    def_locked_property(
        bm25t, "max_iter", [](const BM25T& self) { return self.max_iter; },
        [](BM25T& self, const MaxIter& max_iter) {
            self.max_iter = max_iter.value;
            self.note_parameter_written(3);
        });
    def_locked_property(
        bm25t, "optk_set", [](const BM25T& self) { return values_dict(self.vocabulary(), self.optk_set()); },
        [](BM25T& self, const Arg<TermValues, "optk_set">& optk_set) {
            self.set_optk_set(intern_entries(self, optk_set));
        });
}

// A presence model, from its row: set_tf with its parameters, its own set_idf where it has one,
// set_model with their Python defaults, its files, and a property per parameter.
template <class Row, std::size_t I>
constexpr ArgName parameter_name{Row::parameters[I].name};

template <class Model, std::size_t... I>
void register_presence(py::module_& m, std::index_sequence<I...>) {
    using Row = typename Model::Row;
    constexpr auto& parameters = Row::parameters;
    py::class_<Model, Base> cls(m, Row::name);
    def_init<Model>(cls);
    const ClassDoc doc{Row::name, Row::title, {documented(parameters[I].name, py::float_(parameters[I].fallback))...}};
    cls.def(
        "set_tf",
        [](Model& self, const Arg<Real, parameter_name<Row, I>>&... values) {
            native_writing(self, [&] { self.set_tf(values.value...); });
        },
        method_doc(doc, "set_tf").c_str(), py::arg(parameters[I].name)...);
    // For an inherited set_idf, &Model::set_idf has the type of a pointer to a member of Base, so
    // the types are equal and nothing is bound here. A set_idf declared in Model itself gives a
    // different type.
    if constexpr (!std::is_same_v<decltype(&Model::set_idf), decltype(&Base::set_idf)>) {
        cls.def(
            "set_idf", [](Model& self) { native_writing(self, [&] { self.set_idf(); }); },
            method_doc(doc, "set_idf").c_str());
    }
    // The parameters may be passed by position, in row order, after corpus; show_progress and
    // tf_mode come after kw_only and must be named.
    cls.def(
        "set_model",
        [](Model& self, const Corpus& corpus, const Arg<Real, parameter_name<Row, I>>&... values,
           const ShowProgress& show_progress, const TfMode& tf_mode) {
            building(self, show_progress, corpus.size(), tf_mode, [&] { self.set_model(corpus, values.value...); });
        },
        method_doc(doc, "set_model").c_str(), py::arg("corpus"),
        (py::arg(parameters[I].name) = parameters[I].fallback)..., py::kw_only(), py::arg("show_progress") = false,
        py::arg("tf_mode") = "presence");
    register_files(cls, doc);
    def_living_index(cls, doc);
    def_shard<Model>(cls, doc);
    (def_locked_property(
         cls, parameters[I].name, [](const Model& self) { return self.parameters[I]; },
         [](Model& self, const Arg<Real, parameter_name<Row, I>>& value) {
             // The same index picks the property's name, its slot in parameters and the position
             // noted, so the three stay in step when a row changes.
             self.parameters[I] = value.value;
             self.note_parameter_written(I);
         }),
     ...);
}

template <class Model>
void register_presence(py::module_& m) {
    // Turns the parameter count into the index pack of the overload above: an arity of 2 gives the
    // indices 0 and 1.
    register_presence<Model>(m, std::make_index_sequence<Model::arity>());
}

}  // namespace

// Base must be registered before this runs, since pybind11 refuses a class whose base it does not
// know. It also refuses to register a type twice, so each model appears once. A further presence
// model needs its row and one line here.
void register_models(py::module_& m) {
    register_presence<TFIDF>(m);
    register_presence<BM25>(m);
    register_presence<BM11>(m);
    register_presence<BM15>(m);
    register_presence<BM25L>(m);
    register_presence<BM25Plus>(m);

    register_bm25t(m);
    register_bm25f(m);

    register_index_functions(m);
}

}  // namespace termsift::python

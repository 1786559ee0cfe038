// The module entry: registers Base and the model classes with their methods, argument names,
// defaults, docstrings and properties, and converts values at the boundary.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/arguments.hpp"
#include "python/class_docs.hpp"
#include "python/conversions.hpp"
#include "python/index_registration.hpp"
#include "python/interruptible.hpp"
#include "python/model_files.hpp"
#include "python/results.hpp"
#include "python/tables.hpp"
#include "model/BM11.hpp"
#include "model/BM15.hpp"
#include "model/BM25.hpp"
#include "model/BM25L.hpp"
#include "model/BM25Plus.hpp"
#include "model/BM25F.hpp"
#include "model/BM25T.hpp"
#include "model/Base.hpp"
#include "model/TfIdf.hpp"
#include "search/parallel.hpp"

namespace py = pybind11;

namespace termsift::python {

namespace {

// A query batch runs on the default number of threads when TERMSIFT_NUM_THREADS is not a
// positive integer; the caller hears of it once per call site (Python's default warning filter),
// and a server whose filter turns warnings into errors chose to fail.
void warn_on_ignored_thread_setting() {
    const std::optional<std::string> ignored = ignored_thread_setting();
    if (!ignored) return;
    const std::string message = "TERMSIFT_NUM_THREADS=" + py::repr(py::str(*ignored)).cast<std::string>() +
                                " is not a positive integer and is ignored; batches use one thread per usable "
                                "processor (set it to a positive integer to cap them)";
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) != 0) throw py::error_already_set();
}

// The arguments by name: each converts as its type does and names itself in what a mismatch says.
using Corpus = Arg<PyCorpus, "corpus">;
using Queries = Arg<PyCorpus, "queries">;
using TopN = Arg<Unsigned<std::size_t>, "n">;
using Path = Arg<FilePath, "filepath">;
template <ArgName name>
using RealArg = Arg<Real, name>;
using MaxIter = Arg<Unsigned<std::uint32_t>, "max_iter">;

// Interns the keys of `entries` into the object's vocabulary; the first of duplicate keys wins.
template <class In, class V = In>
TermMap<V> intern_entries(Base& self, const TermEntries<In>& entries) {
    return interned_entries<V>(entries, [&](std::string_view term) { return self.intern(term); });
}

DocTermCounts intern_counts(Base& self, const DocumentCounts& counts) {
    return interned_counts(counts, [&](std::string_view term) { return self.intern(term); });
}

// Model files, through the model's own virtual operations.
template <class Model>
void save_model(const Model& self, const Path& filepath) {
    save_model_file(self, filepath.value);
}
template <class Model>
void load_model(Model& self, const Path& filepath) {
    interruptible([&] { load_model_file(self, filepath.value); });
}

// A read/write float property over one parameter field of a model.
template <ArgName name, class Model>
void def_parameter(py::class_<Model, Base>& cls, double Model::* field) {
    cls.def_property(
        name.text, [field](const Model& self) { return self.*field; },
        [field](Model& self, const RealArg<name>& value) { self.*field = value.value; });
}

void register_base(py::module_& m) {
    py::class_<Base> cls(m, "Base");
    def_pickling<Base>(cls);
    cls.def(py::init(&new_model<Base>))
        .def(
            "init", [](Base& self, const Corpus& corpus) { interruptible([&] { self.init(corpus); }); },
            "Initialize the corpus", py::arg("corpus"))
        .def(
            "set_idf", [](Base& self) { interruptible([&] { self.set_idf(); }); }, "Calculate the IDF values")
        .def(
            "get_scores",
            [](Base& self, const Queries& queries) {
                warn_on_ignored_thread_setting();
                require_room_for_results(queries.size(), self.doc_n(), float_bytes, "get_scores");
                return interruptible([&] {
                    const CollectorPause pause;
                    auto out = py::reinterpret_steal<FloatLists>(new_list().release());
                    self.visit_scores(queries, [&](std::span<const double> score) { out.append(float_list(score)); });
                    return out;
                });
            },
            "Get scores for queries", py::arg("queries"))
        .def(
            "get_topk",
            [](Base& self, const Queries& queries, const TopN& n) {
                warn_on_ignored_thread_setting();
                require_room_for_results(queries.size(), kept_per_query(self, n.value),
                                         float_bytes + index_bytes + sizeof(double) + sizeof(std::uint32_t),
                                         "get_topk");
                return topk_result(interruptible([&] { return self.get_topk(queries, n.value); }));
            },
            "Get top-k scores and indices", py::arg("queries"), py::arg("n") = 5)
        .def(
            "get_topk_docs",
            [](Base& self, const Queries& queries, const Arg<PyObjects, "docs">& docs, const TopN& n) -> ObjectLists {
                warn_on_ignored_thread_setting();
                require_room_for_results(queries.size(), kept_per_query(self, n.value), sizeof(PyObject*),
                                         "get_topk_docs");
                const auto indices =
                    interruptible([&] { return self.top_documents(queries, n.value, docs.size(), "texts"); });
                return lists_of<ObjectLists>(indices, [&](const std::vector<std::uint32_t>& kept) {
                    py::list out = new_list(kept.size());
                    for (std::size_t r = 0; r < kept.size(); ++r) set_item(out, r, docs.item(kept[r]));
                    return out;
                });
            },
            "Get top-k documents", py::arg("queries"), py::arg("docs"), py::arg("n") = 5)
        .def(
            "save_corpus",
            [](Base&, const Path& filepath, const PyTexts& corpus) { save_corpus_file(filepath.value, corpus); },
            "Save a corpus", py::arg("filepath"), py::arg("corpus"))
        .def(
            "load_corpus", [](Base&, const Path& filepath) -> py::list { return load_corpus_file(filepath.value); },
            py::arg("filepath"))
        .def(
            "set_tf",
            [](Base& self, const RealArg<"k">& k, const RealArg<"b">& b) {
                interruptible([&] { self.set_tf(k.value, b.value); });
            },
            "Set term frequency values", py::arg("k"), py::arg("b"))
        .def(
            "set_model",
            [](Base& self, const Corpus& corpus, const RealArg<"k">& k, const RealArg<"b">& b) {
                interruptible([&] { self.set_model(corpus, k.value, b.value); });
            },
            "Set a model", py::arg("corpus"), py::arg("k"), py::arg("b"))
        .def("save_model", &save_model<Base>, "Save a model", py::arg("filepath"))
        .def("load_model", &load_model<Base>, "Load a model", py::arg("filepath"))
        .def_property("doc_n", &Base::doc_n,
                      [](Base& self, const Arg<Unsigned<std::size_t>, "doc_n">& n) { self.set_doc_n(n.value); })
        .def_property("avgdl", &Base::avgdl,
                      [](Base& self, const RealArg<"avgdl">& avgdl) { self.set_avgdl(avgdl.value); })
        .def_property(
            "dl",
            [](const Base& self) { return checked_read(self, Area::documents, [&] { return int_list(self.dl()); }); },
            [](Base& self, Arg<DocLengths, "dl">& dl) { self.set_dl(std::move(dl.values)); })
        .def_property(
            "df", [](const Base& self) { return values_dict(self.vocabulary(), self.df()); },
            [](Base& self, const Arg<TermValues, "df">& df) { self.set_df(intern_entries(self, df)); })
        .def_property(
            "idf", [](const Base& self) { return values_dict(self.vocabulary(), self.idf()); },
            [](Base& self, const Arg<TermValues, "idf">& idf) { self.set_idf_table(intern_entries(self, idf)); })
        .def_property(
            "tf",
            [](const Base& self) {
                return checked_read(self, Area::postings, [&] { return weight_lists(self.vocabulary(), self.tf()); });
            },
            [](Base& self, const Arg<TermColumns, "tf">& tf) { self.set_tf_table(intern_entries(self, tf)); })
        .def_property(
            "freq",
            [](const Base& self) {
                return checked_read(self, Area::documents, [&] { return counts_list(self.vocabulary(), self.freq()); });
            },
            [](Base& self, const Arg<DocumentCounts, "freq">& freq) { self.set_freq(intern_counts(self, freq)); });
    // Beyond the model operations: index files.
    def_index_files(cls);
}

// save_model and load_model, registered on each model class with its own docstrings.
template <class Model>
void register_files(py::class_<Model, Base>& cls, const char* name) {
    def_pickling<Model>(cls);
    cls.def("save_model", &save_model<Model>, (std::string("Save a ") + name + " model").c_str(), py::arg("filepath"))
        .def("load_model", &load_model<Model>, (std::string("Load a ") + name + " model").c_str(), py::arg("filepath"));
}

void register_bm25f(py::module_& m) {
    using Records = py::typing::List<py::typing::List<py::typing::Dict<py::str, py::object>>>;
    using FloatList = py::typing::List<float>;
    py::class_<BM25F, Base> cls(m, "BM25F");
    cls.def(py::init(&new_model<BM25F>))
        .def(
            "set_tf",
            [](BM25F& self, const Arg<Unsigned<std::size_t>, "field_n">& field_n, const RealArg<"k">& k,
               const Arg<Reals, "b">& b, const Arg<Reals, "w">& w) {
                interruptible([&] { self.set_tf(field_n.value, k.value, b.values, w.values); });
            },
            "Set term frequency values", py::arg("field_n"), py::arg("k"), py::arg("b"), py::arg("w"))
        .def(
            "set_idf", [](BM25F& self) { interruptible([&] { self.set_idf(); }); }, "Calculate the IDF values")
        .def(
            "set_model",
            [](BM25F& self, const Arg<PyFieldedCorpus, "corpus">& corpus, const RealArg<"k">& k,
               const Arg<Reals, "b">& b, const Arg<Reals, "w">& w) {
                std::vector<const DocumentSource*> fields;
                fields.reserve(corpus.fields.size());
                for (const PyCorpus& field : corpus.fields) fields.push_back(&field);
                interruptible([&] { self.set_model(fields, k.value, b.values, w.values); });
            },
            "Set a BM25F model", py::arg("corpus"), py::arg("k") = 1.5,
            py::arg("b") = py::cast(std::vector<double>{0.75, 0.75}),
            py::arg("w") = py::cast(std::vector<double>{3.0, 1.0}));
    register_files(cls, "BM25F");
    cls.def(
        "get_topk_docs",
        [](BM25F& self, const Queries& queries, const Arg<PyRecords, "docs">& docs, const TopN& n) -> Records {
            warn_on_ignored_thread_setting();
            require_room_for_results(queries.size(), kept_per_query(self, n.value), record_bytes, "get_topk_docs");
            const auto indices =
                interruptible([&] { return self.top_documents(queries, n.value, docs.size(), "records"); });
            // The records are read while the result is made, with the collector waiting.
            return lists_of<Records>(indices, [&](const std::vector<std::uint32_t>& kept) {
                py::list records = new_list(kept.size());
                for (std::size_t r = 0; r < kept.size(); ++r) set_item(records, r, docs.copy(kept[r]).release().ptr());
                return records;
            });
        },
        "Get top-k documents", py::arg("queries"), py::arg("docs"), py::arg("n") = 5);
    def_parameter<"k">(cls, &BM25F::k);
    const auto float_list_property = [&cls]<ArgName name>(std::vector<double> BM25F::* field) {
        cls.def_property(
            name.text, [field](const BM25F& self) -> FloatList { return float_list(self.*field); },
            [field](BM25F& self, const Arg<Reals, name>& values) { self.*field = values.values; });
    };
    float_list_property.operator()<"b">(&BM25F::b);
    float_list_property.operator()<"w">(&BM25F::w);
    float_list_property.operator()<"field_avgdl">(&BM25F::field_avgdl);
    cls.def_property(
        "field_dl",
        [](const BM25F& self) -> py::typing::List<py::typing::List<int>> {
            return checked_read(self, Area::documents, [&] {
                return per_field(std::span<const std::vector<std::uint32_t>>(self.field_dl),
                                 [](const std::vector<std::uint32_t>& dl) { return int_list(dl); });
            });
        },
        [](BM25F& self, const Arg<FieldLengths, "field_dl">& field_dl) { self.field_dl = field_dl.fields; });
    cls.def_property(
        "total_df", [](const BM25F& self) { return values_dict(self.vocabulary(), self.total_df()); },
        [](BM25F& self, const Arg<TermValues, "total_df">& total_df) {
            self.set_total_df(intern_entries(self, total_df));
        });
    cls.def_property(
        "field_freq",
        [](const BM25F& self) -> py::typing::List<py::typing::List<py::typing::Dict<py::str, int>>> {
            return checked_read(self, Area::documents, [&] {
                return per_field(std::span<const DocTermCounts>(self.field_freq()),
                                 [&](const DocTermCounts& freq) { return counts_list(self.vocabulary(), freq); });
            });
        },
        [](BM25F& self, const Arg<FieldCounts, "field_freq">& field_freq) {
            std::vector<DocTermCounts> fields;
            fields.reserve(field_freq.fields.size());
            for (const DocumentCounts& counts : field_freq.fields) fields.push_back(intern_counts(self, counts));
            self.set_field_freq(std::move(fields));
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
    cls.def(py::init(&new_model<Model>))
        .def(
            "set_tf",
            [](Model& self, const Arg<Real, parameter_name<Row, I>>&... values) {
                interruptible([&] { self.set_tf(values.value...); });
            },
            "Set term frequency values", py::arg(parameters[I].name)...);
    if constexpr (!std::is_same_v<decltype(&Model::set_idf), decltype(&Base::set_idf)>) {
        cls.def("set_idf", [](Model& self) { interruptible([&] { self.set_idf(); }); }, "Calculate the IDF values");
    }
    cls.def(
        "set_model",
        [](Model& self, const Corpus& corpus, const Arg<Real, parameter_name<Row, I>>&... values) {
            interruptible([&] { self.set_model(corpus, values.value...); });
        },
        (std::string("Set a ") + Row::title + " model").c_str(), py::arg("corpus"),
        (py::arg(parameters[I].name) = parameters[I].fallback)...);
    register_files(cls, Row::title);
    (cls.def_property(
         parameters[I].name, [](const Model& self) { return self.parameters[I]; },
         [](Model& self, const Arg<Real, parameter_name<Row, I>>& value) { self.parameters[I] = value.value; }),
     ...);
}

template <class Model>
void register_presence(py::module_& m) {
    register_presence<Model>(m, std::make_index_sequence<Model::arity>());
}

void register_models(py::module_& m) {
    register_presence<TFIDF>(m);
    register_presence<BM25>(m);
    register_presence<BM11>(m);
    register_presence<BM15>(m);
    register_presence<BM25L>(m);
    register_presence<BM25Plus>(m);

    py::class_<BM25T, Base> bm25t(m, "BM25T");
    bm25t.def(py::init(&new_model<BM25T>))
        .def(
            "set_tf",
            [](BM25T& self, const RealArg<"k">& k, const RealArg<"b">& b, const RealArg<"eps">& eps,
               const MaxIter& max_iter) {
                interruptible([&] { self.set_tf(k.value, b.value, eps.value, max_iter.value); });
            },
            "Set term frequency values", py::arg("k"), py::arg("b"), py::arg("eps"), py::arg("max_iter"))
        .def(
            "compute_optimal_k",
            [](BM25T& self, const std::string& word, const RealArg<"k">& k, const RealArg<"sum_log_c">& sum_log_c,
               const RealArg<"eps">& eps, const MaxIter& max_iter) {
                return interruptible(
                    [&] { return self.compute_optimal_k(word, k.value, sum_log_c.value, eps.value, max_iter.value); });
            },
            "Compute the optimal k", py::arg("word"), py::arg("k"), py::arg("sum_log_c"), py::arg("eps"),
            py::arg("max_iter"))
        .def(
            "set_model",
            [](BM25T& self, const Corpus& corpus, const RealArg<"k">& k, const RealArg<"b">& b,
               const RealArg<"eps">& eps, const MaxIter& max_iter) {
                interruptible([&] { self.set_model(corpus, k.value, b.value, eps.value, max_iter.value); });
            },
            "Set a BM25T model", py::arg("corpus"), py::arg("k") = 1.5, py::arg("b") = 0.75, py::arg("eps") = 0.05,
            py::arg("max_iter") = 100);
    register_files(bm25t, "BM25T");
    def_parameter<"k">(bm25t, &BM25T::k);
    def_parameter<"b">(bm25t, &BM25T::b);
    def_parameter<"eps">(bm25t, &BM25T::eps);
    bm25t.def_property(
        "max_iter", [](const BM25T& self) { return self.max_iter; },
        [](BM25T& self, const MaxIter& max_iter) { self.max_iter = max_iter.value; });
    bm25t.def_property(
        "optk_set", [](const BM25T& self) { return values_dict(self.vocabulary(), self.optk_set()); },
        [](BM25T& self, const Arg<TermValues, "optk_set">& optk_set) {
            self.set_optk_set(intern_entries(self, optk_set));
        });

    register_bm25f(m);

    register_index_functions(m);
}

}  // namespace
}  // namespace termsift::python

PYBIND11_MODULE(_core, m) {
    // The classes belong to the package that re-exports them: their __module__, their type names
    // and the signature lines of their docstrings read "termsift", not "termsift._core".
    const py::object own_name = m.attr("__name__");
    m.attr("__name__") = "termsift";
    termsift::python::register_base(m);
    termsift::python::register_models(m);
    for (const char* name : {"Base", "TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F"}) {
        termsift::python::document_class(m.attr(name), name);
    }
    m.attr("__name__") = own_name;
    // Under the compiled module's own name, where pickle looks it up.
    termsift::python::register_restore(m);
}

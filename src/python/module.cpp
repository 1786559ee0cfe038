// The module entry: registers Base with its methods, argument names, defaults, docstrings and
// properties (the model classes in model_registration.cpp), and names the package.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <optional>
#include <span>
#include <vector>

#include "python/class_docs.hpp"
#include "python/forks.hpp"
#include "python/numpy_results.hpp"
#include "python/registration.hpp"
#include "python/results.hpp"
#include "python/shards.hpp"

namespace py = pybind11;

namespace termsift::python {

namespace {

// get_scores with a filter: each query's scores of its allowed documents only.
FloatLists allowed_scores(Base& self, const DocumentSource& queries, const Allow& allow, const BatchOptions& options) {
    // Stays empty until `ready` runs, because the lists need the model's document count. emplace
    // replaces what an earlier attempt built, so an attempt that runs again starts from fresh
    // lists.
    std::optional<AllowedLists> allowed;
    const auto ready = [&] {
        allowed.emplace(allow, queries.size(), self.doc_n(), false);
        // The largest allowed list bounds every row. Python floats and native scores are both
        // counted because `scores` is still alive while the lists are built from it; score_lists
        // converts row by row and counts the floats alone.
        require_room_for_results(queries.size(), allowed->largest(), float_bytes + native_score_bytes, "get_scores");
    };
    // The spans are taken inside the query callable, once `ready` has filled `allowed`. Taken any
    // earlier, they would dereference an empty optional.
    const auto scores =
        querying(self, ready, [&] { return self.get_allowed_scores(queries, allowed->spans(), options); });
    const CollectorPause pause;
    return lists_of<FloatLists>(scores, [](const std::vector<double>& row) { return float_list(row); });
}

// get_scores: every query's scores, a list each.
FloatLists score_lists(Base& self, const DocumentSource& queries, const BatchOptions& options) {
    // release() gives up the reference and reinterpret_steal takes it over, so the list gets its
    // typed wrapper without a change of its reference count.
    auto out = py::reinterpret_steal<FloatLists>(new_list().release());
    // Ready with the interpreter lock: the room checked, and a fresh list (an interrupted attempt
    // that ran again leaves its lists behind).
    const auto ready = [&] {
        require_room_for_results(queries.size(), self.doc_n(), float_bytes, "get_scores");
        out = py::reinterpret_steal<FloatLists>(new_list().release());
    };
    // Rows become Python lists as visit_scores hands them over, so the full table of native scores
    // is never held here beside the result.
    querying(self, ready, [&] {
        const auto keep = [&](std::span<const double> score) {
            const HeldGil held;
            // Declared after the lock holder and so destroyed before it: the pause ends while the
            // interpreter lock is still held. Keep this order.
            const CollectorPause pause;
            // Rows are appended in the order of the visits, so entry q of the result belongs to
            // query q only as long as visit_scores goes through the queries in order.
            out.append(float_list(score));
        };
        self.visit_scores(queries, keep, options);
    });
    return out;
}

// One of the forms a call may return, as the union its signature names.
template <class Result, class Form>
Result as_result(Form form) {
    // Moves the one reference into the union type, with neither a conversion nor a check: the
    // caller must pass a form that the union really names.
    return py::reinterpret_steal<Result>(form.release());
}

}  // namespace

// Binds each operation as a lambda that unwraps its checked arguments and picks the access the
// model needs: native_writing for changes, querying for searches, def_locked_property for
// attributes. A new method that touches the model should go through one of these too.
void register_base(py::module_& m) {
    py::class_<Base> cls(m, "Base");
    def_pickling<Base>(cls);
    def_init<Base>(cls);
    const ClassDoc doc{"Base", "Base", {{"k", ""}, {"b", ""}}};
    // The strings behind the c_str() calls below live until the end of the whole chained
    // statement, which is enough because pybind11 copies a docstring as it registers the function.
    const auto doc_of = [&doc](std::string_view method) { return method_doc(doc, method); };
    cls.def(
           "init", [](Base& self, const Corpus& corpus) { native_writing(self, [&] { self.init(corpus); }); },
           doc_of("init").c_str(), py::arg("corpus"))
        .def(
            "set_idf", [](Base& self) { native_writing(self, [&] { self.set_idf(); }); }, doc_of("set_idf").c_str())
        .def(
            "get_scores",
            [](Base& self, const Queries& queries, const Arg<Allow, "allow">& allow, const ShowProgress& show_progress,
               const AsNumpy& as_numpy) -> ScoresResult {
                BatchProgress progress(show_progress, queries.size());
                // A reference into `progress`, which therefore has to stay in scope until the
                // scoring below has returned.
                const BatchOptions& options = progress.options;
                // Tested before the filter because numpy_scores handles both the filtered and the
                // unfiltered case itself. The two list forms below split on allow.given instead.
                if (as_numpy) return numpy_scores(self, queries, allow, options);
                if (allow.given) return as_result<ScoresResult>(allowed_scores(self, queries, allow, options));
                return as_result<ScoresResult>(score_lists(self, queries, options));
            },
            doc_of("get_scores").c_str(), py::arg("queries"), py::kw_only(), py::arg("allow") = py::none(),
            py::arg("show_progress") = false, py::arg("as_numpy") = false)
        .def(
            "get_topk",
            [](Base& self, const Queries& queries, const TopN& n, const Arg<Allow, "allow">& allow,
               const ShowProgress& show_progress, const AsNumpy& as_numpy) -> TopKResult {
                BatchProgress progress(show_progress, queries.size());
                const BatchOptions& options = progress.options;
                if (as_numpy) return numpy_topk(self, queries, n.value, allow, options);
                // Filled by `room` and read through spans() inside the query callable, so it is
                // declared out here to outlive both.
                TopKFilter filter;
                const auto room = [&] {
                    // The bytes for one kept entry: its Python float and index, plus the native
                    // entry they are made from, since topk_result converts only after the native
                    // result is complete.
                    filter.ready(self, allow, queries.size(), n.value, float_bytes + index_bytes + native_top_bytes,
                                 "get_topk");
                };
                return as_result<TopKResult>(topk_result(
                    querying(self, room, [&] { return self.get_topk(queries, n.value, options, filter.spans()); })));
            },
            doc_of("get_topk").c_str(), py::arg("queries"), py::arg("n") = 5, py::kw_only(),
            py::arg("allow") = py::none(), py::arg("show_progress") = false, py::arg("as_numpy") = false)
        .def(
            "get_topk_docs",
            [](Base& self, const Queries& queries, const Arg<PyObjects, "docs">& docs, const TopN& n,
               const Arg<Allow, "allow">& allow, const ShowProgress& show_progress) -> ObjectLists {
                BatchProgress progress(show_progress, queries.size());
                const BatchOptions& options = progress.options;
                TopKFilter filter;
                const auto room = [&] {
                    // One kept document costs a list slot and its native entry. Unlike in
                    // get_topk, no float or index object is counted, as the lists hold the
                    // caller's documents.
                    filter.ready(self, allow, queries.size(), n.value, sizeof(PyObject*) + native_document_bytes,
                                 "get_topk_docs");
                };
                // The number of documents goes along with the query because the indices that come
                // back are used to look up entries of `docs`.
                const auto indices = querying(self, room, [&] {
                    return self.top_documents(queries, n.value, docs.size(), "texts", options, filter.spans());
                });
                return lists_of<ObjectLists>(indices, [&](const std::vector<std::uint32_t>& kept) {
                    py::list out = new_list(kept.size());
                    // Keeps the order of the ranking: kept indices {4, 0} give [docs[4], docs[0]].
                    // The list is created at its final size, and each slot is set exactly once.
                    for (std::size_t r = 0; r < kept.size(); ++r) set_item(out, r, docs.item(kept[r]));
                    return out;
                });
            },
            doc_of("get_topk_docs").c_str(), py::arg("queries"), py::arg("docs"), py::arg("n") = 5, py::kw_only(),
            py::arg("allow") = py::none(), py::arg("show_progress") = false)
        .def(
            "save_corpus",
            [](Base&, const Path& filepath, const Arg<PyTexts, "corpus">& corpus) {
                // Neither this nor load_corpus reads or changes the model, so no model access
                // wraps the call.
                save_corpus_file(filepath.value, corpus);
            },
            doc_of("save_corpus").c_str(), py::arg("filepath"), py::arg("corpus"))
        .def(
            "load_corpus", [](Base&, const Path& filepath) -> py::list { return load_corpus_file(filepath.value); },
            doc_of("load_corpus").c_str(), py::arg("filepath"))
        .def(
            "set_tf",
            [](Base& self, const RealArg<"k">& k, const RealArg<"b">& b) {
                native_writing(self, [&] { self.set_tf(k.value, b.value); });
            },
            doc_of("set_tf").c_str(), py::arg("k"), py::arg("b"))
        .def(
            "set_model",
            [](Base& self, const Corpus& corpus, const RealArg<"k">& k, const RealArg<"b">& b) {
                // The corpus and both parameters go in under one native_writing, whereas init,
                // set_idf and set_tf are each a write of their own.
                native_writing(self, [&] { self.set_model(corpus, k.value, b.value); });
            },
            doc_of("set_model").c_str(), py::arg("corpus"), py::arg("k"), py::arg("b"))
        .def("save_model", &save_model<Base>, doc_of("save_model").c_str(), py::arg("filepath"))
        .def("load_model", &load_model<Base>, doc_of("load_model").c_str(), py::arg("filepath"));
    def_locked_property(
        cls, "doc_n", [](const Base& self) { return self.doc_n(); },
        [](Base& self, const Arg<Unsigned<std::size_t>, "doc_n">& n) { self.set_doc_n(n.value); });
    def_locked_property(
        cls, "avgdl", [](const Base& self) { return self.avgdl(); },
        [](Base& self, const RealArg<"avgdl">& avgdl) { self.set_avgdl(avgdl.value); });
    // The setter takes its argument by non-const reference so that the parsed lengths can be moved
    // on to set_dl.
    def_locked_property(
        cls, "dl",
        [](const Base& self) {
            // Comes before the read of the lengths. It names the documents area, as freq does; tf
            // waits on the postings area instead.
            await_checks(self, Area::documents);
            return int_list(self.dl());
        },
        [](Base& self, Arg<DocLengths, "dl">& dl) { self.set_dl(std::move(dl.values)); });
    // The getter pairs the vocabulary with the values to make a dict. The setter goes the other
    // way: intern_entries first resolves the given terms against this model, and its result is
    // what set_df receives.
    def_locked_property(
        cls, "df", [](const Base& self) { return values_dict(self.vocabulary(), self.df()); },
        [](Base& self, const Arg<TermValues, "df">& df) { self.set_df(intern_entries(self, df)); });
    // Assigning to the property goes to set_idf_table with the caller's values; the set_idf method
    // above takes no values at all.
    def_locked_property(
        cls, "idf", [](const Base& self) { return values_dict(self.vocabulary(), self.idf()); },
        [](Base& self, const Arg<TermValues, "idf">& idf) { self.set_idf_table(intern_entries(self, idf)); });
    def_locked_property(
        cls, "tf",
        [](const Base& self) {
            await_checks(self, Area::postings);
            return weight_lists(self.vocabulary(), self.tf());
        },
        [](Base& self, const Arg<TermColumns, "tf">& tf) { self.set_tf_table(intern_entries(self, tf)); });
    def_locked_property(
        cls, "freq",
        [](const Base& self) {
            await_checks(self, Area::documents);
            return counts_list(self.vocabulary(), self.freq());
        },
        [](Base& self, const Arg<DocumentCounts, "freq">& freq) { self.set_freq(intern_counts(self, freq)); });
    // Read only: the weights of one mode cannot be read as the other's.
    cls.def_property_readonly("tf_mode", [](const Base& self) {
        // def_property_readonly takes no model lock of its own, unlike the properties above, so
        // the getter does. The name is made into a std::string before the lock is let go.
        return locked<false>(self, ObjectLock::Mode::read,
                             [&] { return std::string(Base::tf_mode_name(self.tf_mode())); });
    });
    // Beyond the model operations: index files.
    def_index_files(cls, doc_of("save_index"), doc_of("load_index"));
}

}  // namespace termsift::python

PYBIND11_MODULE(_core, m) {
    // The classes belong to the package that re-exports them: their __module__, their type names
    // and the signature lines of their docstrings read "termsift", not "termsift._core".
    const py::object own_name = m.attr("__name__");
    // pybind11 reads the scope's __name__ at the moment a class is created, so this must precede
    // register_base and stay in force until the last model class is registered.
    m.attr("__name__") = "termsift";
    // Base goes first: pybind11 refuses a class whose declared C++ base is not registered yet, and
    // signatures can name only types it already knows.
    termsift::python::register_base(m);
    termsift::python::register_models(m);
    // Each name must already be an attribute of the module, or the lookup raises and the import
    // fails. A newly registered model class has to be added here to be documented.
    for (const char* name : {"Base", "TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F"}) {
        termsift::python::document_class(m.attr(name), name);
    }
    m.attr("__name__") = own_name;
    // Under the compiled module's own name, where pickle looks it up.
    termsift::python::register_restore(m);
    termsift::python::register_shard_functions(m);
    termsift::python::register_fork_hooks(m);
}

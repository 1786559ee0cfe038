#pragma once
// What the class registrations share: named arguments, the warning about an ignored thread
// setting, the interning of written tables, model files and parameter properties.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "model/Base.hpp"
#include "python/arguments.hpp"
#include "python/conversions.hpp"
#include "python/filters.hpp"
#include "python/index_registration.hpp"
#include "python/interruptible.hpp"
#include "python/method_docs.hpp"
#include "python/model_files.hpp"
#include "python/progress.hpp"
#include "python/results.hpp"
#include "python/tables.hpp"
#include "search/parallel.hpp"

namespace termsift::python {

namespace py = pybind11;

// How a query batch runs, read with the interpreter lock held (the environment is Python's to
// change): its threads as TERMSIFT_NUM_THREADS and the processors allow. It runs on the default
// number when the setting is not a positive integer; the caller hears of it once per call site
// (Python's default warning filter), and a server whose filter turns warnings into errors chose
// to fail.
inline BatchOptions batch_options() {
    if (const std::optional<std::string> ignored = ignored_thread_setting()) {
        const std::string message = "TERMSIFT_NUM_THREADS=" + py::repr(py::str(*ignored)).cast<std::string>() +
                                    " is not a positive integer and is ignored; batches use one thread per usable "
                                    "processor (set it to a positive integer to cap them)";
        if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) != 0) throw py::error_already_set();
    }
    return {.threads = available_threads()};
}

// set_model's tf_mode: a mode's name, which the build checks against the names of the modes.
struct TfModeName : ModeName {};

// The arguments by name: each converts as its type does and names itself in what a mismatch says.
using Corpus = Arg<PyCorpus, "corpus">;
using Queries = Arg<PyCorpus, "queries">;
using TopN = Arg<Unsigned<std::size_t>, "n">;
using Path = Arg<FilePath, "filepath">;
template <ArgName name>
using RealArg = Arg<Real, name>;
using MaxIter = Arg<Unsigned<std::uint32_t>, "max_iter">;
using ShowProgress = Arg<Flag, "show_progress">;
using AsNumpy = Arg<Flag, "as_numpy">;
using TfMode = Arg<TfModeName, "tf_mode">;

// Interns the keys of `entries` into the object's vocabulary; the first of duplicate keys wins.
template <class In, class V = In>
TermMap<V> intern_entries(Base& self, const TermEntries<In>& entries) {
    return interned_entries<V>(entries, [&](std::string_view term) { return self.intern(term); });
}

inline DocTermCounts intern_counts(Base& self, const DocumentCounts& counts) {
    return interned_counts(counts, [&](std::string_view term) { return self.intern(term); });
}

// Model files, through the model's own virtual operations.
template <class Model>
void save_model(const Model& self, const Path& filepath) {
    save_model_file(self, filepath.value);
}
template <class Model>
void load_model(Model& self, const Path& filepath) {
    load_model_file(self, filepath.value);
}

// A build, with a bar of the documents indexed (`documents` of them) when `show` asks for one.
template <class Work>
void building(Base& self, bool show, std::size_t documents, Work&& work) {
    ProgressBar bar(show, documents, "indexing", "doc");
    native_writing(self, [&] {
        self.set_progress(bar.counter());
        const std::unique_ptr<Base, void (*)(Base*)> reset(&self, [](Base* model) { model->set_progress(nullptr); });
        work();
    });
}

// A model's set_model: a build as above, with the term frequency that `tf_mode` names (refused
// with ValueError before anything changes; kept as it was if the build throws).
template <class Work>
void building(Base& self, bool show, std::size_t documents, const ModeName& tf_mode, Work&& work) {
    const TermFrequency mode = Base::tf_mode_named(tf_mode.value);
    building(self, show, documents, [&] { self.build_with_tf_mode(mode, work); });
}

// A query batch's options, with a bar of the queries done when `show` asks for one.
struct BatchProgress {
    BatchProgress(bool show, std::size_t queries) : bar(show, queries, "querying", "query") {
        options.done = bar.counter();
    }
    ProgressBar bar;
    BatchOptions options = batch_options();
};

// A top-k batch's filter, checked once the object is locked, together with the room its results
// need (`entry_bytes` each; `call` names the operation in a refusal).
struct TopKFilter {
    void ready(const Base& self, const Allow& allow, std::size_t queries, std::size_t n, double entry_bytes,
               const char* call) {
        lists.emplace(allow, queries, self.doc_n(), true);
        require_room_for_results(queries, kept_per_query(self, n), entry_bytes, call);
    }
    AllowedDocuments spans() const { return lists ? lists->spans() : AllowedDocuments(); }
    std::optional<AllowedLists> lists;
};

// What a property setter takes: the model and the value as the setter's lambda declares them.
template <class Set>
struct SetterOf : SetterOf<decltype(&Set::operator())> {};
template <class Lambda, class Model, class Value>
struct SetterOf<void (Lambda::*)(Model&, Value) const> {
    using M = Model;
    using V = Value;
};

// A property whose read and write take the object's lock (any number of reads at once, a write
// alone), so that a read returns one whole state.
template <class Class, class Get, class Set>
void def_locked_property(Class& cls, const char* name, Get get, Set set) {
    using Model = typename SetterOf<Set>::M;
    using Value = typename SetterOf<Set>::V;
    cls.def_property(
        name,
        [get](const Model& self) { return locked<false>(self, ObjectLock::Mode::read, [&] { return get(self); }); },
        [set](Model& self, Value value) {
            locked<false>(self, ObjectLock::Mode::write, [&] { set(self, std::forward<Value>(value)); });
        });
}

// A read/write float property over a model's parameter `position` (in its list of parameters).
template <ArgName name, class Model>
void def_parameter(py::class_<Model, Base>& cls, double Model::* field, std::size_t position) {
    def_locked_property(
        cls, name.text, [field](const Model& self) { return self.*field; },
        [field, position](Model& self, const RealArg<name>& value) {
            self.*field = value.value;
            self.note_parameter_written(position);
        });
}

// A parameter as the docstrings show it, with the default its set_model gives it.
inline ParameterDoc documented(const char* name, const py::object& fallback) {
    return {name, py::repr(fallback).cast<std::string>()};
}

// save_model and load_model, registered on each model class with its own docstrings.
template <class Model>
void register_files(py::class_<Model, Base>& cls, const ClassDoc& doc) {
    def_pickling<Model>(cls);
    cls.def("save_model", &save_model<Model>, method_doc(doc, "save_model").c_str(), py::arg("filepath"))
        .def("load_model", &load_model<Model>, method_doc(doc, "load_model").c_str(), py::arg("filepath"));
}

// remove_documents, and add_documents for a model of one field (BM25F registers its own).
template <class Model>
void def_remove_documents(py::class_<Model, Base>& cls, const ClassDoc& doc) {
    cls.def(
        "remove_documents",
        [](Model& self, const Arg<DocumentNumbers, "indices">& indices) {
            native_writing(self, [&] { self.remove_documents(indices.values); });
        },
        method_doc(doc, "remove_documents").c_str(), py::arg("indices"));
}
template <class Model>
void def_living_index(py::class_<Model, Base>& cls, const ClassDoc& doc) {
    cls.def(
        "add_documents",
        [](Model& self, const Corpus& corpus) { native_writing(self, [&] { self.add_documents(corpus); }); },
        method_doc(doc, "add_documents").c_str(), py::arg("corpus"));
    def_remove_documents(cls, doc);
}

// The constructor, which takes no arguments; anything given (as a caller used to other libraries
// might give the corpus or parameters) is refused with a short TypeError that says where they
// go, instead of pybind11's message, which would print them whole.
template <class Model, class Class>
void def_init(Class& cls) {
    cls.def(py::init(&new_model<Model>));
    cls.def(py::init([](const py::args&, const py::kwargs&) -> std::unique_ptr<Model> {
        const std::string name = py::type::of<Model>().attr("__name__").template cast<std::string>();
        const char* build = std::is_same_v<Model, Base> ? "init" : "set_model";
        throw py::type_error(name + "() takes no arguments: build the model with " + build +
                             ", e.g. model = termsift." + name + "(); model." + build + "(corpus)");
    }));
}

// Base, with every method and property the model classes inherit.
void register_base(py::module_& m);
// TF-IDF, the BM25 family, BM25T and BM25F, and the module's index-file functions.
void register_models(py::module_& m);

}  // namespace termsift::python

// In signatures, the names tf_mode takes, so that type checkers refuse any other.
template <>
struct pybind11::detail::type_caster<termsift::python::TfModeName> {
    PYBIND11_TYPE_CASTER(termsift::python::TfModeName, const_name("typing.Literal['presence', 'count']"));
    bool load(handle src, bool) { return termsift::python::load_mode_name(src, value); }
};

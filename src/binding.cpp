// The module entry: registers Base and the model classes with their methods, argument names,
// defaults, docstrings and properties, and converts values at the boundary.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <vector>

#include "binding_conversions.hpp"
#include "model/BM11.hpp"
#include "model/BM15.hpp"
#include "model/BM25.hpp"
#include "model/BM25L.hpp"
#include "model/BM25Plus.hpp"
#include "model/Base.hpp"
#include "model/TfIdf.hpp"

namespace py = pybind11;

namespace termsift::binding {

// For a str this also makes CPython build and cache the UTF-8 form inside the object. text_view
// relies on that: once a str has passed here, fetching its bytes again needs no new encoding.
bool is_text(PyObject* obj) {
    if (PyUnicode_Check(obj)) {
        if (PyUnicode_AsUTF8AndSize(obj, nullptr)) return true;
        PyErr_Clear();  // not encodable (lone surrogates): refused like any other mismatch
        return false;
    }
    return PyBytes_Check(obj) || PyByteArray_Check(obj);
}

// Requires an object that is_text accepted: the last branch assumes a bytearray without testing
// for it, and a str that cannot be encoded would give a null pointer. The view of a bytearray is
// good only until that object is resized, which is why snapshot_texts replaces bytearrays by
// bytes.
std::string_view text_view(PyObject* obj) {
    Py_ssize_t size = 0;
    if (PyUnicode_Check(obj)) {
        const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
        return {data, static_cast<std::size_t>(size)};
    }
    if (PyBytes_Check(obj)) return {PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj))};
    return {PyByteArray_AS_STRING(obj), static_cast<std::size_t>(PyByteArray_GET_SIZE(obj))};
}

namespace {
// Keeps the cyclic garbage collector, and so any finaliser it would call, from running during a
// native operation that makes Python objects: while a corpus is snapshotted (one tuple per
// document, whose batches would otherwise set off collections that walk the whole corpus),
// and while score lists are converted between queries (a finaliser could change the model
// being scored).
class CollectorPause {
public:
    // PyGC_Disable returns whether the collector was on, so one call both pauses it and records
    // the state to restore.
    CollectorPause() : was_enabled_(PyGC_Disable() != 0) {}
    ~CollectorPause() {
        // Left off if it was off before, whether the program had disabled it or an enclosing pause
        // had.
        if (was_enabled_) PyGC_Enable();
    }
    // A copy would restore the collector's state a second time, possibly while the other pause is
    // still meant to hold.
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    bool was_enabled_;
};
}  // namespace

// Text is refused first because str and bytes are sequences too: without that test "abc" would
// pass as the three tokens a, b and c. A source that is already a plain tuple comes back as
// itself, since it cannot change; others are copied, which may run Python code.
bool as_tuple(py::handle src, py::object& out) {
    PyObject* obj = src.ptr();
    if (!PySequence_Check(obj) || PyUnicode_Check(obj) || PyBytes_Check(obj)) return false;
    PyObject* tuple = PySequence_Tuple(obj);
    if (!tuple) {
        // A failed conversion is reported as false, not as a pending Python error, so that
        // pybind11 can treat the argument as a mismatch.
        PyErr_Clear();
        return false;
    }
    // PySequence_Tuple returned a new reference, which `out` takes over without adding another.
    out = py::reinterpret_steal<py::object>(tuple);
    return true;
}

namespace {
// Exposes the tuple's own slots as borrowed references, so the span must not outlive the tuple.
std::span<PyObject*> items(const py::object& tuple) {
    return {&PyTuple_GET_ITEM(tuple.ptr(), 0), static_cast<std::size_t>(PyTuple_GET_SIZE(tuple.ptr()))};
}
}  // namespace

bool snapshot_texts(py::handle src, py::object& out) {
    if (!as_tuple(src, out)) return false;
    // Set if a bytearray is seen, the one accepted type whose bytes can still change. Without one,
    // the tuple from as_tuple serves as it is and no second one is built.
    bool mutable_items = false;
    for (PyObject* text : items(out)) {
        if (!is_text(text)) return false;
        mutable_items = mutable_items || PyByteArray_Check(text);
    }
    if (!mutable_items) return true;
    py::tuple copy(items(out).size());
    for (std::size_t i = 0; i < items(out).size(); ++i) {
        PyObject* text = items(out)[i];
        // Both branches yield a reference of our own, a new bytes object or an extra count on the
        // existing item, because PyTuple_SET_ITEM below takes over one reference per slot.
        PyObject* item = PyByteArray_Check(text) ? PyBytes_FromObject(text) : Py_NewRef(text);
        if (!item) throw py::error_already_set();
        PyTuple_SET_ITEM(copy.ptr(), i, item);
    }
    out = std::move(copy);
    return true;
}

// Snapshots the outer sequence first, then each document in order, so Python code run by a
// document's conversion cannot alter the list being walked. On false, docs_ may hold the documents
// loaded so far and must not be used.
bool PyCorpus::load(py::handle src) {
    const CollectorPause pause;
    py::object outer;
    if (!as_tuple(src, outer)) return false;
    docs_.clear();
    docs_.reserve(items(outer).size());
    for (PyObject* doc : items(outer)) {
        if (!snapshot_texts(doc, docs_.emplace_back())) return false;
    }
    return true;
}

// Replaces what `out` held, so a caller can reuse one vector for many documents. The views point
// into objects that docs_ keeps alive and are valid as long as this corpus is.
void PyCorpus::tokens(std::size_t i, std::vector<std::string_view>& out) const {
    out.clear();
    for (PyObject* token : items(docs_[i])) out.push_back(text_view(token));
}

std::string_view PyTexts::text(std::size_t i) const { return text_view(items(texts_)[i]); }

// Lets pybind11's standard caster check and convert the list, then builds the weights from the
// dense values. `out` is left untouched if the list does not convert.
bool load_weights(py::handle src, bool convert, std::shared_ptr<const ExplicitWeights>& out) {
    py::detail::make_caster<std::vector<double>> caster;
    if (!caster.load(src, convert)) return false;
    out = std::make_shared<const ExplicitWeights>(
        ExplicitWeights::from_dense(py::detail::cast_op<std::vector<double>&>(caster)));
    return true;
}

namespace {

using FloatLists = py::typing::List<py::typing::List<float>>;

// Decoding is strict: a term that came from a bytes token that is not UTF-8, such as the single
// byte 0xFF, raises UnicodeDecodeError here instead of being silently altered.
py::str term_str(const Vocabulary& vocabulary, TermId id) {
    const std::string_view term = vocabulary.term(id);
    PyObject* str = PyUnicode_DecodeUTF8(term.data(), static_cast<Py_ssize_t>(term.size()), "strict");
    if (!str) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(str);
}

// Fills a list made at its final size. PyList_SET_ITEM takes over the new float's reference and
// does not release an old item, which is right only because the slots of a new list are empty.
py::object float_list(std::span<const double> values) {
    py::list out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* value = PyFloat_FromDouble(values[i]);
        if (!value) throw py::error_already_set();
        PyList_SET_ITEM(out.ptr(), i, value);
    }
    return out;
}

// Walks the map by position, turning each id back into its term and passing each value through
// `to_python`, so the df, idf and tf getters share one loop.
template <class V, class ToPython>
py::dict term_dict(const Vocabulary& vocabulary, const TermMap<V>& map, ToPython to_python) {
    py::dict out;
    for (std::size_t p = 0; p < map.size(); ++p) out[term_str(vocabulary, map.key_at(p))] = to_python(map.value_at(p));
    return out;
}

// Interns the keys of `entries` into the object's vocabulary; the first of duplicate keys wins.
template <class In, class V = In>
TermMap<V> intern_entries(Base& self, const TermEntries<In>& entries) {
    TermMap<V> out;
    out.reserve(entries.size());
    // Keys that differ in Python can be the same term: "a" and b"a" are two dict keys but the same
    // bytes, hence one id. try_insert then keeps the value met first.
    for (std::size_t i = 0; i < entries.size(); ++i) out.try_insert(self.intern(entries.key(i)), V(entries.values[i]));
    return out;
}

py::typing::Dict<py::str, float> values_dict(const Base& self, const TermMap<double>& map) {
    return term_dict(self.vocabulary(), map, [](double v) { return py::float_(v); });
}

// Expands each column to a full list of floats. One buffer serves all columns, which works because
// float_list copies the values out before the next column overwrites them.
py::typing::Dict<py::str, py::typing::List<float>> tf_dict(const Base& self) {
    std::vector<double> dense;
    return term_dict(self.vocabulary(), self.tf(), [&](const WeightColumn& column) {
        dense.resize(column.length());
        column.expand(dense);
        return float_list(dense);
    });
}

py::typing::List<py::typing::Dict<py::str, int>> freq_list(const Base& self) {
    py::list out(self.freq().size());
    for (std::size_t i = 0; i < self.freq().size(); ++i) {
        py::dict doc;
        for (const TermCount& c : self.freq().doc(i)) doc[term_str(self.vocabulary(), c.term)] = py::int_(c.count);
        // release() gives up the dict's reference, which the list slot takes over; without it the
        // dict would be freed while still in the list.
        PyList_SET_ITEM(out.ptr(), i, doc.release().ptr());
    }
    return out;
}

// Turns each document's keys into ids and drops repeats within it, keeping the first count. `seen`
// holds one flag per id and is shared by all documents, so it has to be all false again before the
// next one starts.
DocTermCounts interned_counts(Base& self, const DocumentCounts& counts) {
    DocTermCounts out;
    std::vector<TermCount> doc;
    std::vector<bool> seen;
    for (const TermCounts& entries : counts.docs) {
        doc.clear();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const TermId id = self.intern(entries.key(i));
            // Grows past the id by half the current size, so that a run of new ids does not resize
            // each time: with 100 flags, id 120 gives 120 + 1 + 50 = 171.
            if (id >= seen.size()) seen.resize(static_cast<std::size_t>(id) + 1 + seen.size() / 2, false);
            if (seen[id]) continue;
            seen[id] = true;
            doc.push_back({id, entries.values[i]});
        }
        // Clears just the flags this document set, so the cost follows the document's length and
        // not the vocabulary's size.
        for (const TermCount& c : doc) seen[c.term] = false;
        // A document without entries is appended too, which keeps document numbers equal to
        // positions in the Python list.
        out.append(doc);
    }
    return out;
}

// Methods that take a corpus are wrapped in lambdas with a PyCorpus parameter, which is what
// selects the caster that snapshots the argument. The table setters need `self` as well, since
// keys can become ids only through that object's vocabulary.
void register_base(py::module_& m) {
    py::class_<Base>(m, "Base")
        .def(py::init<>())
        .def("init", [](Base& self, const PyCorpus& corpus) { self.init(corpus); }, "Initialize the corpus",
             py::arg("corpus"))
        .def("set_idf", &Base::set_idf, "Calculate the IDF values")
        .def(
            "get_scores",
            [](Base& self, const PyCorpus& queries) {
                const CollectorPause pause;
                FloatLists out;
                // Each span of scores is copied into a Python list as it arrives, so no native
                // copy of all the scores is built up first.
                self.visit_scores(queries, [&](std::span<const double> score) { out.append(float_list(score)); });
                return out;
            },
            "Get scores for queries", py::arg("queries"))
        .def(
            "get_topk",
            [](Base& self, const PyCorpus& queries, std::size_t n) {
                // The two members are moved into a pair, which Python receives as the tuple
                // (scores, indices).
                TopK top = self.get_topk(queries, n);
                return std::make_pair(std::move(top.scores), std::move(top.indices));
            },
            "Get top-k scores and indices", py::arg("queries"), py::arg("n") = 5)
        .def(
            "get_topk_docs",
            [](Base& self, const PyCorpus& queries, const PyTexts& docs, std::size_t n) {
                return self.get_topk_docs(queries, docs, n);
            },
            "Get top-k documents", py::arg("queries"), py::arg("docs"), py::arg("n") = 5)
        .def("set_tf", &Base::set_tf, "Set term frequency values", py::arg("k"), py::arg("b"))
        .def(
            "set_model",
            [](Base& self, const PyCorpus& corpus, double k, double b) { self.set_model(corpus, k, b); },
            "Set a model", py::arg("corpus"), py::arg("k"), py::arg("b"))
        .def("save_model", &Base::save_model, "Save a model", py::arg("filepath"))
        .def("load_model", &Base::load_model, "Load a model", py::arg("filepath"))
        .def_property("doc_n", &Base::doc_n, &Base::set_doc_n)
        .def_property("avgdl", &Base::avgdl, &Base::set_avgdl)
        .def_property("dl", &Base::dl, [](Base& self, std::vector<std::uint32_t> dl) { self.set_dl(std::move(dl)); })
        .def_property(
            "df", [](const Base& self) { return values_dict(self, self.df()); },
            [](Base& self, const TermValues& df) { self.set_df(intern_entries(self, df)); })
        .def_property(
            "idf", [](const Base& self) { return values_dict(self, self.idf()); },
            [](Base& self, const TermValues& idf) { self.set_idf_table(intern_entries(self, idf)); })
        .def_property("tf", &tf_dict,
                      [](Base& self, const TermColumns& tf) {
                          // Both template arguments are given because the types differ: the caster
                          // yields shared ExplicitWeights, and the table stores a WeightColumn
                          // constructed from each.
                          self.set_tf_table(intern_entries<std::shared_ptr<const ExplicitWeights>, WeightColumn>(self, tf));
                      })
        .def_property("freq", &freq_list,
                      [](Base& self, const DocumentCounts& freq) { self.set_freq(interned_counts(self, freq)); });
}

// save_model and load_model, registered on each model class with its own docstrings.
template <class Model>
void register_files(py::class_<Model, Base>& cls, const char* name) {
    // The joined docstrings are temporaries that die with this statement; that is enough because
    // pybind11 copies the text while registering.
    cls.def("save_model", &Model::save_model, (std::string("Save a ") + name + " model").c_str(), py::arg("filepath"))
        .def("load_model", &Model::load_model, (std::string("Load a ") + name + " model").c_str(), py::arg("filepath"));
}

// Each class names Base as its parent, so get_scores, get_topk and the table properties are
// inherited. A method defined again here hides the one in Base instead of becoming an overload of
// it, so TFIDF.set_model takes a corpus alone although Base.set_model also requires k and b.
void register_models(py::module_& m) {
    py::class_<TFIDF, Base> tfidf(m, "TFIDF");
    tfidf.def(py::init<>())
        .def("set_tf", &TFIDF::set_tf, "Set term frequency values")
        .def("set_idf", &TFIDF::set_idf, "Calculate the IDF values")
        .def("set_model", [](TFIDF& self, const PyCorpus& corpus) { self.set_model(corpus); }, "Set a TF-IDF model",
             py::arg("corpus"));
    register_files(tfidf, "TF-IDF");

    py::class_<BM25, Base> bm25(m, "BM25");
    bm25.def(py::init<>())
        .def("set_tf", &BM25::set_tf, "Set term frequency values", py::arg("k"), py::arg("b"))
        .def(
            "set_model", [](BM25& self, const PyCorpus& corpus, double k, double b) { self.set_model(corpus, k, b); },
            "Set a BM25 model", py::arg("corpus"), py::arg("k") = 1.5, py::arg("b") = 0.75);
    register_files(bm25, "BM25");
    // These write the member directly: assigning k or b from Python does not run set_tf, so the
    // assignment by itself recomputes no weights.
    bm25.def_readwrite("k", &BM25::k).def_readwrite("b", &BM25::b);

    // Registers a model whose only parameter is k. The model type cannot be deduced from the name,
    // so the calls below pass it explicitly through operator().
    const auto one_parameter = [&m]<class Model>(const char* name) {
        py::class_<Model, Base> cls(m, name);
        cls.def(py::init<>())
            .def("set_tf", &Model::set_tf, "Set term frequency values", py::arg("k"))
            .def(
                "set_model", [](Model& self, const PyCorpus& corpus, double k) { self.set_model(corpus, k); },
                (std::string("Set a ") + name + " model").c_str(), py::arg("corpus"), py::arg("k") = 1.5);
        register_files(cls, name);
        cls.def_readwrite("k", &Model::k);
    };
    one_parameter.template operator()<BM11>("BM11");
    one_parameter.template operator()<BM15>("BM15");

    // The same scheme for models that take `delta` besides k and b; both get the same defaults.
    const auto shifted = [&m]<class Model>(const char* name) {
        py::class_<Model, Base> cls(m, name);
        cls.def(py::init<>())
            .def("set_tf", &Model::set_tf, "Set term frequency values", py::arg("k"), py::arg("b"), py::arg("delta"))
            .def(
                "set_model",
                [](Model& self, const PyCorpus& corpus, double k, double b, double delta) {
                    self.set_model(corpus, k, b, delta);
                },
                (std::string("Set a ") + name + " model").c_str(), py::arg("corpus"), py::arg("k") = 1.5,
                py::arg("b") = 0.75, py::arg("delta") = 1.0);
        register_files(cls, name);
        cls.def_readwrite("k", &Model::k).def_readwrite("b", &Model::b).def_readwrite("delta", &Model::delta);
    };
    shifted.template operator()<BM25L>("BM25L");
    shifted.template operator()<BM25Plus>("BM25Plus");
}

}  // namespace
}  // namespace termsift::binding

// The name given here must equal the module's import name. Base is registered first because
// pybind11 refuses a class whose parent type it does not yet know.
PYBIND11_MODULE(termsift, m) {
    termsift::binding::register_base(m);
    termsift::binding::register_models(m);
}

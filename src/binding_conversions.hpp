#pragma once
// Conversions between Python values and the index's native types that pybind11's standard
// casters cannot do without copying (tokenized corpora as views over the caller's own strings)
// or without the object's vocabulary (term-keyed dictionaries).

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "index/document_source.hpp"
#include "index/weight_column.hpp"

namespace termsift::binding {

namespace py = pybind11;

// A token or text: str (as UTF-8), bytes or bytearray (byte for byte). A view of a str or bytes
// object stays valid as long as the object lives.
bool is_text(PyObject* obj);
std::string_view text_view(PyObject* obj);

// A sequence that is neither str nor bytes, as a tuple: a snapshot that Python code running later
// in the call (another argument's conversion, a collector's finaliser) cannot change.
bool as_tuple(py::handle src, py::object& out);
// A sequence of texts as a tuple of str and bytes (bytearrays copied); false if an item is no text.
bool snapshot_texts(py::handle src, py::object& out);

// list[list[str]]: a corpus or query batch, validated and snapshotted up front, read in place.
class PyCorpus final : public DocumentSource {
public:
    bool load(py::handle src);
    std::size_t size() const override { return docs_.size(); }
    void tokens(std::size_t i, std::vector<std::string_view>& out) const override;

private:
    std::vector<py::object> docs_;
};

// list[str]: document texts, validated and snapshotted up front, read in place.
class PyTexts final : public TextSource {
public:
    bool load(py::handle src) { return snapshot_texts(src, texts_); }
    std::size_t size() const override { return static_cast<std::size_t>(PyTuple_GET_SIZE(texts_.ptr())); }
    std::string_view text(std::size_t i) const override;

private:
    py::object texts_;
};

// A dict with string keys, converted but not yet interned: keys back to back plus values.
template <class V>
struct TermEntries {
    std::string keys;
    std::vector<std::size_t> ends;
    std::vector<V> values;

    std::size_t size() const { return values.size(); }
    std::string_view key(std::size_t i) const {
        const std::size_t begin = i ? ends[i - 1] : 0;
        return std::string_view(keys).substr(begin, ends[i] - begin);
    }
    void add(std::string_view key, V value) {
        keys.append(key);
        ends.push_back(keys.size());
        values.push_back(std::move(value));
    }
};

using TermValues = TermEntries<double>;
using TermCounts = TermEntries<std::uint32_t>;
using TermColumns = TermEntries<std::shared_ptr<const ExplicitWeights>>;

// list[dict[str, int]]
struct DocumentCounts {
    std::vector<TermCounts> docs;
};

// Loads a dict whose keys are text and whose values `value` converts; false on any mismatch.
template <class V, class LoadValue>
bool load_term_entries(py::handle src, bool convert, TermEntries<V>& out, LoadValue load_value) {
    if (!PyDict_Check(src.ptr())) return false;
    out = {};
    for (auto [key, item] : py::reinterpret_borrow<py::dict>(src)) {
        if (!is_text(key.ptr())) return false;
        V value{};
        if (!load_value(item, convert, value)) return false;
        out.add(text_view(key.ptr()), std::move(value));
    }
    return true;
}

template <class V>
bool load_scalar(py::handle src, bool convert, V& out) {
    py::detail::make_caster<V> caster;
    if (!caster.load(src, convert)) return false;
    out = py::detail::cast_op<V>(caster);
    return true;
}

bool load_weights(py::handle src, bool convert, std::shared_ptr<const ExplicitWeights>& out);

}  // namespace termsift::binding

namespace pybind11::detail {

#define TERMSIFT_CASTER(Type, Name, ...)              \
    template <>                                       \
    struct type_caster<Type> {                        \
        PYBIND11_TYPE_CASTER(Type, const_name(Name)); \
        bool load(handle src, bool convert) {         \
            (void)convert;                            \
            return __VA_ARGS__;                       \
        }                                             \
    };

TERMSIFT_CASTER(termsift::binding::PyCorpus, "list[list[str]]", value.load(src))
TERMSIFT_CASTER(termsift::binding::PyTexts, "list[str]", value.load(src))
TERMSIFT_CASTER(termsift::binding::TermValues, "dict[str, float]",
                termsift::binding::load_term_entries(src, convert, value, termsift::binding::load_scalar<double>))
TERMSIFT_CASTER(termsift::binding::TermColumns, "dict[str, list[float]]",
                termsift::binding::load_term_entries(src, convert, value, termsift::binding::load_weights))

template <>
struct type_caster<termsift::binding::DocumentCounts> {
    PYBIND11_TYPE_CASTER(termsift::binding::DocumentCounts, const_name("list[dict[str, int]]"));
    bool load(handle src, bool convert) {
        object docs;
        if (!termsift::binding::as_tuple(src, docs)) return false;
        value.docs.clear();
        for (handle doc : reinterpret_borrow<sequence>(docs)) {
            if (!termsift::binding::load_term_entries(doc, convert, value.docs.emplace_back(),
                                                      termsift::binding::load_scalar<std::uint32_t>)) {
                return false;
            }
        }
        return true;
    }
};

#undef TERMSIFT_CASTER

}  // namespace pybind11::detail

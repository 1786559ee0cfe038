/*
 * Sets the docstrings of a Python class and its properties from two constant tables.
 * document_class looks up the class's text, wraps it paragraph by paragraph, then walks the
 * class's own __dict__ and gives each property the text kept under its name. Names are the only
 * link between tables and classes, so a name missing from its table yields an empty docstring and
 * no error. Properties must be defined before the call, as later ones are not seen.
 */
#include "python/class_docs.hpp"

#include <array>
#include <span>
#include <string>
#include <utility>

namespace termsift::python {

namespace {

// Shared by every presence model's docstring.
#define TERMSIFT_PRESENCE                                                                           \
    "f is a term's presence in a document (1.0 where it occurs, however often; 0.0 elsewhere), or " \
    "with set_model(..., tf_mode=\"count\") the number of times it occurs there; dl the "           \
    "document's length in tokens and avgdl the corpus's mean length."
// A string literal, joined to its neighbours at compile time, so the spaces around it must be
// written out where it is used. By this formula 9 documents, 2 of them with the term, give ln 10 -
// ln 2.5 = ln 4, about 1.39; since df cannot exceed doc_n, the result stays above 0.
#define TERMSIFT_DEFAULT_IDF "idf = ln(doc_n + 1) - ln(df + 0.5), df the number of documents that hold the term."

// Change the count together with the list: one entry too many does not compile, but one too few
// leaves a pair with an empty name and a null text. A blank line in a text marks a paragraph,
// where document_class splits it. To check the BM25 formula: with the defaults and f = 1, a
// document of average length weighs 2.5 / 2.5 = 1, and one twice as long 2.5 / 3.625, about 0.69.
constexpr std::array<std::pair<std::string_view, const char*>, 9> class_docs{{
    {"Base",
     "The corpus index and the queries every model shares.\n\n"
     "A document's score for a query is the sum, over the query's tokens, of the token's weight "
     "in the document (tf) times its IDF (idf); a token without a weight adds nothing. Base "
     "builds the index (init) and the default IDF (set_idf): " TERMSIFT_DEFAULT_IDF
     " Its set_tf, set_model, save_model and load_model do nothing: the model classes weigh."},
    {"TFIDF", "TF-IDF.\n\nweight = f / dl; idf = ln(doc_n) - ln(1 + df). " TERMSIFT_PRESENCE " No parameters."},
    {"BM25",
     "BM25.\n\nweight = ((k + 1) * f) / (f + k * ((1 - b) + (b * dl) / "
     "avgdl)); " TERMSIFT_DEFAULT_IDF " " TERMSIFT_PRESENCE " Parameters: k = 1.5, b = 0.75."},
    {"BM11",
     "BM11 (BM25 with full length normalisation).\n\n"
     "weight = ((k + 1) * f) / (f + k * (dl / avgdl)); " TERMSIFT_DEFAULT_IDF " " TERMSIFT_PRESENCE
     " Parameter: k = 1.5."},
    {"BM15",
     "BM15 (BM25 without length normalisation).\n\n"
     "weight = ((k + 1) * f) / (f + k); " TERMSIFT_DEFAULT_IDF " " TERMSIFT_PRESENCE " Parameter: k = 1.5."},
    {"BM25L",
     "BM25L (BM25 shifted for long documents).\n\n"
     "c = f / ((1 - b) + (b * dl) / avgdl), weight = ((k + 1) * (c + delta)) / ((c + delta) + k); " TERMSIFT_DEFAULT_IDF
     " " TERMSIFT_PRESENCE " Parameters: k = 1.5, b = 0.75, delta = 1.0."},
    {"BM25Plus",
     "BM25+ (BM25 with a floor).\n\n"
     "weight = ((k + 1) * f) / (f + k * ((1 - b) + (b * dl) / avgdl)) + delta; " TERMSIFT_DEFAULT_IDF
     " " TERMSIFT_PRESENCE " Parameters: k = 1.5, b = 0.75, delta = 1.0."},
    {"BM25T",
     "BM25T: BM25 with a saturation k' of its own for every term.\n\n"
     "weight = ((k' + 1) * f) / (f + k' * ((1 - b) + (b * dl) / avgdl)); " TERMSIFT_DEFAULT_IDF
     " k' (optk_set) comes from a damped Newton search that starts at k and drives "
     "g(k') = k' ln k' / (k' - 1) towards (sum of ln c + 1) / df, the sum over the documents that "
     "hold the term, c = f / ((dl / avgdl) * b + (1 - b)); it stops below eps or after max_iter "
     "steps (compute_optimal_k). " TERMSIFT_PRESENCE " Parameters: k = 1.5, b = 0.75, eps = 0.05, max_iter = 100."},
    {"BM25F",
     "BM25F: documents of several fields, each indexed on its own.\n\n"
     "x = the sum over fields of (p * w) / ((b * dl) / avgdl + (1 - b)), with the field's presence "
     "p (1.0 or 0.0; with set_model(..., tf_mode=\"count\") the term's count in the field), weight w, "
     "length norm b, and the field's own dl and avgdl; "
     "weight = ((k + 1) * x) / (k + x); idf = ln(doc_n + 1) - ln(total_df + 0.5), total_df the "
     "number of fields whose vocabulary holds the term. A second set_tf adds the fields' "
     "contributions to the weights already there. Parameters: k = 1.5, b = [0.75, 0.75], "
     "w = [3.0, 1.0]; set_model takes one token list per document for each field."},
}};

#undef TERMSIFT_PRESENCE
#undef TERMSIFT_DEFAULT_IDF

// Keyed by property name alone, so classes that share a name share its text; it has to hold for
// each of them, as the notes in brackets under `b` and `delta` do. The count follows the same rule
// as in class_docs.
constexpr std::array<std::pair<std::string_view, const char*>, 19> property_docs{{
    {"tf_mode",
     "What f is in the weights: \"presence\" (1.0 where a term occurs, however often) or \"count\" (the "
     "number of times it occurs); chosen by set_model, kept by every later re-weighting."},
    {"doc_n", "The number of documents."},
    {"avgdl", "The documents' mean length in tokens."},
    {"dl", "Each document's length in tokens."},
    {"df", "Each term's document frequency: the number of documents that hold it."},
    {"idf", "Each term's IDF, as the model computes it."},
    {"tf", "Each term's weight in every document, one float per document (a copy on each read)."},
    {"freq", "Each document's terms with the number of times each occurs, in order of first occurrence."},
    {"k", "The saturation parameter."},
    {"b", "The length normalisation (BM25F: one per field)."},
    {"delta", "The shift added to every weight's saturated part (BM25L) or to every weight (BM25+)."},
    {"eps", "The tolerance that ends the search for each term's k."},
    {"max_iter", "The most steps of the search for each term's k."},
    {"optk_set", "Each term's own k, as the search found it."},
    {"w", "Each field's weight."},
    {"field_avgdl", "Each field's mean length in tokens."},
    {"field_dl", "Each field's document lengths in tokens."},
    {"total_df", "For each term, the number of fields whose vocabulary holds it."},
    {"field_freq", "Each field's per-document term counts."},
}};

// A linear scan, which suits tables this short. The pointer returned is to a string literal, so it
// stays valid for the whole run.
const char* lookup(std::span<const std::pair<std::string_view, const char*>> docs, std::string_view name) {
    for (const auto& [key, doc] : docs) {
        if (key == name) return doc;
    }
    return "";
}

}  // namespace

void document_class(const py::handle& cls, std::string_view name) {
    const py::module_ textwrap = py::module_::import("textwrap");
    py::list paragraphs;
    // Split before wrapping, because textwrap.fill turns line breaks into spaces and would run the
    // paragraphs together. An unknown class gives the single paragraph "" and so an empty
    // docstring.
    for (const py::handle paragraph : py::str(lookup(class_docs, name)).attr("split")("\n\n")) {
        paragraphs.append(textwrap.attr("fill")(paragraph, 76));
    }
    cls.attr("__doc__") = py::str("\n\n").attr("join")(paragraphs);
    // A class's __dict__ is a read-only proxy, so the conversion to py::dict makes a copy. The
    // property objects in it are still the class's own, which is why setting their __doc__ takes
    // effect. Inherited properties are not in it: they are reached only when the base class itself
    // is passed.
    const py::dict members = cls.attr("__dict__");
    for (const auto& [member_name, member] : members) {
        // Subclasses of property pass too; methods and other members keep the docstrings they
        // have.
        if (!PyObject_TypeCheck(member.ptr(), &PyProperty_Type)) continue;
        // Replaces whatever docstring the property had, with an empty one if its name is not in
        // the table.
        member.attr("__doc__") = lookup(property_docs, member_name.cast<std::string>());
    }
}

}  // namespace termsift::python

/*
 * Builds the methods' docstrings as plain text in the numpydoc layout: a summary, paragraphs, then
 * the Parameters, Returns, Raises and Examples sections. method_doc asks model_method_doc for a
 * class's own text first and falls back to base_doc, which picks by the method's name and throws
 * for a name it does not know. Both give a Docstring, a structure of separate parts, which
 * Docstring::text lays out with section and wrap. Entries that several methods need are shared
 * constants, so that their wording stays the same throughout. The examples share one small model,
 * and the numbers they show depend on its documents.
 */
#include "python/method_docs.hpp"

#include <stdexcept>

namespace termsift::python {

namespace {

using namespace doc_parts;

// Counts the indent too: an entry's text, set in by four spaces, has 72 columns left. Summaries,
// entry heads and example lines are not wrapped, so they must be short enough as they are written.
constexpr std::size_t width = 76;

// `text` wrapped at spaces to lines of at most `width` columns, each after `indent`.
void wrap(std::string& out, std::string_view text, std::string_view indent) {
    // Bytes already on the current line, its indent included; zero means that the next word starts
    // a line.
    std::size_t line = 0;
    while (!text.empty()) {
        const std::size_t end = text.find(' ');
        const std::string_view word = text.substr(0, end);
        // The 1 is the space before the word: at 70 columns a word of 5 still fits (76), one of 6
        // moves to the next line. Without the test for a line already begun, a word longer than
        // the width would put an empty line before itself.
        if (line > 0 && line + 1 + word.size() > width) {
            out += '\n';
            line = 0;
        }
        // Reached at the start and after a break above, so that the indent is written once per
        // line and no line ends in a space.
        if (line == 0) {
            out += indent;
            line = indent.size();
        } else {
            out += ' ';
            ++line;
        }
        out += word;
        line += word.size();
        // The last word needs its own case: npos + 1 wraps round to 0, so substr would give the
        // same text again and the loop would not end.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    out += '\n';
}

// Appends one titled section. An empty list leaves out the title as well, so a method that returns
// nothing has no Returns heading.
void section(std::string& out, std::string_view title, const std::vector<DocEntry>& entries) {
    if (entries.empty()) return;
    // The leading newline makes the blank line that parts this section from what comes before, and
    // the underline is as long as the title, as numpydoc has it: six dashes under Raises.
    out += "\n" + std::string(title) + "\n" + std::string(title.size(), '-') + "\n";
    for (const DocEntry& entry : entries) {
        out += entry.head + "\n";
        wrap(out, entry.text, "    ");
    }
}

// For get_scores, which has no n to exceed; the top-k methods need wording that covers n as well.
constexpr DocText allow_index_error{"IndexError", "If allow names a document that does not exist."};
constexpr DocText topk_index_error{"IndexError",
                                   "If n exceeds doc_n (\"Parameter 'n' exceeds the document length.\"), or allow "
                                   "names a document that does not exist."};
// For the methods that take both as_numpy and show_progress. get_topk_docs has no as_numpy and
// lists progress_import_error instead.
constexpr DocText optional_import_error{"ImportError",
                                        "If as_numpy or show_progress asks for NumPy or tqdm and it is not installed."};
// Shared by the load_index method and termsift.load_index. The default named here repeats the one
// that both bindings give their mmap argument, so a change to one must be made to the other.
constexpr DocText mmap{"mmap : bool, default False",
                       "Map the file instead of reading it: processes that load the same file share its pages, and "
                       "the two largest sections are checked by the first call that reads them. A mapped file must "
                       "not be changed in place while it is loaded (a save replaces the file by a rename, which is "
                       "safe)."};
// For the method alone, where a file of another class is an error. termsift.load_index takes a
// file of any of the library's classes and so words its ValueError differently.
constexpr DocText index_file_errors{
    "ValueError",
    "If the file is not an index file, is damaged, truncated, crafted, of a newer format, or saved "
    "from another class; nothing changes."};
constexpr DocText open_error{"OSError", "If the file cannot be read (FileNotFoundError where there is none)."};
constexpr DocText write_error{"OSError", "If the file cannot be written; an earlier file is left intact."};

// The examples' model (a BM25 over three documents), then `lines`.
template <class... Lines>
std::vector<std::string> after_model(Lines... lines) {
    // The results written out in the examples hold for this model's three documents only; a change
    // to that corpus means working out every score again.
    std::vector<std::string> out = doc_parts::example_model("BM25");
    (out.emplace_back(lines), ...);
    return out;
}

// Base's methods, and the methods it shares with every class.
Docstring base_doc(std::string_view method) {
    // Shared by set_tf and set_model, whose k and b Base accepts so that the calls look like those
    // of the model classes.
    const DocEntry unused{"k, b : float", "Not used by Base."};
    // `call` names the method with its arguments, as Base's called on a BM25.
    const auto does_nothing = [](const std::string& call) {
        // The text is put together around the call, so set_tf reads "called as
        // termsift.Base.set_tf(model, k, b) on a BM25 it is BM25's."
        return "Base has no weights of its own to make, and on a Base object this does nothing. Each model class "
               "has its own, with its own parameters, in the place of this one; called as termsift.Base." +
               call + " on a BM25 it is BM25's.";
    };
    // The classes without a text of their own for a method get these too, so the wording has to be
    // true of them as well as of Base.
    if (method == "init") {
        // The braces fill a Docstring in order: summary, description, parameters, returns, raises,
        // examples. An empty pair keeps the place of a section that is then left out.
        return {"Initialize the corpus",
                {"Index the documents from empty: doc_n, dl, avgdl, freq and df. The IDF and weight tables (idf, "
                 "tf) are emptied, so the model scores every document 0.0 until later steps make them: set_idf the "
                 "IDF and set_tf the weights (set_model does all three)."},
                {corpus},
                {},
                {type_error},
                {">>> model = termsift.BM25()", R"(>>> model.init([["quick", "fox"], ["lazy", "dog"]]))",
                 R"(>>> model.doc_n, model.get_scores([["fox"]]))", "(2, [[0.0, 0.0]])"}};
    }
    if (method == "set_idf") {
        // In the example doc_n is 2: "a" is in one document, giving ln 3 - ln 1.5 = 0.693, and "b"
        // in both, giving ln 3 - ln 2.5 = 0.182.
        return {"Calculate the IDF values",
                {"Give every term of df its IDF, ln(doc_n + 1) - ln(df + 0.5); other entries of idf stay, and so "
                 "do the weights."},
                {},
                {},
                {},
                {">>> model = termsift.Base()", R"(>>> model.init([["a", "b"], ["b"]]))", ">>> model.set_idf()",
                 ">>> model.idf", "{'a': 0.6931471805599454, 'b': 0.18232155679395468}"}};
    }
    if (method == "get_scores") {
        // "dog" is in two of the three documents, so its IDF is ln 4 - ln 2.5 = 0.470, which is
        // also the score shown: its weight there is 1. With allow=[2, 0] the row follows the
        // filter, document 2 first and then document 0, which lacks the word.
        return {"Get scores for queries",
                {"Score the documents for each query: the sum, over the query's tokens, of the token's weight in "
                 "the document (tf) times its IDF (idf); a token without a weight adds nothing."},
                {queries,
                 allow,
                 batch_progress,
                 {"as_numpy : bool, default False",
                  "Return NumPy arrays instead of lists (NumPy is the extra termsift[numpy])."}},
                {{"list of list of float, or numpy.ndarray, or list of numpy.ndarray",
                  "A row of doc_n scores per query, in document order; with allow, each query's allowed "
                  "documents' scores only, in the filter's order (document order for a mask). With as_numpy, a "
                  "float64 array of shape (queries, doc_n), or with allow one array per query."}},
                {type_error, allow_index_error, allow_value_error, results_memory_error, optional_import_error},
                after_model(R"(>>> model.get_scores([["dog"]]))", "[[0.0, 0.47000362924573547, 0.47000362924573547]]",
                            R"(>>> model.get_scores([["dog"]], allow=[2, 0]))", "[[0.47000362924573547, 0.0]]")};
    }
    if (method == "get_topk") {
        // The example shows a sum and a tie. Document 2 holds both words and scores 0.470 + 0.470
        // = 0.940; documents 0 and 1 hold one each and tie at 0.470, so the lower index, 0, takes
        // the second place.
        return {"Get top-k scores and indices",
                {"Find each query's n best documents, best first: what sorting get_scores would give, equal "
                 "scores in ascending document order and NaN after every number. Where it can, the search skips "
                 "the documents that cannot rank, with exactly the same result."},
                {queries,
                 top_n,
                 allow,
                 batch_progress,
                 {"as_numpy : bool, default False",
                  "Return two NumPy arrays of shape (queries, n), float64 scores and int64 indices, instead of "
                  "lists (NumPy is the extra termsift[numpy]); a row with fewer documents is padded with NaN and "
                  "-1."}},
                {{"scores : list of list of float, or numpy.ndarray", "Each query's best scores, best first."},
                 {"indices : list of list of int, or numpy.ndarray", "The documents those scores are of."}},
                {type_error, topk_index_error, allow_value_error, results_memory_error, optional_import_error},
                after_model(R"(>>> model.get_topk([["quick", "dog"]], n=2))",
                            "([[0.9400072584914709, 0.47000362924573547]], [[2, 0]])")};
    }
    if (method == "get_topk_docs") {
        // The IndexError is worded here and not taken from the shared entries, because docs
        // running short raises it too. In the example "lazy" is in document 1 alone, so docs[1]
        // comes back.
        return {"Get top-k documents",
                {"Find each query's n best documents, as get_topk does, and hand back the caller's own objects "
                 "for them: docs[i] for each index i."},
                {queries,
                 {"docs : iterable", "One object per document, in index order: texts, dicts, anything; read once."},
                 top_n,
                 allow,
                 batch_progress},
                {{"list of list", "Each query's best documents, best first."}},
                {type_error,
                 {"IndexError",
                  "If n exceeds doc_n, docs holds fewer objects than an index found needs, or allow "
                  "names a document that does not exist."},
                 allow_value_error,
                 results_memory_error,
                 progress_import_error},
                after_model(R"(>>> model.get_topk_docs([["lazy"]], ["a quick fox", "a lazy dog", "quick dogs"], n=1))",
                            "[['a lazy dog']]")};
    }
    if (method == "save_corpus" || method == "load_corpus") {
        // One round trip serves both methods: the list that load_corpus shows is the one that
        // save_corpus was given.
        const std::vector<std::string> example{
            R"(>>> model = termsift.BM25())", R"(>>> model.save_corpus("texts.pkl", ["a quick fox", "a lazy dog"]))",
            R"(>>> model.load_corpus("texts.pkl"))", "['a quick fox', 'a lazy dog']"};
        if (method == "save_corpus") {
            return {"Save a corpus",
                    {"Write the documents' texts to a file, to keep beside the model: a pickled dict {\"corpus\": "
                     "[...]}, written beside the file and moved into place once whole. The model is not read."},
                    {filepath, {"corpus : sequence of str", "One text per document (bytes are decoded as UTF-8)."}},
                    {},
                    {type_error, write_error},
                    example};
        }
        // Only load_corpus is left here, as the branch above has returned for save_corpus.
        return {"Load a corpus",
                {"Read back the texts that save_corpus wrote. The model is not changed."},
                {filepath},
                {{"list", "The texts, as they were saved."}},
                {open_error,
                 {"KeyError", "If the file holds no corpus (a model file, say)."},
                 {"pickle.UnpicklingError", "If the file is no pickle, or names any class or function."}},
                example};
    }
    if (method == "save_index") {
        // The example loads through termsift.load_index to show that the file alone is enough to
        // make the object. "lazy" is in one document of three, so the score is ln 4 - ln 1.5 =
        // 0.981, for document 1.
        return {"Save the whole index to an index file",
                {"Write everything the model holds (vocabulary, postings, each document's term counts, the "
                 "weights, every table and parameter) to one file of checksummed sections, for a model of any "
                 "size; load_index reads it back, and termsift.load_index makes a new object of the class from "
                 "it. The file is written beside the old one and moved into place once whole."},
                {filepath},
                {},
                {write_error,
                 {"ValueError",
                  "If the model was mapped from a file whose section it reads is "
                  "damaged."}},
                after_model(R"(>>> model.save_index("bm25.idx"))",
                            R"(>>> termsift.load_index("bm25.idx").get_topk([["lazy"]], n=1))",
                            "([[0.9808292530117262]], [[1]])")};
    }
    if (method == "load_index") {
        // The example loads into a second, empty BM25, since the method replaces the state of an
        // object that exists already and is of the file's class; doc_n then shows the three
        // documents of the saved model.
        return {"Load an index file saved from this class",
                {"Replace everything the model holds with what the file holds, checked before anything changes: "
                 "the model then answers, reads and re-weighs as the one that saved it."},
                {filepath, mmap},
                {},
                {open_error, index_file_errors},
                after_model(R"(>>> model.save_index("bm25.idx"))", ">>> same = termsift.BM25()",
                            R"(>>> same.load_index("bm25.idx"))", ">>> same.doc_n", "3")};
    }
    if (method == "set_tf") {
        return {"Set term frequency values",
                {does_nothing("set_tf(model, k, b)")},
                {unused},
                {},
                {type_error},
                {">>> termsift.Base().set_tf(1.5, 0.75)"}};
    }
    if (method == "set_model") {
        // does_nothing returns a std::string, so the further sentence can be added to it with a
        // plain +.
        return {"Set a model",
                {does_nothing("set_model(model, corpus, k, b)") +
                 " A Base object takes its index from init and its IDF from set_idf."},
                {corpus, unused},
                {},
                {type_error},
                {R"(>>> termsift.Base().set_model([["quick", "fox"]], 1.5, 0.75))"}};
    }
    if (method == "save_model" || method == "load_model") {
        // The two texts differ in a few words only, which this flag picks. The method's own name
        // is put into the description and the example, which becomes
        // termsift.Base().save_model("base.pkl") or the same with load_model.
        const bool save = method == "save_model";
        return {save ? "Save a model" : "Load a model",
                {std::string("Base has no model file, and on a Base object this ") +
                 (save ? "writes nothing (no file is made)." : "reads nothing (the file is not opened).") +
                 " Each model class has its own, in the place of this one; called on an object of a model class, "
                 "as termsift.Base." +
                 std::string(method) + "(model, filepath), it is that class's."},
                {filepath},
                {},
                {type_error},
                {">>> termsift.Base()." + std::string(method) + R"(("base.pkl"))"}};
    }
    // A name without a branch is a mistake in the program, not in a user's input: it throws as
    // soon as the text is asked for, so that a method cannot go without its docstring unnoticed.
    throw std::logic_error("no docstring for Base." + std::string(method));
}

}  // namespace

// Lays out the parts in a fixed order, each after a blank line. The sections see to their own
// emptiness; the examples are tested here, since their title is written here too.
std::string Docstring::text() const {
    std::string out = summary + "\n";
    for (const std::string& paragraph : description) {
        out += '\n';
        wrap(out, paragraph, "");
    }
    section(out, "Parameters", parameters);
    section(out, "Returns", returns);
    section(out, "Raises", raises);
    if (!examples.empty()) {
        out += "\nExamples\n--------\n";
        // Example lines go out as they are: wrapping would break a statement or a result in two,
        // and neither could then be pasted or compared.
        for (const std::string& line : examples) out += line + "\n";
    }
    // There is a newline to remove even when all the lists are empty, because the summary ends
    // with one and so does each part added after it.
    out.pop_back();  // pybind11 ends the docstring with its own newline
    return out;
}

namespace doc_parts {

// The lines that build a small model of the class, for examples to go on from. BM25F has its own
// because its set_model takes a list of fields, here titles and bodies, each with one entry per
// document; the other classes take the documents directly.
std::vector<std::string> example_model(std::string_view cls) {
    if (cls == "BM25F") {
        return {">>> model = termsift.BM25F()", R"(>>> titles = [["quick", "fox"], ["lazy", "dog"]])",
                R"(>>> bodies = [["the", "quick", "brown", "fox"], ["a", "lazy", "dog", "sleeps"]])",
                ">>> model.set_model([titles, bodies])"};
    }
    // In this corpus "quick" and "dog" are in two documents each, "fox" and "lazy" in one, so
    // examples can show both a tie and a single best document.
    return {">>> model = termsift." + std::string(cls) + "()",
            R"(>>> model.set_model([["quick", "fox"], ["lazy", "dog"], ["quick", "dog"]]))"};
}

}  // namespace doc_parts

// A class's own text wins; where model_method_doc returns nothing, the class is given Base's text
// for the method. A method known to neither ends in base_doc's exception.
std::string method_doc(const ClassDoc& cls, std::string_view method) {
    if (cls.name != "Base") {
        if (std::optional<Docstring> own = model_method_doc(cls, method)) return own->text();
    }
    return base_doc(method).text();
}

std::string load_index_function_doc() {
    // Apart from the text of the load_index method because this one has a result to describe,
    // whose static type is Base whatever class the file names, and because an unknown class name,
    // not a different class, is what it refuses.
    const Docstring doc{
        "Load an index file into a new object of the class it was saved from",
        {"The file names its class, which type checkers cannot know: they take the result for a Base. Narrow it "
         "with isinstance, or load into an object of the class, whose type is kept: model = termsift.BM25(); "
         "model.load_index(path)."},
        {filepath, mmap},
        {{"Base",
          "A new object of the file's class (a BM25 for a file that a BM25 saved), which answers, reads "
          "and re-weighs as the one that saved it."}},
        {open_error,
         {"ValueError",
          "If the file is not an index file, is damaged, truncated, crafted or of a newer format, or "
          "names a class that this library does not have."}},
        after_model(R"(>>> model.save_index("bm25.idx"))", R"(>>> type(termsift.load_index("bm25.idx")).__name__)",
                    "'BM25'")};
    return doc.text();
}

}  // namespace termsift::python

// The docstrings of the model classes' own methods (see method_docs.hpp).

#include <array>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "python/method_docs.hpp"

namespace termsift::python {

namespace {

using namespace doc_parts;

// A parameter as the docstrings describe it: its type, what it does, and a value the examples
// give it.
struct ParameterText {
    // Lookup key: text_of compares it with ParameterDoc::name for exact equality, so a spelling
    // that differs from the registered parameter name makes text_of throw.
    std::string_view name;
    // Printed after the colon of the entry's head, and also tested by parameter_entries: a type
    // other than exactly "float" or "int" is treated as a list with one value per field.
    std::string_view type;
    std::string_view text;
    // Python source, pasted as it stands into the example calls, so it has to be a valid literal
    // of the type above.
    std::string_view example;
};

// Found by name, so the order here does not matter. The count in the type must follow the rows: an
// extra row does not compile, while a missing one leaves an entry with an empty name.
constexpr std::array<ParameterText, 6> parameter_texts{{
    {"k", "float", "The saturation parameter.", "1.2"},
    {"b", "float", "The length normalisation, from 0 (lengths ignored) to 1 (full).", "0.5"},
    {"delta", "float", "", "0.5"},  // BM25L's and BM25+'s differ: delta_text
    {"eps", "float", "The tolerance that ends each term's search for its own k.", "0.01"},
    {"max_iter", "int", "The most steps of each term's search for its own k.", "50"},
    {"field_n", "int", "How many fields to weigh, the first ones (at most the fields held).", "2"},
}};
// Searched before parameter_texts, and for BM25F only: its b is a list where the other classes
// take one number. Parameters that BM25F has in the same form as the others need no row here.
constexpr std::array<ParameterText, 2> field_texts{{
    {"b", "sequence of float", "Each field's length normalisation, from 0 (lengths ignored) to 1 (full).",
     "[0.75, 0.5]"},
    {"w", "sequence of float", "Each field's weight.", "[2.0, 1.0]"},
}};

// Selects the wording and the example data for a model of several fields. It is an exact match on
// the class name, so another class with fields would get the single-field texts until it is added
// here.
bool fielded(const ClassDoc& cls) { return cls.name == "BM25F"; }

// Gives the text for one parameter of this class. For "b" the example is "[0.75, 0.5]" with BM25F
// and "0.5" with another class. The reference points into a constant array, so it stays valid
// after the call.
const ParameterText& text_of(const ClassDoc& cls, std::string_view name) {
    if (fielded(cls)) {
        for (const ParameterText& text : field_texts) {
            if (text.name == name) return text;
        }
    }
    // Reached by the single-field classes, and by BM25F for a name that field_texts does not hold,
    // such as field_n.
    for (const ParameterText& text : parameter_texts) {
        if (text.name == name) return text;
    }
    // A parameter without a text stops the building of the docstring instead of leaving a blank
    // entry in help().
    throw std::logic_error("no text for the parameter " + std::string(name));
}

// Replaces the empty text of delta's row. Only BM25L is told apart; another class with a delta
// gets the floor wording, so one where delta means something else needs its own case.
std::string delta_text(const ClassDoc& cls) {
    return cls.name == "BM25L" ? "The shift added to a term's length-normalised frequency c before it saturates."
                               : "The floor added to every weight, in every document (also one without the term).";
}

// The parameters' entries: with set_model's defaults (`defaults`), and what a set_model does
// with a field's list that is too short or too long.
std::vector<DocEntry> parameter_entries(const ClassDoc& cls, bool defaults) {
    std::vector<DocEntry> out;
    for (const ParameterDoc& parameter : cls.parameters) {
        const ParameterText& text = text_of(cls, parameter.name);
        // The head starts as name and type, "k : float". With a fallback of "1.5" and `defaults`
        // set, it becomes "k : float, default 1.5" below; without `defaults` it stays as it is.
        DocEntry entry{parameter.name + " : " + std::string(text.type), std::string(text.text)};
        if (parameter.name == "delta") entry.text = delta_text(cls);
        if (defaults && !parameter.fallback.empty()) entry.head += ", default " + parameter.fallback;
        // True for the rows typed "sequence of float". The sentence is tied to `defaults` because
        // set_model fits such a list to the fields, whereas set_tf raises ValueError for one that
        // is too short, as set_tf_doc says.
        if (defaults && text.type != "float" && text.type != "int") {
            // The filler is chosen by name: 0.75 for b and 1.0 for the other list parameter, w. A
            // further list parameter would be described as filled with 1.0 unless it gets its own
            // case.
            entry.text += std::string(" Fitted to the number of fields: cut, or filled with ") +
                          (parameter.name == "b" ? "0.75." : "1.0.");
        }
        out.push_back(std::move(entry));
    }
    return out;
}

// "1.2, 0.5": the parameters' example values, as set_tf takes them.
std::string example_values(const ClassDoc& cls) {
    // The values are passed by position, so they must come in the order of cls.parameters, which
    // has to be the order of the method's signature. A class without parameters gives an empty
    // string, and the example call then reads "model.set_tf()".
    std::string out;
    for (const ParameterDoc& parameter : cls.parameters) {
        out += (out.empty() ? "" : ", ") + std::string(text_of(cls, parameter.name).example);
    }
    return out;
}

// Puts the lines that build the example model in front of the method's own, so that each example
// can be typed in from the start. Printed results among `lines` have to agree with the model that
// example_model builds.
std::vector<std::string> with_model(const ClassDoc& cls, std::initializer_list<std::string> lines) {
    std::vector<std::string> out = example_model(cls.name);
    out.insert(out.end(), lines);
    return out;
}

constexpr DocText tf_mode{"tf_mode : {'presence', 'count'}, default 'presence'",
                          "What f is in the weights: a term's presence in a document (1.0 however often it occurs) or "
                          "the number of times it occurs there. Every later re-weighting keeps it."};
constexpr DocText build_progress{"show_progress : bool, default False",
                                 "Draw a tqdm bar of the documents indexed (tqdm is the extra termsift[progress])."};
// Shared by set_model and add_documents. The outer level is the field and the inner one the
// document, the reverse of a list of documents that each hold their fields.
constexpr DocText fielded_corpus{"corpus : iterable of corpora",
                                 "The documents field by field: one corpus per field, each an iterable of token "
                                 "sequences, one per document, every field of the same number of documents."};
// The end of a sentence, with its full stop: the callers put "If", "or if" or "or" in front of it
// and add nothing after it.
constexpr std::string_view held_problem =
    "doc_n disagrees with the lengths or term counts held (after writes through the properties).";
constexpr DocText statistics{"statistics : dict",
                             "The whole corpus' statistics: every shard's shard_statistics() added up key by key."};

// Assembles the docstring from the class's parameters, so a parameter added to ClassDoc appears in
// the entries, the prose and the example call without a change here. It does need a row in the
// tables above, or text_of throws.
Docstring set_model_doc(const ClassDoc& cls) {
    std::vector<DocEntry> parameters{fielded(cls) ? fielded_corpus : corpus};
    // Entries keep the order in which they are added: the corpus, the model's parameters,
    // show_progress, then tf_mode. The entries can be moved out because the vector is a temporary
    // that lives as long as the loop.
    for (DocEntry& entry : parameter_entries(cls, true)) parameters.push_back(std::move(entry));
    parameters.push_back(build_progress);
    parameters.push_back(tf_mode);
    // Left without a full stop, since BM25F adds a clause; the stop is added where the ValueError
    // entry is made.
    std::string refused = "If tf_mode is neither \"presence\" nor \"count\"";
    if (fielded(cls)) refused += ", or the fields hold different numbers of documents";
    std::string call = "model.set_model(";
    // In the three documents "lazy" occurs only in the one with index 1, which is the [[1]]
    // printed below. The same output is shown for BM25F, so `titles` and `bodies` must also rank
    // document 1 first for that word.
    call += fielded(cls) ? "[titles, bodies]" : R"([["quick", "fox"], ["lazy", "dog"], ["quick", "dog"]])";
    for (const ParameterDoc& parameter : cls.parameters) {
        // Passed by keyword here, unlike in set_tf's example, which passes the values by position.
        call += ", " + parameter.name + "=" + std::string(text_of(cls, parameter.name).example);
    }
    std::string what =
        "Build the model over the corpus: index it (as init does), then make the IDF (as set_idf "
        "does) and the weights";
    if (!cls.parameters.empty()) {
        std::string names;
        for (const ParameterDoc& parameter : cls.parameters) names += (names.empty() ? "" : ", ") + parameter.name;
        what += " with these parameters, which it stores (the properties " + names + ")";
    }
    what +=
        ". The model is built aside and installed at once: a build that fails or is interrupted (Ctrl-C) "
        "leaves it as it was.";
    std::vector<std::string> example = example_model(cls.name);
    // Replaces the last line of example_model, its set_model call, with one that spells out the
    // parameters. This relies on the call being the last line and on the vector not being empty.
    example.back() = ">>> " + call + ")";
    example.insert(example.end(), {R"(>>> model.get_topk([["lazy"]], n=1)[1])", "[[1]]"});
    // Docstring is filled by position: summary, description, parameters, returns, raises,
    // examples. The empty braces here are the returns, and leaving them out would shift the
    // sections after them.
    return {"Set a " + std::string(cls.title) + " model",
            {what},
            std::move(parameters),
            {},
            {type_error, {"ValueError", refused + "."}, progress_import_error},
            std::move(example)};
}

// Works with two parameter lists: `cls`, which for BM25F starts with field_n, describes the call,
// while `model` keeps the list of what a build stores.
Docstring set_tf_doc(const ClassDoc& model) {
    ClassDoc cls = model;
    // field_n is an argument of set_tf alone. It goes first because the example passes its values
    // by position, so BM25F's call starts with 2. The copy above keeps the caller's ClassDoc
    // unchanged.
    if (fielded(cls)) cls.parameters.insert(cls.parameters.begin(), {"field_n", ""});
    std::string what =
        fielded(cls)
            ? "Add each of the first field_n fields' contributions to the weights already in tf, then saturate "
              "every entry again: a second call adds to what the first left."
            : "Weigh every term of df again from the index held, with f as tf_mode says; other terms' weights stay.";
    if (cls.name == "BM25T") what += " Each term's own k (optk_set) is searched for again, from k.";
    // Reads `model`, not `cls`: otherwise field_n would be listed among the stored parameters.
    if (!model.parameters.empty()) {
        std::string names;
        for (const ParameterDoc& parameter : model.parameters) names += (names.empty() ? "" : ", ") + parameter.name;
        what += " The stored parameters (" + names +
                ") stay those of the last build, and adding or removing "
                "documents weighs with them.";
    }
    const std::string refused =
        fielded(cls) ? "If field_n exceeds the fields held, b or w holds fewer than field_n values, or a field's "
                       "tables or a weight list of tf cover fewer than doc_n documents."
                     : "If the tables the weights read (freq, and dl where lengths count) cover fewer than doc_n "
                       "documents (after writes through the properties).";
    std::vector<std::string> example = with_model(cls, {">>> model.set_tf(" + example_values(cls) + ")"});
    // Shows that set_tf leaves the stored parameters alone: the call passes 1.2 for k, yet model.k
    // still prints 1.5. It relies on each class with parameters having a k, and on the example
    // model being built with 1.5.
    if (!cls.parameters.empty()) example.insert(example.end(), {">>> model.k", "1.5"});
    return {"Set term frequency values",           {what},
            parameter_entries(cls, false),         {},
            {type_error, {"ValueError", refused}}, std::move(example)};
}

// The two formulas differ in more than the name of the table. In 3 documents, a term held by 2
// gets ln 3 - ln 3 = 0, and one held by all 3 gets ln 3 - ln 4, below zero. For BM25F with 2
// documents and a total_df of 1 it is ln 3 - ln 1.5, about 0.69.
Docstring set_idf_doc(const ClassDoc& cls) {
    const std::string formula = fielded(cls) ? "every term of total_df its IDF, ln(doc_n + 1) - ln(total_df + 0.5)"
                                             : "every term of df its IDF, ln(doc_n) - ln(1 + df)";
    return {"Calculate the IDF values",
            {"Give " + formula + "; other entries of idf stay, and so do the weights."},
            {},
            {},
            {},
            with_model(cls, {">>> model.set_idf()"})};
}

// Serves both directions, chosen by `save`, so that the two examples name the same file.
Docstring file_doc(const ClassDoc& cls, bool save) {
    const std::string name = "model.pkl";
    if (save) {
        return {"Save a " + std::string(cls.title) + " model",
                {"Write every field of the model to a model file: a plain pickled dict that pickle.load opens, "
                 "its weight table dense (8 bytes per term and document), for small corpora or a reader without "
                 "termsift. An index file (save_index) holds a model of any size. The file is written beside "
                 "the old one and moved into place once whole."},
                {filepath},
                {},
                {{"OSError",
                  "If the file cannot be written (a directory, a device, a FIFO or a socket is "
                  "refused); an earlier file is left intact."},
                 {"ValueError",
                  "If a load would refuse the model's tables (dl shorter than doc_n, say); nothing "
                  "is written."},
                 {"MemoryError", "If the dense tables would not fit in the memory available; nothing is written."}},
                with_model(cls, {">>> model.save_model(\"" + name + "\")"})};
    }
    // The example saves before it loads, so it does not depend on save_model's example having been
    // run. The doc_n it prints is the size of the example model: 2 documents for BM25F, 3 for the
    // others.
    return {"Load a " + std::string(cls.title) + " model",
            {"Replace the model's fields with those of a model file that save_model wrote, checked whole before "
             "anything changes; nothing is recomputed."},
            {filepath},
            {},
            {{"OSError", "If the file cannot be read (FileNotFoundError where there is none)."},
             {"ValueError",
              "If the file is not a termsift model file of this class (it names any class or "
              "function, holds no pickled dict, or is another class's file), or its tables are too "
              "short for its doc_n."},
             {"KeyError", "If a key the class reads is missing."},
             {"RuntimeError", "If a value is of the wrong type."},
             {"MemoryError", "If a table would not fit in the memory available."}},
            with_model(cls,
                       {">>> model.save_model(\"" + name + "\")", ">>> same = termsift." + std::string(cls.name) + "()",
                        ">>> same.load_model(\"" + name + "\")", ">>> same.doc_n", fielded(cls) ? "2" : "3"})};
}

Docstring add_documents_doc(const ClassDoc& cls) {
    // Both forms end in held_problem. BM25F's puts the corpus' own mismatches first and joins the
    // two with "or if".
    const std::string refused = (fielded(cls) ? "If the corpus has another number of fields than the model, or "
                                                "fields of different numbers of documents; or if "
                                              : "If ") +
                                std::string(held_problem);
    // One new document in either case. BM25F's has one more level of brackets, with a one-document
    // corpus for each of its two fields. So doc_n goes from 2 to 3 there, and from 3 to 4
    // otherwise.
    const std::string added =
        fielded(cls) ? R"([[["quick", "dog"]], [["a", "quick", "brown", "dog"]]])" : R"([["quick", "brown", "dog"]])";
    return {"Add documents to the model",
            {"Add the documents after those held, leaving the model exactly as set_model over all of them would, "
             "with the stored parameters (set_model's default for one never given) and tf_mode. Only the new "
             "documents are read."},
            {fielded(cls) ? fielded_corpus : corpus},
            {},
            {type_error, {"ValueError", refused}},
            with_model(cls, {">>> model.add_documents(" + added + ")", ">>> model.doc_n", fielded(cls) ? "3" : "4"})};
}

// The example removes document 0, so doc_n falls from 3 to 2 (from 2 to 1 for BM25F), and the
// document that had index 1 is then document 0.
Docstring remove_documents_doc(const ClassDoc& cls) {
    return {"Remove documents from the model; later documents move down",
            {"Remove the documents at these indices, leaving the model exactly as set_model over those that "
             "remain would (document i afterwards is the i-th that remains), with the stored parameters and "
             "tf_mode."},
            {{"indices : sequence of int", "The documents to remove, in any order."}},
            {},
            {type_error,
             {"IndexError", "If an index is out of range (negative indices do not count from the end)."},
             {"ValueError", "If an index is given twice, or " + std::string(held_problem)}},
            with_model(cls, {">>> model.remove_documents([0])", ">>> model.doc_n", fielded(cls) ? "1" : "2"})};
}

// The printed values follow from the corpus in set_model's example: three documents of two tokens
// make a length of 6, and "quick" is in documents 0 and 2, hence 2.0. The lists have one entry
// here because there is one field; BM25F's example prints two lengths.
Docstring shard_statistics_doc(const ClassDoc& cls) {
    return {"What this model's documents add to the statistics of a corpus they are a shard of",
            {"For a corpus spread over several models, its shards (as termsift.dask.ShardedIndex spreads it): "
             "the shards' statistics added up key by key (numbers and lists summed entry by entry, dicts term "
             "by term) are the whole corpus', which weigh_shard takes."},
            {},
            {{"dict",
              "{\"doc_n\": int, \"length\": list of int, \"df\": list of dict of str to float}: the "
              "number of documents, their summed lengths and each term's document frequency, one entry "
              "of length and df per field."}},
            {{"ValueError", "If the lengths or term counts held cover fewer than doc_n documents."}},
            fielded(cls) ? with_model(cls, {R"(>>> model.shard_statistics()["length"])", "[4, 8]"})
                         : with_model(cls, {">>> model.shard_statistics()",
                                            "{'doc_n': 3, 'length': [6], 'df': [{'quick': 2.0, 'fox': 1.0, "
                                            "'lazy': 1.0, 'dog': 2.0}]}"})};
}

Docstring weigh_shard_doc(const ClassDoc& cls) {
    std::vector<DocEntry> parameters{statistics};
    // The model is the only shard in the example, so its own statistics already are the whole
    // corpus' and need no adding up.
    std::vector<std::string> example = with_model(cls, {">>> whole = model.shard_statistics()  # of the one shard"});
    // BM25T's weigh_shard takes a second argument, because each term's own k depends on a sum over
    // all shards. With a single shard, one fold that starts from an empty dict gives the complete
    // sums.
    if (cls.name == "BM25T") {
        parameters.push_back({"sum_log_c : dict of str to float",
                              "Each term's sum of ln c over the whole corpus: what the last shard's "
                              "fold_sum_log_c returned."});
        example.emplace_back(">>> model.weigh_shard(whole, model.fold_sum_log_c(whole, {}))");
    } else {
        example.emplace_back(">>> model.weigh_shard(whole)");
    }
    return {"Weigh this model's documents as a shard of the corpus that the statistics describe",
            {"Weigh the documents held again with the whole corpus' statistics (its doc_n, average lengths and "
             "document frequencies) and the stored parameters, so that every score the shard gives a document is "
             "the score one model over the whole corpus gives it. Of df, idf and tf only the terms that may weigh "
             "in the shard's documents are kept."},
            std::move(parameters),
            {},
            {{"TypeError", "If statistics is not such a dict."},
             {"ValueError",
              "If the statistics lack an entry or describe another number of fields, or the "
              "lengths or term counts held cover fewer than doc_n documents."}},
            std::move(example)};
}

// The shards have to be folded in document order, each starting from the result of the one before,
// and weigh_shard waits for the last result. As a number for c: a term that occurs once in a
// document of average length has c = 1 / (b + 1 - b) = 1 and adds ln 1 = 0.
Docstring fold_sum_log_c_doc(const ClassDoc& cls) {
    return {"Carry each term's sum of ln c on over this shard's documents",
            {"A term's k depends on its sum of ln c over the whole corpus, in document order (c = f / ((dl / "
             "avgdl) * b + (1 - b)), with the whole corpus' avgdl and the stored b), so the shards carry the sums "
             "on one after the other: each continues what the shard before it returned, and the last one's result "
             "goes to every shard's weigh_shard."},
            {statistics,
             {"sums : dict of str to float",
              "Each term's sum over the documents of the shards before this one ({} for the first)."}},
            {{"dict of str to float", "The sums carried on over this shard's documents."}},
            {{"TypeError", "If statistics is not such a dict, or sums is not a dict of str to float."},
             {"ValueError", "If the statistics lack an entry or describe another number of fields."}},
            with_model(cls, {">>> sorted(model.fold_sum_log_c(model.shard_statistics(), {}))",
                             "['dog', 'fox', 'lazy', 'quick']"})};
}

// The entries are written out because word and sum_log_c are not model parameters; only the texts
// of eps and max_iter come from the table, so they read the same as in set_model. The example
// passes its five values by position, in the order of these entries.
Docstring optimal_k_doc(const ClassDoc& cls) {
    return {"Compute the optimal k",
            {"Run the damped Newton search for one term's own k (as a build runs it for every term): from k, it "
             "drives g(k) = k ln k / (k - 1) towards (sum_log_c + 1) / df, df the word's document frequency, and "
             "stops once the slope or the step falls below eps, or after max_iter steps. A word that df lacks is "
             "added to it with 0.0."},
            {{"word : str", "The term."},
             {"k : float", "Where the search starts."},
             {"sum_log_c : float",
              "The term's sum of ln c over the documents that hold it, c = f / ((dl / avgdl) "
              "* b + (1 - b))."},
             {"eps : float", std::string(text_of(cls, "eps").text)},
             {"max_iter : int", std::string(text_of(cls, "max_iter").text)}},
            {{"float", "The term's k."}},
            {type_error},
            with_model(cls, {R"(>>> model.compute_optimal_k("quick", 1.5, 0.0, 0.05, 100))", "0.5527368916545462"})};
}

// Used for BM25F only, see model_method_doc. In the example "lazy" finds document 1, so the record
// at position 1 of docs comes back: records are matched to documents by their position, not by a
// key such as "id".
Docstring records_doc(const ClassDoc& cls) {
    return {"Get top-k documents",
            {"Find each query's n best documents, as get_topk does, and hand back a copy of the caller's record "
             "of each: a new dict with the record's keys and values (the same objects)."},
            {queries,
             {"docs : iterable of dict", "One record per document, in index order; read once."},
             top_n,
             allow,
             batch_progress},
            {{"list of list of dict", "Each query's best documents' records, best first."}},
            {{"TypeError", "If an argument is of the wrong type, or docs holds something else than a dict."},
             {"IndexError",
              "If n exceeds doc_n, docs holds fewer records than an index found needs, or allow "
              "names a document that does not exist."},
             allow_value_error,
             results_memory_error,
             progress_import_error},
            with_model(cls, {R"(>>> model.get_topk_docs([["lazy"]], [{"id": 0}, {"id": 1}], n=1))", "[[{'id': 1}]]"})};
}

}  // namespace

// Picks the text by the method's name alone and does not check that the class has the method:
// asking for fold_sum_log_c gives a text for another class than BM25T too. The result owns its
// strings, so the views in `cls` need to last only for the call.
std::optional<Docstring> model_method_doc(const ClassDoc& cls, std::string_view method) {
    if (method == "set_model") return set_model_doc(cls);
    if (method == "set_tf") return set_tf_doc(cls);
    if (method == "set_idf") return set_idf_doc(cls);
    if (method == "save_model" || method == "load_model") return file_doc(cls, method == "save_model");
    if (method == "add_documents") return add_documents_doc(cls);
    if (method == "remove_documents") return remove_documents_doc(cls);
    if (method == "shard_statistics") return shard_statistics_doc(cls);
    if (method == "weigh_shard") return weigh_shard_doc(cls);
    if (method == "fold_sum_log_c") return fold_sum_log_c_doc(cls);
    if (method == "compute_optimal_k") return optimal_k_doc(cls);
    // The one name that also depends on the class. For a class other than BM25F it falls through
    // to nullopt, which marks the method as inherited from Base.
    if (method == "get_topk_docs" && fielded(cls)) return records_doc(cls);
    return std::nullopt;
}

}  // namespace termsift::python

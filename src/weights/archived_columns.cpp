/*
 * Moves a table of weight columns to and from an archive as one flat run of words and arrays. The
 * reading half repeats the writing half step by step: a read added, dropped or moved on one side
 * alone shifts what follows it. A column goes out as its kind, then the weights it may share with
 * others, then what is its own; a fielded column carries the column it stands on inside it. Writer
 * and reader number shared weights by first appearance, so one object must handle the whole table.
 * The reader checks sizes and formulas before it builds weights from them.
 */
#include "weights/archived_columns.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "index/archived_index.hpp"

namespace termsift {

namespace {

// Weights shared between columns go into the file once, where the first column that uses them
// stands; later ones name them by number.
template <class T>
class SharedOut {
public:
    // Writes the number of `shared`; true when it is new and its contents follow.
    bool announce(ArchiveWriter& out, const std::shared_ptr<const T>& shared) {
        // The size is taken before the insertion, so numbers run 0, 1, 2 in order of first
        // appearance. Columns over weights A, A, B write 0 and A's contents, then 0 alone, then 1
        // and B's contents.
        const auto [it, added] = numbers_.try_emplace(shared.get(), numbers_.size());
        out.word(it->second);
        return added;
    }

private:
    // Keyed by address, so two equal but separate objects are written twice. The table being
    // written keeps its weights alive, so an address cannot come to stand for another object
    // midway.
    std::unordered_map<const T*, std::uint64_t> numbers_;
};

template <class T>
class SharedIn {
public:
    template <class Read>
    std::shared_ptr<const T> take(ArchiveReader& in, Read&& read) {
        // The count read so far is itself within the bound and announces new weights. With two
        // read, 0 and 1 return those, 2 reads a third, and 3 is refused, so a number cannot skip
        // ahead.
        const std::uint64_t number = in.word_up_to(read_.size(), "a shared weight's number");
        if (number < read_.size()) return read_[number];
        // Nothing is stored until read() returns, so weights whose reading throws take no number.
        // read() must not come back to this same object, since a nested take would claim the
        // number first; fielded columns therefore read their base after this call.
        read_.push_back(read());
        return read_.back();
    }

private:
    std::vector<std::shared_ptr<const T>> read_;
};

// The position counted from 1, which leaves 0 free to mean no formula: the third known formula is
// written as 3. A formula missing from the list stops the writing, since no number could bring it
// back.
template <class Formula>
std::uint64_t formula_number(const std::vector<Formula>& known, Formula formula) {
    const auto it = std::find(known.begin(), known.end(), formula);
    if (it == known.end()) throw std::invalid_argument("a weight column holds a formula that files do not name");
    return static_cast<std::uint64_t>(it - known.begin()) + 1;
}

template <class Formula>
Formula read_formula(ArchiveReader& in, const std::vector<Formula>& known) {
    // The bound lets 0 through, and `number - 1` would then wrap to a huge index, so 0 has a check
    // of its own.
    const std::uint64_t number = in.word_up_to(known.size(), "a formula's number");
    if (number == 0) refuse_content("a formula's number is 0");
    return known[number - 1];
}

// 0 for weights that no formula made.
std::uint64_t frequency_formula_number(const std::vector<std::string_view>& known, std::string_view name) {
    return name.empty() ? 0 : formula_number(known, name);
}

// Files name the formula of presence and counted weights from version 3 on.
constexpr std::uint32_t frequency_formulas_named = 3;

[[noreturn]] void refuse_formula(std::string_view made_by, const ClassFormulas& own) {
    refuse_content("its weights were made by " + std::string(made_by) + ", not by one of " + std::string(own.name) +
                   "'s: the file holds another class's index");
}

// A formula read as read_formula does, refused unless the class makes it.
template <class Formula>
Formula own_formula(ArchiveReader& in, const std::vector<Formula>& known, const std::vector<Formula>& own,
                    const ClassFormulas& owner) {
    // The number counts through the known formulas, not through the class's own. With `known` {A,
    // B, C} and `own` {C}, a 3 gives C, while a 1 gives A and is refused.
    const Formula formula = read_formula(in, known);
    if (std::find(own.begin(), own.end(), formula) == own.end()) refuse_formula("another class's formula", owner);
    return formula;
}

std::vector<double> read_reals(ArchiveReader& in, std::size_t count, std::string_view what) {
    const auto values = in.array<double>(Area::weights);
    if (values.size() != count) refuse_content(std::string(what) + " do not cover their entries");
    return copied(values);
}

// The index of a column's kind in WeightColumn::Kind.
enum class Tag : std::uint64_t { none, presence, parameter, fielded, explicit_weights, stored };
// Compares the types at compile time: if two kinds swap places in the variant the build stops,
// where otherwise the numbers in existing files would point to the wrong kind.
template <Tag tag, class T>
constexpr bool tags = std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(tag), WeightColumn::Kind>, T>;
static_assert(tags<Tag::presence, PresenceColumn> && tags<Tag::parameter, ParameterColumn> &&
                  tags<Tag::fielded, FieldColumn> && tags<Tag::explicit_weights, ExplicitColumn> &&
                  tags<Tag::stored, StoredColumn> && std::variant_size_v<WeightColumn::Kind> == 6,
              "a file names each kind by its place in the variant, which must not move");

class ColumnsOut {
public:
    ColumnsOut(ArchiveWriter& out, const KnownFormulas& formulas) : out_(out), formulas_(formulas) {}

    void column(const WeightColumn& column) {
        out_.word(column.kind().index());
        std::visit([&](const auto& kind) { write(kind); }, column.kind());
    }

private:
    void write(const std::monostate&) {}
    void write(const PresenceColumn& c) {
        if (presence_.announce(out_, c.weights)) {
            out_.array(Area::weights, c.weights->present_all());
            out_.array(Area::weights, c.weights->absent_all());
            write_postings(out_, c.weights->all_postings());
            out_.word(frequency_formula_number(formulas_.frequency, c.weights->formula()));
        }
        // The row stands outside the condition: columns that share weights are told apart by it,
        // so it is written even when the contents are not.
        out_.word(c.row);
    }
    void write(const ParameterColumn& c) {
        if (parameter_.announce(out_, c.weights)) {
            out_.array(Area::weights, c.weights->norms());
            out_.array(Area::weights, c.weights->parameters());
            write_postings(out_, c.weights->all_postings());
            out_.word(formula_number(formulas_.parameter, c.weights->formula()));
            // Beside the weights (checked at once): the weights are computed from them at once.
            out_.array(Area::weights, c.weights->counts());
        }
        out_.word(c.row);
    }
    void write(const FieldColumn& c) {
        if (fielded_.announce(out_, c.weights)) {
            const FieldWeights& w = *c.weights;
            out_.word(w.doc_count());
            write_list(out_, std::span(w.norms()),
                       [&](const std::vector<double>& norms) { out_.array(Area::weights, std::span(norms)); });
            out_.array(Area::weights, std::span<const double>(w.field_weights()));
            out_.real(w.saturation_k());
            out_.word(formula_number(formulas_.contribution, w.contribution_formula()));
            out_.word(formula_number(formulas_.saturation, w.saturation_formula()));
        }
        // A term's part is its column's own, never shared: read back, it is checked against the
        // computation it stands in.
        const FieldTerm& t = *c.term;
        // The term's length, depth and `others` are not written: the reader works them out again
        // from the fields, the shared weights and the base.
        out_.array(Area::tables, std::span<const std::uint32_t>(t.fields));
        out_.word(t.base ? 1 : 0);
        // The base is a full column with its own kind and may announce shared weights itself.
        // Those are numbered after this column's, which were announced above, and the reader
        // recurses at the same point.
        if (t.base) column(*t.base);
        out_.array(Area::postings, std::span<const std::uint32_t>(t.docs));
        out_.array(Area::weights, std::span<const double>(t.weights));
        out_.word(t.counted ? 1 : 0);
    }
    void write(const ExplicitColumn& c) {
        if (explicit_.announce(out_, c.weights)) {
            out_.word(c.weights->length);
            out_.real(c.weights->fill);
            out_.array(Area::postings, std::span<const std::uint32_t>(c.weights->docs));
            out_.array(Area::weights, std::span<const double>(c.weights->values));
        }
    }
    void write(const StoredColumn& c) {
        if (stored_.announce(out_, c.weights)) {
            out_.array(Area::weights, c.weights->others());
            write_postings(out_, c.weights->all_postings());
            out_.array(Area::weights, c.weights->values());
            out_.word(frequency_formula_number(formulas_.frequency, c.weights->formula()));
        }
        out_.word(c.row);
    }

    ArchiveWriter& out_;
    const KnownFormulas& formulas_;
    // One numbering per kind: presence weights 0 and stored weights 0 are different objects, told
    // apart by the kind written before them.
    SharedOut<PresenceWeights> presence_;
    SharedOut<ParameterWeights> parameter_;
    SharedOut<FieldWeights> fielded_;
    SharedOut<ExplicitWeights> explicit_;
    SharedOut<StoredWeights> stored_;
};

class ColumnsIn {
public:
    ColumnsIn(ArchiveReader& in, const KnownFormulas& formulas, const ClassFormulas& own,
              const Interruption& interruption)
        : in_(in), formulas_(formulas), own_(own), interruption_(interruption) {}

    // `depth`: how many fielded columns stand on this one.
    WeightColumn column(std::size_t depth = 0) {
        switch (static_cast<Tag>(in_.word_up_to(static_cast<std::uint64_t>(Tag::stored), "a column's kind"))) {
            case Tag::none:
                return {};
            case Tag::presence:
                return presence();
            case Tag::parameter:
                return parameter();
            case Tag::fielded:
                return fielded(depth);
            case Tag::explicit_weights:
                return WeightColumn(ExplicitColumn{explicit_.take(in_, [&] { return explicit_weights(); })});
            case Tag::stored:
                return stored();
        }
        refuse_content("a column of no known kind");
    }

private:
    // The formula of presence or counted weights, none (empty) for weights read from dense values
    // or a file that names none.
    std::string_view frequency_formula() {
        // Older files have no word here; reading one would take the row that follows for a
        // formula's number.
        if (in_.version() < frequency_formulas_named) return {};
        const std::uint64_t number = in_.word_up_to(formulas_.frequency.size(), "a formula's number");
        if (number == 0) return {};
        const std::string_view name = formulas_.frequency[number - 1];
        const auto& own = own_.formulas.frequency;
        if (std::find(own.begin(), own.end(), name) == own.end())
            refuse_formula(std::string(name) + "'s formula", own_);
        return name;
    }

    std::size_t row(std::size_t rows) {
        // With no rows, `rows - 1` would wrap to the largest value and let any number pass. With 4
        // rows, 0 to 3 are accepted.
        if (rows == 0) refuse_content("a column names a row of weights that have none");
        return in_.word_up_to(rows - 1, "a column's row");
    }

    WeightColumn presence() {
        auto weights = presence_.take(in_, [&] {
            // The parts are read in statements of their own: C++ leaves the order in which
            // function arguments are evaluated unspecified, so reads placed inside the call below
            // could come in the wrong order.
            Array<double> present = in_.view<double>(Area::weights);
            Array<double> absent = in_.view<double>(Area::weights);
            if (absent.size() != present.size()) refuse_content("the absent weights do not cover their entries");
            Postings postings = read_postings(in_, present.size(), interruption_);
            const std::string_view formula = frequency_formula();
            return std::make_shared<const PresenceWeights>(std::move(present), std::move(absent), std::move(postings),
                                                           formula);
        });
        return WeightColumn(PresenceColumn{weights, row(weights->all_postings().rows())});
    }

    WeightColumn parameter() {
        auto weights = parameter_.take(in_, [&] {
            std::vector<double> norms = copied(in_.array<double>(Area::weights));
            std::vector<double> parameters = copied(in_.array<double>(Area::weights));
            // The weights are computed from the postings at once.
            Postings postings = read_postings(in_, norms.size(), interruption_, Checking::now);
            if (parameters.size() != postings.rows()) refuse_content("the parameters do not cover their rows");
            const ParameterFormula formula = own_formula(in_, formulas_.parameter, own_.formulas.parameter, own_);
            // Files of version 1 predate counted term frequency: none of their postings counts.
            std::vector<std::uint32_t> counts;
            if (in_.version() >= 2) counts = copied(in_.array<std::uint32_t>(Area::weights));
            // An empty array passes and means weights without counts; otherwise there must be one
            // count for each posting.
            if (!counts.empty() && counts.size() != postings.docs.size()) {
                refuse_content("the counts do not cover their postings");
            }
            return std::make_shared<const ParameterWeights>(std::move(norms), std::move(parameters),
                                                            std::move(postings), formula, std::move(counts));
        });
        return WeightColumn(ParameterColumn{weights, row(weights->all_postings().rows())});
    }

    WeightColumn fielded(std::size_t depth) {
        // Bounds the recursion from column through field_term back to column. Depths 0 to
        // max_stack_depth - 1 pass, so at most max_stack_depth fielded columns nest, and a deeper
        // file is refused before the call stack grows with it.
        if (depth >= max_stack_depth) refuse_content("fielded columns stack deeper than any computation makes them");
        auto weights = fielded_.take(in_, [&] { return field_weights(); });
        auto term = field_term(*weights, depth);
        return WeightColumn(FieldColumn{std::move(weights), std::move(term)});
    }

    std::shared_ptr<const FieldWeights> field_weights() {
        const std::size_t doc_n = in_.word_up_to(UINT32_MAX, "a fielded computation's document count");
        std::vector<std::vector<double>> norms =
            read_list(in_, [&] { return read_reals(in_, doc_n, "a field's length norms"); });
        std::vector<double> field_weights = read_reals(in_, norms.size(), "the field weights");
        const double k = in_.real();
        const auto contribution = own_formula(in_, formulas_.contribution, own_.formulas.contribution, own_);
        const auto saturation = own_formula(in_, formulas_.saturation, own_.formulas.saturation, own_);
        return std::make_shared<const FieldWeights>(doc_n, std::move(norms), std::move(field_weights), k, contribution,
                                                    saturation);
    }

    std::shared_ptr<const FieldTerm> field_term(const FieldWeights& weights, std::size_t depth) {
        auto t = std::make_shared<FieldTerm>();
        const auto fields = in_.array<std::uint32_t>(Area::tables);
        require_documents(fields, weights.norms().size(), "a fielded column's fields");
        t->fields = copied(fields);
        if (in_.word_up_to(1, "a fielded column's base flag") == 1) {
            t->base = std::make_shared<const WeightColumn>(column(depth + 1));
        }
        // The computation covers doc_count() documents, but a longer base keeps its tail: 100
        // documents over a base of 120 give a length of 120, against which the documents are
        // checked next. The base must therefore be read before them.
        t->length = t->base ? std::max(weights.doc_count(), t->base->length()) : weights.doc_count();
        t->depth = t->base ? t->base->stack_depth() + 1 : 1;
        t->docs = copied(in_.array<std::uint32_t>(Area::postings));
        require_documents(t->docs, t->length, "a fielded column");
        t->weights = read_reals(in_, t->docs.size(), "a fielded column's weights");
        // Files of version 1 predate counted term frequency.
        t->counted = in_.version() >= 2 && in_.word_up_to(1, "a fielded column's counted flag") == 1;
        // Computed rather than read, so it cannot disagree with the weights and the base that the
        // file gave.
        t->others = field_others(weights, t->fields, t->base.get());
        return t;
    }

    std::shared_ptr<const ExplicitWeights> explicit_weights() {
        auto w = std::make_shared<ExplicitWeights>();
        w->length = in_.word_up_to(UINT32_MAX, "a column's length");
        w->fill = in_.real();
        w->docs = copied(in_.array<std::uint32_t>(Area::postings));
        require_documents(w->docs, w->length, "a column of written weights");
        w->values = read_reals(in_, w->docs.size(), "written weights");
        return w;
    }

    WeightColumn stored() {
        auto weights = stored_.take(in_, [&] {
            std::vector<double> others = copied(in_.array<double>(Area::weights));
            Postings postings = read_postings(in_, others.size(), interruption_);
            // The size of `others` served as the document count above, as that of `present` does
            // for presence weights; the values need one entry per posting, not per document.
            std::vector<double> values = read_reals(in_, postings.docs.size(), "stored weights");
            const std::string_view formula = frequency_formula();
            return std::make_shared<const StoredWeights>(std::move(others), std::move(postings), std::move(values),
                                                         formula);
        });
        return WeightColumn(StoredColumn{weights, row(weights->all_postings().rows())});
    }

    ArchiveReader& in_;
    const KnownFormulas& formulas_;
    const ClassFormulas& own_;
    const Interruption& interruption_;
    SharedIn<PresenceWeights> presence_;
    SharedIn<ParameterWeights> parameter_;
    SharedIn<FieldWeights> fielded_;
    SharedIn<ExplicitWeights> explicit_;
    SharedIn<StoredWeights> stored_;
};

}  // namespace

void write_columns(ArchiveWriter& out, const TermMap<WeightColumn>& tf, const KnownFormulas& formulas) {
    // Keys go out first, then the columns in the table's own order: a column carries no key, and
    // the reader pairs the two by position.
    write_keys(out, tf.keys());
    ColumnsOut columns(out, formulas);
    for (const WeightColumn& column : tf.values()) columns.column(column);
}

TermMap<WeightColumn> read_columns(ArchiveReader& in, std::size_t terms, const KnownFormulas& formulas,
                                   const ClassFormulas& own, const Interruption& interruption) {
    const std::vector<TermId> keys = read_keys(in, terms);
    // One reader for the whole table, because the number of shared weights may refer back to a
    // column of an earlier key.
    ColumnsIn columns(in, formulas, own, interruption);
    TermMap<WeightColumn> tf;
    tf.reserve(keys.size());
    for (std::size_t p = 0; p < keys.size(); ++p) {
        interruption.check_every(p, poll_period);
        tf.get_or_insert(keys[p], columns.column());
    }
    return tf;
}

}  // namespace termsift

#pragma once
// Compact storage of the weight table. A term's column of per-document weights is one of a
// closed set of kinds, each kept in proportion to the term's postings, never as a dense vector:
//
//   PresenceColumn   the weight depends only on whether the term occurs in the document
//   ParameterColumn  the weight depends on the term's own parameter and the document
//   FieldColumn      the weight combines the term's presence in several fields of a document
//   ExplicitColumn   arbitrary weights written by a caller
//   StoredColumn     arbitrary weights read back from a file
//
// Every kind answers the questions of ColumnKind, which is all that scoring and expansion ask.
// A new kind is a header of its own in kinds/ with a struct that satisfies ColumnKind, and an
// entry in WeightColumn::Kind.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#include "weights/block_tops.hpp"
#include "weights/column_kind.hpp"
#include "weights/kinds/explicit.hpp"
#include "weights/kinds/fielded.hpp"
#include "weights/kinds/parameter.hpp"
#include "weights/kinds/presence.hpp"
#include "weights/kinds/stored.hpp"
#include "weights/lazy.hpp"
#include "weights/rank_order.hpp"
#include "weights/ranked_view.hpp"

namespace termsift {

// One term's weights in every document. Cheap to copy: the storage behind it is shared and
// never changes once built.
class WeightColumn {
public:
    using Kind =
        std::variant<std::monostate, PresenceColumn, ParameterColumn, FieldColumn, ExplicitColumn, StoredColumn>;

    WeightColumn() = default;
    WeightColumn(Kind kind) : kind_(std::move(kind)) {}

    const Kind& kind() const { return kind_; }
    std::size_t length() const;
    // Writes the column's weights into `out`, which holds length() entries.
    void expand(std::span<double> out) const;
    // score[i] += weight[i] * idf for every document i below score.size() <= length(), touching
    // only the documents where the product can change the sum.
    void add_scaled(std::span<double> score, double idf) const;
    // The weight of one document: what add_scaled multiplies by the IDF there.
    double weight(std::size_t doc) const;

    // The questions every kind answers (ColumnKind), for a column built on top of this one.
    std::span<const std::uint32_t> listed() const;
    double listed_weight(std::size_t j, std::size_t doc) const;
    double other_weight(std::size_t doc) const;
    bool others_dense() const;
    std::span<const std::uint32_t> others_nonzero() const;
    // How many fielded computations are stacked in this column (0 for any other kind).
    std::size_t stack_depth() const;

    // The smallest and largest listed weight; `finite` is false when one of them is not.
    struct ListedRange {
        double min = 0.0;
        double max = 0.0;
        bool finite = true;
    };
    // Computed on first use and kept.
    const ListedRange& listed_range() const;
    // For a column that lists at least 1/32 of its documents (its postings then take as much
    // room as the bits), one bit per document: set where the document is listed; else null.
    // Built on first use.
    const std::vector<std::uint64_t>* listed_bits() const;
    // The largest listed weight per block of documents. Built on first use.
    const BlockTops& block_tops() const;
    // Whether the column's listed weights over exactly doc_n documents may fall along a rank
    // order, and whose (see ranked_view.hpp); none for kinds that never do. Builds nothing.
    std::optional<RankedKind> ranked_kind(std::size_t doc_n) const;
    // The column along that order, asked once ranked_kind() has answered; none when its listed
    // weights do not fall along it after all.
    std::optional<RankedView> ranked_view() const;
    // Where a listed document's weight is read by its index, when it depends on the document
    // alone; else null.
    const double* weights_by_document() const;
    // Where the listed weights are read by their position in listed(), when kept so; else null.
    const double* weights_by_posting() const;

private:
    Kind kind_;
    Lazy<ListedRange> range_;
    Lazy<std::vector<std::uint64_t>> bits_;
    Lazy<BlockTops> tops_;
};

template <class Kind>
struct EveryColumnKind;
template <class... Kinds>
struct EveryColumnKind<std::variant<std::monostate, Kinds...>> : std::bool_constant<(ColumnKind<Kinds> && ...)> {};
static_assert(EveryColumnKind<WeightColumn::Kind>::value, "every column kind answers what ColumnKind asks");

}  // namespace termsift

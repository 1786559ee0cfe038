#pragma once
// What a search that goes through the documents by rank asks of a column: whether its listed
// weights fall along one rank order of the documents, so that every weight from a rank on is
// bounded by the weight at that rank; which computation that order belongs to; and how a rank
// gives the column's weight there.

#include <cstddef>
#include <cstdint>

#include "weights/rank_order.hpp"

namespace termsift {

struct FieldRanking;
struct FieldRankedRow;

// A term's weight from its presence f (0.0 or 1.0), its own parameter and the document's
// normalisation.
using ParameterFormula = double (*)(double f, double parameter, double norm);

// How a rank that a column lists gives the column's weight there.
enum class RankedWeight {
    key,        // the rank's key is the weight
    parameter,  // formula(1.0, the column's parameter, the rank's key)
    fielded,    // the ranking's weight at the rank for the subset of fields that holds the term
};

// Decided without building anything: columns can share a search by rank only when they come
// from one computation, which gives every column the same order and the same absent weight.
struct RankedKind {
    RankedWeight weight = RankedWeight::key;
    const void* computation = nullptr;
    double absent = 0.0;  // every unlisted document's weight; +0.0 where each is +-0.0
};

// The column along its computation's order; the order and what the column needs of it are built
// on first use.
struct RankedView {
    const RankOrder* order = nullptr;     // the documents by rank, and each rank's key
    RankCursor ranks;                     // the listed documents as ascending ranks (not fielded)
    const std::uint64_t* bits = nullptr;  // where kept, the listed ranks as a bitmap (not fielded)
    ParameterFormula formula = nullptr;
    double parameter = 0.0;
    const FieldRanking* fields = nullptr;  // fielded: the weights of every subset at every rank
    const FieldRankedRow* row = nullptr;   // fielded: the listed ranks and the subset at each
};

}  // namespace termsift

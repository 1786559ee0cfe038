#pragma once
// Weight tables in an index file: every column with its kind, the weights that columns share
// written once, and the formulas they were made with named by number. Reading rebuilds each
// kind through its constructor and checks what a crafted file could get wrong first.

#include <cstddef>
#include <vector>

#include "index/archive.hpp"
#include "index/interruption.hpp"
#include "index/term_map.hpp"
#include "weights/weight_column.hpp"

namespace termsift {

// The formulas that columns may hold, each named in a file by its position + 1; positions never
// change once a file has used them.
struct KnownFormulas {
    std::vector<ParameterFormula> parameter;
    std::vector<FieldWeights::Contribution> contribution;
    std::vector<FieldWeights::Saturation> saturation;
};

// Throws std::invalid_argument for a column made with a formula `formulas` does not name.
void write_columns(ArchiveWriter& out, const TermMap<WeightColumn>& tf, const KnownFormulas& formulas);
TermMap<WeightColumn> read_columns(ArchiveReader& in, std::size_t terms, const KnownFormulas& formulas,
                                   const Interruption& interruption);

}  // namespace termsift

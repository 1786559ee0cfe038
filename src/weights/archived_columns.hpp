#pragma once
// Weight tables in an index file: every column with its kind, the weights that columns share
// written once, and the formulas they were made with named by number. Reading rebuilds each
// kind through its constructor and checks what a crafted file could get wrong first, and that
// every formula named is one the reading class makes.

#include <cstddef>
#include <string_view>
#include <vector>

#include "index/archive.hpp"
#include "index/interruption.hpp"
#include "index/term_map.hpp"
#include "weights/weight_column.hpp"

namespace termsift {

// The formulas that columns may hold, each named in a file by its position + 1; positions never
// change once a file has used them.
struct KnownFormulas {
    std::vector<ParameterFormula> parameter{};
    std::vector<FieldWeights::Contribution> contribution{};
    std::vector<FieldWeights::Saturation> saturation{};
    // Formulas of a term's frequency, a document's length and the average length (presence and
    // counted weights), by name; a file names weights that no formula made (read from dense
    // values) by 0.
    std::vector<std::string_view> frequency{};
};

// What a class's weights may be made with (a part of the known formulas), and its name.
struct ClassFormulas {
    std::string_view name;
    KnownFormulas formulas;
};

// Throws std::invalid_argument for a column made with a formula `formulas` does not name.
void write_columns(ArchiveWriter& out, const TermMap<WeightColumn>& tf, const KnownFormulas& formulas);
// Refuses (BadFile) a column made with a formula other than `own`'s: a file saved from another
// class and relabelled as this one. Files of version 2 and earlier name no frequency formula: their
// presence and counted weights cannot be checked.
TermMap<WeightColumn> read_columns(ArchiveReader& in, std::size_t terms, const KnownFormulas& formulas,
                                   const ClassFormulas& own, const Interruption& interruption);

}  // namespace termsift

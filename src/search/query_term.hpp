#pragma once
// One weighted token of a query: the column that gives its weight in each document, and its IDF.

#include "weights/weight_column.hpp"

namespace termsift {

struct QueryTerm {
    const WeightColumn* column;
    double idf;
};

}  // namespace termsift

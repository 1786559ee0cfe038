#pragma once
// Compact weight columns rebuilt from dense per-document weights, as a file holds them, without
// ever holding more than one dense column at a time.

#include <cstddef>
#include <span>
#include <vector>

#include "index/interruption.hpp"
#include "weights/weight_column.hpp"

namespace termsift {

// A table of dense columns that can be read one column at a time, as often as needed.
class DenseColumns {
public:
    virtual ~DenseColumns() = default;
    virtual std::size_t size() const = 0;
    virtual std::size_t length(std::size_t column) const = 0;
    // Writes the column's weights into `out`, which holds length(column) entries.
    virtual void read(std::size_t column, std::span<double> out) const = 0;
};

// Columns holding exactly the weights of `dense` (bit for bit, in its order), each read twice.
// The columns of doc_n weights share, per document, the weight most of them hold there (the
// background: an absent term's weight) and, of the other weights there, the one most of them
// hold (the foreground: a present term's weight). A column holding only these two is a
// PresenceColumn, kept as the documents where it holds the foreground; any other is a
// StoredColumn, kept as the documents where it differs from the background with their weights.
// Columns of another length are ExplicitColumns.
std::vector<WeightColumn> stored_columns(const DenseColumns& dense, std::size_t doc_n,
                                         const Interruption& interruption);

}  // namespace termsift

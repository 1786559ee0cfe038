#pragma once
// A caller's filter of the documents a query may score and return: document numbers in the
// caller's order, or a mask of one flag per document. Checked against the document count once
// the model is locked, before any work.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace termsift {

struct DocumentFilter {
    enum class Form { indices, mask };
    Form form = Form::indices;
    std::vector<std::int64_t> indices;  // as given: any sign, repeats included
    std::vector<std::uint8_t> mask;     // 0 or 1

    // The allowed documents: for an index list in the order given (`ascending` sorts them), for
    // a mask in document order. Throws std::out_of_range for an index outside [0, doc_n) and
    // std::invalid_argument for a repeated index or a mask of other than doc_n flags.
    std::vector<std::uint32_t> allowed(std::size_t doc_n, bool ascending) const;
};

}  // namespace termsift

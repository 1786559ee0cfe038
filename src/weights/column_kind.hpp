#pragma once
// What every kind of weight column answers: all that scoring and expansion ask of a column (the
// kernels are written once, over this concept, in weight_column.cpp).

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

namespace termsift {

// length()               the number of documents covered
// listed()               ascending documents whose weights the kind keeps one by one
// listed_weight(j, doc)  the weight of listed()[j], which is doc
// other_weight(doc)      the weight of any document not listed
// others_dense()         whether so many unlisted documents may weigh other than +-0.0 that
//                        scoring is cheapest as one pass over every document
// others_nonzero()       otherwise, the ascending unlisted documents that may weigh other than
//                        +-0.0 (NaN included)
// Besides, a kind whose listed weights can fall along a rank order of the documents answers
// ranked_kind(doc_n) and ranked_view() (ranked_view.hpp), one whose listed weight depends on
// the document alone answers weights_by_document(), and one that keeps its listed weights aligned
// with listed() answers weights_by_posting(); WeightColumn answers none for the others.
template <class Kind>
concept ColumnKind = std::copyable<Kind> && requires(const Kind& column, std::size_t j, std::size_t doc) {
    { column.length() } -> std::same_as<std::size_t>;
    { column.listed() } -> std::same_as<std::span<const std::uint32_t>>;
    { column.listed_weight(j, doc) } -> std::same_as<double>;
    { column.other_weight(doc) } -> std::same_as<double>;
    { column.others_dense() } -> std::same_as<bool>;
    { column.others_nonzero() } -> std::same_as<std::span<const std::uint32_t>>;
};

}  // namespace termsift

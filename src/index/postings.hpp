#pragma once
// Posting lists of a set of terms, one flat array: for each row (one per term) the ascending
// documents that contain it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "index/array.hpp"

namespace termsift {

struct Postings {
    Array<std::size_t> offsets{std::vector<std::size_t>{0}};
    Array<std::uint32_t> docs;

    std::size_t rows() const { return offsets.size() - 1; }
    std::span<const std::uint32_t> row(std::size_t r) const {
        return {docs.data() + offsets[r], docs.data() + offsets[r + 1]};
    }
};

}  // namespace termsift

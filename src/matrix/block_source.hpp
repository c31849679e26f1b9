// Blocks of a symmetric matrix at given row and column indices, whatever holds the matrix: the
// backend writes a matrix it never holds whole (the A file) from them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace relmat {

class BlockSource {
 public:
  virtual ~BlockSource() = default;
  // out(r, c) = M(rows[r], cols[c]) for r < nr, c < nc; out is column-major with leading
  // dimension ld >= nr. Indices are 0-based.
  virtual void block(const std::int32_t* rows, std::int64_t nr, const std::int32_t* cols,
                     std::int64_t nc, double* out, std::size_t ld) const = 0;
};

}  // namespace relmat

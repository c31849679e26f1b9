// Blocks of the pedigree relationship matrix A at record positions, whatever holds A: the
// triangle of the tabular method (one process) or the sparse pedigree (pedigree/sparse_a.hpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace relmat::pedigree {

class ASource {
 public:
  virtual ~ASource() = default;
  // out(r, c) = A(rows[r], cols[c]) for r < nr, c < nc; out is column-major with leading
  // dimension ld >= nr. Rows and columns are 0-based record positions.
  virtual void block(const std::int32_t* rows, std::int64_t nr, const std::int32_t* cols,
                     std::int64_t nc, double* out, std::size_t ld) const = 0;
};

}  // namespace relmat::pedigree

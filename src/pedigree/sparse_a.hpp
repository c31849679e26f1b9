// Blocks of A from the sparse pedigree, without any triangle of A: A = T D T'.
//
// T is the path matrix of the pedigree (each animal takes half of each known parent) and D the
// within-family variances by Henderson's rule (1 with no parent known, 3/4 - F(p)/4 with one
// parent p, 1/2 - (F(s) + F(d))/4 with two). The inbreeding coefficients F come first, each from
// its own ancestors only (the method of Meuwissen and Luo, taken generation level by level so
// that the thread budget's threads share each level): the cost grows with the number of
// ancestors, not with the pedigree squared, and the work memory with the records. The values do
// not depend on the number of threads.
//
// A block of columns costs two sweeps over the records: the ancestors of the columns gather
// their path coefficients (T'), D scales them, and the descendants take half of each parent
// (T). Values agree with the tabular method to rounding (about 1e-15 relative).
//
// Records are 0-based positions; sire and dam are positions or -1 (unknown); `order` lists the
// records parents first. The arrays passed to the constructor must outlive the object. Each call
// of block() maps work memory of (records) x kBatch doubles of its own (map_bytes, released at
// its end); a refused map throws Error(kExitMemory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pedigree/a_source.hpp"

namespace relmat::pedigree {

class SparseA : public ASource {
 public:
  SparseA(std::int32_t n, const std::int32_t* sire, const std::int32_t* dam,
          const std::int32_t* order);

  double inbreeding(std::int32_t p) const { return f_[static_cast<std::size_t>(p)]; }

  // out(r, c) = A(rows[r], cols[c]) for r < nr, c < nc; out is column-major with leading
  // dimension ld >= nr.
  void block(const std::int32_t* rows, std::int64_t nr, const std::int32_t* cols, std::int64_t nc,
             double* out, std::size_t ld) const override;

  // Columns per batch of block(): the work array is records x batch doubles.
  static constexpr std::int64_t kBatch = 32;

 private:
  std::int32_t n_;
  std::vector<std::int32_t> rank_;   // position -> step in `order`
  std::vector<std::int32_t> s_, d_;  // parents by step (-1 unknown), the larger first
  std::vector<double> f_;            // inbreeding by position
  std::vector<double> dvar_;         // D by step
};

}  // namespace relmat::pedigree

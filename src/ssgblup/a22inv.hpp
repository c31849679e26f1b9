// A22⁻¹ by the sparse route: from the blocks of A⁻¹, without forming A22.
//
// Partition the pedigree into the animals that are not genotyped (1) and those that are (2), and
// A and its inverse alike: A = [A11 A12; A21 A22], A⁻¹ = [A¹¹ A¹²; A²¹ A²²]. From A A⁻¹ = I,
//   A21 A¹¹ + A22 A²¹ = 0  and  A21 A¹² + A22 A²² = I,
// so A21 = -A22 A²¹ (A¹¹)⁻¹ and A22 (A²² - A²¹ (A¹¹)⁻¹ A¹²) = I:
//   A22⁻¹ = A²² - A²¹ (A¹¹)⁻¹ A¹²,
// the Schur complement of A¹¹ in A⁻¹. A¹¹ is as sparse as A⁻¹ and is factorised once by CHOLMOD
// (sparse Cholesky, fill-reducing order); the columns of A¹² are then solved 64 at a time, and
// A²¹ (A¹¹)⁻¹ A¹² is a sparse dot product per element. Likewise det A = det A22 / det A¹¹, so
// log|A22| = log|A| + log|A¹¹|.
//
// Cost: the solves take about 4 nnz(L) flops per genotyped animal against about n_g³ for the
// dense inversion of A22, so the route wins when the genotyped animals are many against the
// fill of A¹¹'s factor (bench/bench_ssgblup.cpp measures both).
#pragma once

#include <cstdint>
#include <memory>

#include "matrix/matrix.hpp"
#include "ssgblup/ainv.hpp"

namespace relmat::ssgblup {

// Local. The constructor takes the blocks of A⁻¹ (`ainv`) for the `ng` genotyped animals at
// record positions `pos` (marker-file order) and orders A¹¹ for its factor; invert() factorises
// and fills this process's part of A22⁻¹ (am's layout, both triangles), returning log|A22|.
// Error(kExitMemory) when CHOLMOD runs out of memory; Error(kExitInternal) naming A¹¹ and the
// reason when it cannot be factorised (it is positive definite for every pedigree).
class SparseA22 {
 public:
  SparseA22(const SparseUpper& ainv, const std::int32_t* pos, std::int32_t ng);
  ~SparseA22();
  SparseA22(const SparseA22&) = delete;
  SparseA22& operator=(const SparseA22&) = delete;

  // The choice by size: the solves' cost from nnz(L) against the dense inversion's n_g³.
  bool faster_than_dense() const;
  double invert(Matrix& am);

 private:
  struct Blocks;
  std::unique_ptr<Blocks> b_;
};

}  // namespace relmat::ssgblup

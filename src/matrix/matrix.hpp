// The animal-by-animal matrices of a run (G, A22, the inverse) as one process holds them.
//
// A Matrix is this process's part of an n x n matrix laid out 2-D block-cyclic over a grid of
// nprow x npcol processes in blocks of nb x nb (matrix/grid.hpp): mr x mc local elements,
// column-major with leading dimension lld. A single process is the 1 x 1 grid with one block of
// n: the whole matrix in storage order, element (i, j) at i + j*n. Code written over the walks
// below therefore runs unchanged, in the same order of operations, on either backend.
//
// Every walk goes in storage order: local columns in turn, and in each the runs of local rows
// that are consecutive global rows (one run per column on a single process).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "base/memory.hpp"
#include "matrix/grid.hpp"

namespace relmat {

struct Matrix {
  std::int64_t n = 0;
  std::int64_t nb = 1;
  int nprow = 1, npcol = 1, myrow = 0, mycol = 0;
  std::int64_t mr = 0, mc = 0;  // local rows and columns
  std::int64_t lld = 1;
  Array<double> a;
  std::array<int, 9> desc{};  // the ScaLAPACK descriptor (distributed backend only)

  std::int64_t row(std::int64_t lr) const { return matrix::local_to_global(lr, nb, myrow, nprow); }
  std::int64_t col(std::int64_t lc) const { return matrix::local_to_global(lc, nb, mycol, npcol); }
  double* column(std::int64_t lc) { return a.data() + lc * lld; }
  const double* column(std::int64_t lc) const { return a.data() + lc * lld; }
  double& at(std::int64_t lr, std::int64_t lc) {
    return a[static_cast<std::size_t>(lr + lc * lld)];
  }
  double at(std::int64_t lr, std::int64_t lc) const {
    return a[static_cast<std::size_t>(lr + lc * lld)];
  }
  // Whether this process holds element (i, j), and where.
  bool holds(std::int64_t i, std::int64_t j) const {
    return matrix::owner(i, nb, nprow) == myrow && matrix::owner(j, nb, npcol) == mycol;
  }
  double& global(std::int64_t i, std::int64_t j) {
    return at(matrix::global_to_local(i, nb, nprow), matrix::global_to_local(j, nb, npcol));
  }
  double global(std::int64_t i, std::int64_t j) const {
    return at(matrix::global_to_local(i, nb, nprow), matrix::global_to_local(j, nb, npcol));
  }
};

// The local sizes of an n x n matrix in blocks of nb on grid position (myrow, mycol) of
// nprow x npcol; the array is left empty.
Matrix matrix_layout(std::int64_t n, std::int64_t nb, int nprow, int npcol, int myrow, int mycol);

// f(j, i0, p, len, lc, lr): the elements (i0 + t, j), t < len, at p[t]; local column lc, first
// local row lr. Runs go in storage order.
template <class M, class F>
void for_each_run(M& m, F&& f) {
  for (std::int64_t lc = 0; lc < m.mc; ++lc) {
    const std::int64_t j = m.col(lc);
    auto* col = m.column(lc);
    for (std::int64_t lr = 0; lr < m.mr;) {
      const std::int64_t len = std::min(m.nb - lr % m.nb, m.mr - lr);
      f(j, m.row(lr), col + lr, len, lc, lr);
      lr += len;
    }
  }
}

// The runs of the upper triangle (diagonal included): as for_each_run, clipped at the diagonal.
template <class M, class F>
void for_each_upper_run(M& m, F&& f) {
  for_each_run(m, [&](std::int64_t j, std::int64_t i0, auto* p, std::int64_t len, std::int64_t lc,
                      std::int64_t lr) {
    if (i0 > j) return;
    f(j, i0, p, std::min(len, j + 1 - i0), lc, lr);
  });
}

// f(j, v, lc, lr): the diagonal elements (j, j) this process holds, v a reference to the element,
// in storage order.
template <class M, class F>
void for_each_diagonal(M& m, F&& f) {
  for (std::int64_t lc = 0; lc < m.mc; ++lc) {
    const std::int64_t j = m.col(lc);
    if (matrix::owner(j, m.nb, m.nprow) != m.myrow) continue;
    const std::int64_t lr = matrix::global_to_local(j, m.nb, m.nprow);
    f(j, m.at(lr, lc), lc, lr);
  }
}

}  // namespace relmat

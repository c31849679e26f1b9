/*
 * Chooses the shape of the process grid and counts the rows or columns one process holds.
 */
#include "matrix/grid.hpp"

namespace relmat::matrix {

GridShape square_grid(int nprocs) {
  GridShape s;
  if (nprocs < 1) return s;
  for (int r = 1; static_cast<std::int64_t>(r) * r <= nprocs; ++r) {
    if (nprocs % r == 0) s.nprow = r;
  }
  s.npcol = nprocs / s.nprow;
  return s;
}

std::int64_t numroc(std::int64_t n, std::int64_t nb, int iproc, int nprocs) {
  if (n <= 0) return 0;
  const std::int64_t nblocks = n / nb;
  std::int64_t count = (nblocks / nprocs) * nb;
  const std::int64_t extra = nblocks % nprocs;
  // With n = 10 and nb = 3 on two processes, process 0 gets 3 + 3 = 6 and process 1 gets 3 + 1 =
  // 4.
  if (iproc < extra) {
    count += nb;
  } else if (iproc == extra) {
    count += n % nb;
  }
  return count;
}

}  // namespace relmat::matrix

/*
 * Works out one process's local extents.
 */
#include "matrix/matrix.hpp"

namespace relmat {

Matrix matrix_layout(std::int64_t n, std::int64_t nb, int nprow, int npcol, int myrow, int mycol) {
  Matrix m;
  m.n = n;
  m.nb = std::max<std::int64_t>(nb, 1);
  m.nprow = nprow;
  m.npcol = npcol;
  m.myrow = myrow;
  m.mycol = mycol;
  m.mr = matrix::numroc(n, m.nb, myrow, nprow);
  m.mc = matrix::numroc(n, m.nb, mycol, npcol);
  // A process without local rows still gets 1, because ScaLAPACK rejects a leading dimension of 0.
  m.lld = std::max<std::int64_t>(m.mr, 1);
  return m;
}

}  // namespace relmat

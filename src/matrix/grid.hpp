// The 2-D block-cyclic maps of the run's matrices over a process grid (one process: one block).
//
// A matrix of n rows split in blocks of nb rows deals block b to process row b mod nprow: the
// layout ScaLAPACK uses (first block on process 0). These functions are pure arithmetic: no
// MPI, no allocation, no throwing. Indices are 0-based and in 64 bits.
#pragma once

#include <cstdint>

namespace relmat::matrix {

// nprow x npcol = P with nprow <= npcol and nprow as large as possible (as square as possible).
struct GridShape {
  int nprow = 1;
  int npcol = 1;
};
GridShape square_grid(int nprocs);

// Rows (or columns) of an n-long dimension held by process `iproc` of `nprocs`, blocks of nb.
std::int64_t numroc(std::int64_t n, std::int64_t nb, int iproc, int nprocs);

// The process that holds global index i.
inline int owner(std::int64_t i, std::int64_t nb, int nprocs) {
  return static_cast<int>((i / nb) % nprocs);
}
// Local index of global index i on its owner.
inline std::int64_t global_to_local(std::int64_t i, std::int64_t nb, int nprocs) {
  return (i / (nb * nprocs)) * nb + i % nb;
}
// Global index of local index l on process iproc.
inline std::int64_t local_to_global(std::int64_t l, std::int64_t nb, int iproc, int nprocs) {
  return ((l / nb) * nprocs + iproc) * nb + l % nb;
}

}  // namespace relmat::matrix

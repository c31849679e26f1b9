// The process grid of a distributed run and thin wrappers over BLACS and ScaLAPACK.
//
// ProcessGrid wraps a BLACS context over an MPI communicator, as square as square_grid makes
// it, ranks laid out by rows (rank = myrow * npcol + mycol). It is created collectively and
// released collectively by its destructor. The wrappers return the routines' info values; a
// negative info is an argument error of the caller. Every matrix here is square, n x n in
// blocks of nb x nb, and column-major locally with leading dimension lld >= 1.
#pragma once

#include <mpi.h>

#include <array>
#include <cstdint>

#include "matrix/grid.hpp"

namespace relmat::mpi {
using matrix::global_to_local;
using matrix::GridShape;
using matrix::local_to_global;
using matrix::numroc;
using matrix::owner;
using matrix::square_grid;
}  // namespace relmat::mpi

namespace relmat::mpi {

class ProcessGrid {
 public:
  explicit ProcessGrid(MPI_Comm comm);
  ~ProcessGrid();
  ProcessGrid(const ProcessGrid&) = delete;
  ProcessGrid& operator=(const ProcessGrid&) = delete;

  MPI_Comm comm() const { return comm_; }
  int rank() const { return rank_; }
  int size() const { return size_; }
  int nprow() const { return shape_.nprow; }
  int npcol() const { return shape_.npcol; }
  int myrow() const { return myrow_; }
  int mycol() const { return mycol_; }
  int context() const { return ctxt_; }

 private:
  MPI_Comm comm_;
  int rank_ = 0, size_ = 1;
  GridShape shape_;
  int myrow_ = 0, mycol_ = 0;
  int ctxt_ = -1;
  int handle_ = -1;
};

using Descriptor = std::array<int, 9>;

// The descriptor of an n x n matrix in nb x nb blocks held with leading dimension lld. Throws
// Error(kExitMemory) naming the sizes when ScaLAPACK's descinit refuses them (a size past its
// 32-bit counts, a leading dimension below this process's rows). The check is this process's
// alone: callers agree on it as on any local failure.
Descriptor describe(const ProcessGrid& grid, int n, int nb, int lld);

// Cholesky factor U (upper triangle) in place; info > 0: the leading minor of that order is not
// positive definite.
int pdpotrf_upper(int n, double* a, const Descriptor& desc);
// Inverse from U in place, upper triangle only; info > 0: that diagonal element of U is zero.
int pdpotri_upper(int n, double* a, const Descriptor& desc);
// Reciprocal 1-norm condition number estimate from U (upper triangle) and `anorm`, the 1-norm of
// the matrix before factorising; `rcond` is the same on every process of the grid.
int pdpocon_upper(int n, const double* a, const Descriptor& desc, double anorm, double& rcond);

}  // namespace relmat::mpi

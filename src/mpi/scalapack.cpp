/*
 * Sets up a BLACS process grid, describes a block-cyclic matrix on it and runs ScaLAPACK's
 * Cholesky routines on the upper triangle. A ProcessGrid comes first, since describe needs its
 * context, and the descriptor then goes into each routine. pdpotrf_upper leaves U in the array;
 * pdpocon_upper only reads it, while pdpotri_upper replaces it, so a condition estimate has to
 * come before the inverse.
 */
#include "mpi/scalapack.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "base/error.hpp"

extern "C" {
int Csys2blacs_handle(MPI_Comm comm);
void Cfree_blacs_system_handle(int handle);
void Cblacs_gridinit(int* ctxt, const char* order, int nprow, int npcol);
void Cblacs_gridinfo(int ctxt, int* nprow, int* npcol, int* myrow, int* mycol);
void Cblacs_gridexit(int ctxt);
void descinit_(int* desc, const int* m, const int* n, const int* mb, const int* nb,
               const int* irsrc, const int* icsrc, const int* ctxt, const int* lld, int* info);
// Fortran routines: the character argument's hidden length comes last.
void pdpotrf_(const char* uplo, const int* n, double* a, const int* ia, const int* ja,
              const int* desca, int* info, std::size_t uplo_len);
void pdpotri_(const char* uplo, const int* n, double* a, const int* ia, const int* ja,
              const int* desca, int* info, std::size_t uplo_len);
void pdpocon_(const char* uplo, const int* n, const double* a, const int* ia, const int* ja,
              const int* desca, const double* anorm, double* rcond, double* work, const int* lwork,
              int* iwork, const int* liwork, int* info, std::size_t uplo_len);
}

namespace relmat::mpi {

ProcessGrid::ProcessGrid(MPI_Comm comm) : comm_(comm) {
  MPI_Comm_rank(comm, &rank_);
  MPI_Comm_size(comm, &size_);
  shape_ = square_grid(size_);
  handle_ = Csys2blacs_handle(comm);
  // Cblacs_gridinit reads the system handle from this variable and overwrites it with the grid's
  // context, so handle_ keeps the handle for the destructor to free.
  ctxt_ = handle_;
  Cblacs_gridinit(&ctxt_, "Row", shape_.nprow, shape_.npcol);
  int nprow = 0, npcol = 0;
  Cblacs_gridinfo(ctxt_, &nprow, &npcol, &myrow_, &mycol_);
}

ProcessGrid::~ProcessGrid() {
  // Undone in the reverse order of the constructor: the grid was built on the handle.
  Cblacs_gridexit(ctxt_);
  Cfree_blacs_system_handle(handle_);
}

Descriptor describe(const ProcessGrid& grid, int n, int nb, int lld) {
  Descriptor d{};
  const int zero = 0, ctxt = grid.context();
  // A process without local rows may pass 0, which descinit would refuse.
  lld = std::max(lld, 1);
  int info = 0;
  descinit_(d.data(), &n, &n, &nb, &nb, &zero, &zero, &ctxt, &lld, &info);
  if (info != 0) {
    // descinit names a bad argument by its position, negated.
    static constexpr const char* kArguments[] = {
        "the descriptor",           "the row count",         "the column count",
        "the row block size",       "the column block size", "the first process row",
        "the first process column", "the BLACS context",     "the local leading dimension"};
    // For example, info = -9 gives arg 9 and entry 8, the local leading dimension; a value outside
    // 1 to 9 is reported by number.
    const int arg = -info;
    const std::string which =
        arg >= 1 && arg <= 9 ? kArguments[arg - 1] : "argument " + std::to_string(arg);
    throw Error(kExitMemory, "ScaLAPACK cannot describe the distributed " + std::to_string(n) +
                                 " x " + std::to_string(n) + " matrix in " + std::to_string(nb) +
                                 " x " + std::to_string(nb) +
                                 " blocks with local leading dimension " + std::to_string(lld) +
                                 " on a " + std::to_string(grid.nprow()) + " x " +
                                 std::to_string(grid.npcol()) + " process grid: descinit refuses " +
                                 which + " (info " + std::to_string(info) + ")");
  }
  return d;
}

int pdpotrf_upper(int n, double* a, const Descriptor& desc) {
  const int one = 1;
  int info = 0;
  // The two ones are the 1-based global row and column where the matrix starts, so the whole of it
  // is factorised; the last is the length of "U".
  pdpotrf_("U", &n, a, &one, &one, desc.data(), &info, 1);
  return info;
}

int pdpotri_upper(int n, double* a, const Descriptor& desc) {
  const int one = 1;
  int info = 0;
  pdpotri_("U", &n, a, &one, &one, desc.data(), &info, 1);
  return info;
}

int pdpocon_upper(int n, const double* a, const Descriptor& desc, double anorm, double& rcond) {
  const int one = 1;
  int info = 0;
  // The workspace query first: the sizes depend on the grid and the blocks.
  double wq = 0.0;
  // A size of -1 for both workspaces makes the call only report the sizes it needs, in wq and iwq.
  int iwq = 0, query = -1;
  pdpocon_("U", &n, a, &one, &one, desc.data(), &anorm, &rcond, &wq, &query, &iwq, &query, &info,
           1);
  if (info != 0) return info;
  // The real workspace size comes back as a double; the floor of 1 keeps both arrays non-empty.
  const int lwork = std::max(1, static_cast<int>(wq)), liwork = std::max(1, iwq);
  std::vector<double> work(static_cast<std::size_t>(lwork));
  std::vector<int> iwork(static_cast<std::size_t>(liwork));
  pdpocon_("U", &n, a, &one, &one, desc.data(), &anorm, &rcond, work.data(), &lwork, iwork.data(),
           &liwork, &info, 1);
  return info;
}

}  // namespace relmat::mpi

// The few Fortran BLAS and LAPACK routines of the G module, behind typed C++ wrappers: every
// BLAS or LAPACK call of relmat and relmat-mpi goes through them (ScaLAPACK's own routines aside),
// so that the guard below covers each one.
//
// The library is the LP64 OpenBLAS build (32-bit integers). Character arguments are passed by
// pointer with their hidden length after the regular arguments, as gfortran-compiled LAPACK
// expects; routines that OpenBLAS implements in C ignore it. All matrices are column-major.
//
// OpenBLAS maps a work buffer of about 128 MiB for each thread: a worker as it starts (on its own
// time, a few milliseconds after the library loads or the budget rises), the calling thread on
// its first level-3 or LAPACK call. When the address space (ulimit -v) cannot hold one it
// retries for ever. So the buffers of every started thread are counted whether mapped yet or
// not: those not among the mappings (read at once, never waited for) must fit.
// reserve_buffers() fails at once when they do not, and from then on every allocation keeps the
// space of the buffers still to come, counted afresh each time; fit_threads() runs before each
// product or factorisation and checks again that they fit. Either reports "BLAS work
// buffers" and throws Error(kExitMemory) when one does not fit. Without an address-space limit
// both do nothing. The run sequence calls reserve_buffers() once before its large arrays; each
// product or factorisation calls fit_threads() before its first BLAS call (relmat's form_g and
// invert_g, relmat-mpi's local product).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "base/memory.hpp"

extern "C" {
void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const double* alpha, const double* a, const int* lda, const double* b, const int* ldb,
            const double* beta, double* c, const int* ldc, std::size_t transa_len,
            std::size_t transb_len);
void dsyrk_(const char* uplo, const char* trans, const int* n, const int* k, const double* alpha,
            const double* a, const int* lda, const double* beta, double* c, const int* ldc,
            std::size_t uplo_len, std::size_t trans_len);
void dgemv_(const char* trans, const int* m, const int* n, const double* alpha, const double* a,
            const int* lda, const double* x, const int* incx, const double* beta, double* y,
            const int* incy, std::size_t trans_len);
void dtrsm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m,
            const int* n, const double* alpha, const double* a, const int* lda, double* b,
            const int* ldb, std::size_t side_len, std::size_t uplo_len, std::size_t transa_len,
            std::size_t diag_len);
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info,
             std::size_t uplo_len);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info,
             std::size_t uplo_len);
void dpocon_(const char* uplo, const int* n, const double* a, const int* lda, const double* anorm,
             double* rcond, double* work, int* iwork, int* info, std::size_t uplo_len);
}

namespace relmat::blas {

// Address space of one work buffer: OpenBLAS maps 128 MiB (+ 8 KiB, 129 MiB on retry) and a
// call on several threads maps a few MiB more for its job queue.
inline constexpr std::uint64_t kBufferBytes = std::uint64_t{136} << 20;
inline constexpr std::uint64_t kMappedMin = std::uint64_t{128} << 20;

// The threads of a budget of `threads` to start under an address-space limit: OpenBLAS maps each
// thread's work buffer and stack as the thread starts, so only as many as fit in half the space
// left start (at least 1); without a limit, all of them.
int threads_to_start(int threads);
void reserve_buffers(AllocationReporter& report);
void fit_threads(AllocationReporter& report);
// The work buffers among the lines of /proc/self/maps: a buffer for every 128 MiB of the
// anonymous private read-write regions (the kernel merges neighbours), leaving out the ranges
// of `own` (the run's arrays).
int buffer_maps(std::string_view maps,
                const std::vector<std::pair<std::uint64_t, std::uint64_t>>& own = {});
// The address space of every region among the lines of /proc/self/maps (the process's VmSize).
std::uint64_t mapped_total(std::string_view maps);

// C(upper) = alpha * A * A' + beta * C(upper), A n x k. With beta = 0 C is not read.
inline void syrk_upper(int n, int k, double alpha, const double* a, int lda, double beta, double* c,
                       int ldc) {
  dsyrk_("U", "N", &n, &k, &alpha, a, &lda, &beta, c, &ldc, 1, 1);
}

// C = alpha * A * B' + beta * C, A m x k, B n x k, C m x n. With beta = 0 C is not read.
inline void gemm_nt(int m, int n, int k, double alpha, const double* a, int lda, const double* b,
                    int ldb, double beta, double* c, int ldc) {
  dgemm_("N", "T", &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc, 1, 1);
}

// y = alpha * A * x + beta * y, A m x n. With beta = 0 y is not read.
inline void gemv_n(int m, int n, double alpha, const double* a, int lda, const double* x,
                   double beta, double* y) {
  const int one = 1;
  dgemv_("N", &m, &n, &alpha, a, &lda, x, &one, &beta, y, &one, 1);
}

// B = U^-T B (transposed) or U^-1 B, U the n x n upper triangle of `u`, B n x m, in place.
inline void trsm_upper_left(bool transposed, int n, int m, const double* u, int ldu, double* b,
                            int ldb) {
  const double one = 1.0;
  dtrsm_("L", "U", transposed ? "T" : "N", "N", &n, &m, &one, u, &ldu, b, &ldb, 1, 1, 1, 1);
}

// Cholesky factor U of the upper triangle, in place; returns the LAPACK status.
inline int potrf_upper(int n, double* a, int lda) {
  int info = 0;
  dpotrf_("U", &n, a, &lda, &info, 1);
  return info;
}

// Upper triangle of the inverse from the factor U, in place; returns the LAPACK status.
inline int potri_upper(int n, double* a, int lda) {
  int info = 0;
  dpotri_("U", &n, a, &lda, &info, 1);
  return info;
}

// Estimate of the reciprocal 1-norm condition number of the matrix whose Cholesky factor U is in
// the upper triangle, from `anorm`, the 1-norm of the matrix before factorising; returns the
// LAPACK status. About n^2 work: a few triangular solves.
int pocon_upper(int n, const double* a, int lda, double anorm, double& rcond);

}  // namespace relmat::blas

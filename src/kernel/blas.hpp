// The few Fortran BLAS and LAPACK routines of the G module, behind typed C++ wrappers.
//
// The library is the LP64 OpenBLAS build (32-bit integers). Character arguments are passed by
// pointer with their hidden length after the regular arguments, as gfortran-compiled LAPACK
// expects; routines that OpenBLAS implements in C ignore it. All matrices are column-major.
#pragma once

#include <cstddef>

extern "C" {
void dsyrk_(const char* uplo, const char* trans, const int* n, const int* k, const double* alpha,
            const double* a, const int* lda, const double* beta, double* c, const int* ldc,
            std::size_t uplo_len, std::size_t trans_len);
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info,
             std::size_t uplo_len);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info,
             std::size_t uplo_len);
}

namespace relmat::blas {

// C(upper) = alpha * A * A' + beta * C(upper), A n x k. With beta = 0 C is not read.
inline void syrk_upper(int n, int k, double alpha, const double* a, int lda, double beta, double* c,
                       int ldc) {
  dsyrk_("U", "N", &n, &k, &alpha, a, &lda, &beta, c, &ldc, 1, 1);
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

}  // namespace relmat::blas

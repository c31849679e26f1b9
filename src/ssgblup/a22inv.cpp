#include "ssgblup/a22inv.hpp"

#include <cholmod.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace relmat::ssgblup {

namespace {

using i32 = std::int32_t;
using i64 = std::int64_t;

// Right-hand sides per solve: a dense block of (non-genotyped animals) x kBatch doubles.
constexpr i64 kBatch = 64;

// The sparse route wins while nnz(L) < kDenseFill n_g² (SparseA22::faster_than_dense).
constexpr double kDenseFill = 1.0 / 16.0;

// CHOLMOD's workspace and its objects, released on every path.
class Cholmod {
 public:
  Cholmod() { cholmod_start(&c_); }
  ~Cholmod() {
    for (cholmod_sparse*& s : sparse_) cholmod_free_sparse(&s, &c_);
    if (factor_) cholmod_free_factor(&factor_, &c_);
    cholmod_finish(&c_);
  }
  Cholmod(const Cholmod&) = delete;
  Cholmod& operator=(const Cholmod&) = delete;

  cholmod_common* common() { return &c_; }
  cholmod_sparse* sparse(std::size_t rows, std::size_t cols, std::size_t nz, int stype) {
    cholmod_sparse* s = cholmod_allocate_sparse(rows, cols, nz, 1, 1, stype, CHOLMOD_REAL, &c_);
    check("allocate");
    sparse_.push_back(s);
    return s;
  }
  // The symbolic factorisation: the fill-reducing order and nnz(L) (common()->lnz). `quick`
  // orders by AMD alone; otherwise CHOLMOD also tries nested dissection where AMD fills much.
  cholmod_factor* analyse(cholmod_sparse* a, bool quick) {
    if (factor_) cholmod_free_factor(&factor_, &c_);
    c_.nmethods = quick ? 1 : 0;
    c_.method[0].ordering = quick ? CHOLMOD_AMD : CHOLMOD_GIVEN;
    factor_ = cholmod_analyze(a, &c_);
    check("order");
    return factor_;
  }
  void factorise(cholmod_sparse* a, cholmod_factor* f) {
    cholmod_factorize(a, f, &c_);
    if (c_.status == CHOLMOD_NOT_POSDEF) {
      throw Error(kExitInternal,
                  "the block of A-inverse of the animals that are not genotyped is not positive "
                  "definite (CHOLMOD: column " +
                      std::to_string(f->minor + 1) + ")");
    }
    check("factorise");
  }
  void check(const char* what) {
    if (c_.status == CHOLMOD_OUT_OF_MEMORY) {
      throw Error(kExitMemory, std::string("cannot ") + what +
                                   " the block of A-inverse of the animals that are not "
                                   "genotyped: CHOLMOD is out of memory");
    }
    if (c_.status < CHOLMOD_OK) {
      throw Error(kExitInternal, std::string("CHOLMOD cannot ") + what +
                                     " the block of A-inverse of the animals that are not "
                                     "genotyped (status " +
                                     std::to_string(c_.status) + ")");
    }
  }

 private:
  cholmod_common c_{};
  std::vector<cholmod_sparse*> sparse_;
  cholmod_factor* factor_ = nullptr;
};

struct DenseGuard {
  cholmod_dense* d;
  cholmod_common* c;
  ~DenseGuard() {
    if (d) cholmod_free_dense(&d, c);
  }
};

}  // namespace

struct SparseA22::Blocks {
  i32 n1 = 0, ng = 0;
  double logdet_a = 0.0;
  std::vector<i64> a12_count;  // ng + 1: column k of A¹² at [a12_count[k], a12_count[k + 1])
  std::vector<i32> a12_row;
  std::vector<double> a12_val;
  std::vector<i32> a22_row, a22_col;  // A²²'s elements (upper triangle, marker-file order)
  std::vector<double> a22_val;
  Cholmod chol;
  cholmod_sparse* a11 = nullptr;
  cholmod_factor* f = nullptr;
};

SparseA22::SparseA22(const SparseUpper& ainv, const i32* pos, i32 ng)
    : b_(std::make_unique<Blocks>()) {
  Blocks& b = *b_;
  // Group equations play no part in A22: the animals' block of A*⁻¹ is A⁻¹. Metafounders do: A22^Γ
  // is the Schur complement of all the rest of A^Γ⁻¹, metafounders included.
  const i32 n = ainv.metafounders ? ainv.n : ainv.animals();
  const std::size_t un = static_cast<std::size_t>(n);
  b.ng = ng;
  b.logdet_a = ainv.logdet_a;
  // Record position -> index in block 1 (not genotyped) or in block 2 (marker-file order).
  std::vector<i32> one(un, -1), two(un, -1);
  for (i32 k = 0; k < ng; ++k) two[static_cast<std::size_t>(pos[k])] = k;
  for (std::size_t p = 0; p < un; ++p) {
    if (two[p] < 0) one[p] = b.n1++;
  }
  // A¹¹'s lower triangle by columns (row p of the upper triangle is column p of the lower one),
  // A¹² by columns (one per genotyped animal), A²²'s elements as they come.
  b.a12_count.assign(static_cast<std::size_t>(ng) + 1, 0);
  i64 nz11 = 0;
  for (std::size_t p = 0; p < un; ++p) {
    for (i64 t = ainv.start[p]; t < ainv.start[p + 1]; ++t) {
      const std::size_t q = static_cast<std::size_t>(ainv.col[static_cast<std::size_t>(t)]);
      if (q >= un) break;  // a group column: the last of the row
      if (two[p] < 0 && two[q] < 0) ++nz11;
      if (two[p] < 0 && two[q] >= 0) ++b.a12_count[static_cast<std::size_t>(two[q]) + 1];
      if (two[p] >= 0 && two[q] < 0) ++b.a12_count[static_cast<std::size_t>(two[p]) + 1];
    }
  }
  for (std::size_t k = 0; k < static_cast<std::size_t>(ng); ++k)
    b.a12_count[k + 1] += b.a12_count[k];
  b.a12_row.resize(static_cast<std::size_t>(b.a12_count.back()));
  b.a12_val.resize(b.a12_row.size());
  std::vector<i64> next(b.a12_count.begin(), b.a12_count.end() - 1);
  b.a11 = b.chol.sparse(static_cast<std::size_t>(b.n1), static_cast<std::size_t>(b.n1),
                        static_cast<std::size_t>(std::max<i64>(nz11, 1)), -1);
  int* cp = static_cast<int*>(b.a11->p);
  int* ci = static_cast<int*>(b.a11->i);
  double* cx = static_cast<double*>(b.a11->x);
  i64 at = 0;
  for (std::size_t p = 0; p < un; ++p) {
    if (two[p] < 0) cp[one[p]] = static_cast<int>(at);
    for (i64 t = ainv.start[p]; t < ainv.start[p + 1]; ++t) {
      const std::size_t q = static_cast<std::size_t>(ainv.col[static_cast<std::size_t>(t)]);
      if (q >= un) break;
      const double v = ainv.val[static_cast<std::size_t>(t)];
      if (two[p] < 0 && two[q] < 0) {
        ci[at] = one[q];  // one[] grows with the position: the rows stay sorted, q >= p
        cx[at++] = v;
      } else if (two[p] >= 0 && two[q] >= 0) {
        b.a22_row.push_back(two[p]);
        b.a22_col.push_back(two[q]);
        b.a22_val.push_back(v);
      } else {
        const std::size_t k = static_cast<std::size_t>(two[p] >= 0 ? two[p] : two[q]);
        const i64 slot = next[k]++;
        b.a12_row[static_cast<std::size_t>(slot)] = two[p] >= 0 ? one[q] : one[p];
        b.a12_val[static_cast<std::size_t>(slot)] = v;
      }
    }
  }
  cp[b.n1] = static_cast<int>(at);
  if (b.n1 == 0) return;
  // AMD first: where its fill is far past the point where the dense route wins (a deep pedigree
  // of few genotyped animals), a better order would not change the choice, and nested dissection
  // costs seconds on large pedigrees.
  b.f = b.chol.analyse(b.a11, true);
  if (!(static_cast<double>(b.chol.common()->lnz) > 2.0 * kDenseFill * ng * ng))
    b.f = b.chol.analyse(b.a11, false);
}

SparseA22::~SparseA22() = default;

bool SparseA22::faster_than_dense() const {
  // The solves cost about 4 nnz(L) flops per genotyped animal at 2-3 GFLOPS (CHOLMOD's
  // supernodal solve, 64 right-hand sides at a time), the dense inversion about n_g³
  // multiply-adds at 10 G a second: they meet near n_g² = 16 nnz(L) (bench/bench_ssgblup.cpp).
  if (b_->n1 == 0) return true;
  const double ng = b_->ng;
  return kDenseFill * ng * ng > b_->chol.common()->lnz;
}

double SparseA22::invert(Matrix& am) {
  Blocks& b = *b_;
  std::fill(am.a.begin(), am.a.end(), 0.0);
  for (std::size_t e = 0; e < b.a22_val.size(); ++e) {
    const i64 k = b.a22_row[e], l = b.a22_col[e];
    if (am.holds(k, l)) am.global(k, l) = b.a22_val[e];
    if (am.holds(l, k)) am.global(l, k) = b.a22_val[e];
  }
  if (b.n1 == 0) return b.logdet_a;
  const i32 n1 = b.n1;
  cholmod_factor* f = b.f;
  b.chol.factorise(b.a11, f);
  // This process's columns of A²¹ (A¹¹)⁻¹ A¹², kBatch at a time: X = (A¹¹)⁻¹ A¹²(:, batch), then
  // each of its rows k takes the sparse dot product of column k of A¹² with X.
  cholmod_common* c = b.chol.common();
  std::vector<i64> cols;
  for (i64 lc = 0; lc < am.mc; ++lc) {
    const std::size_t j = static_cast<std::size_t>(am.col(lc));
    if (b.a12_count[j + 1] > b.a12_count[j]) cols.push_back(lc);  // a zero column subtracts 0
  }
  DenseGuard rhs{cholmod_allocate_dense(static_cast<std::size_t>(n1), kBatch,
                                        static_cast<std::size_t>(n1), CHOLMOD_REAL, c),
                 c};
  b.chol.check("allocate");
  for (std::size_t b0 = 0; b0 < cols.size(); b0 += kBatch) {
    const std::size_t m = std::min<std::size_t>(kBatch, cols.size() - b0);
    rhs.d->ncol = m;
    double* bx = static_cast<double*>(rhs.d->x);
    std::fill(bx, bx + static_cast<std::size_t>(n1) * m, 0.0);
    for (std::size_t r = 0; r < m; ++r) {
      const std::size_t j = static_cast<std::size_t>(am.col(cols[b0 + r]));
      for (i64 t = b.a12_count[j]; t < b.a12_count[j + 1]; ++t) {
        bx[static_cast<std::size_t>(b.a12_row[static_cast<std::size_t>(t)]) +
           r * static_cast<std::size_t>(n1)] = b.a12_val[static_cast<std::size_t>(t)];
      }
    }
    DenseGuard x{cholmod_solve(CHOLMOD_A, f, rhs.d, c), c};
    b.chol.check("solve with");
    const double* xx = static_cast<const double*>(x.d->x);
    for (std::size_t r = 0; r < m; ++r) {
      const i64 lc = cols[b0 + r];
      const double* xb = xx + r * static_cast<std::size_t>(n1);
      double* out = am.column(lc);
      for (i64 lr = 0; lr < am.mr; ++lr) {
        const std::size_t k = static_cast<std::size_t>(am.row(lr));
        double s = 0.0;
        for (i64 t = b.a12_count[k]; t < b.a12_count[k + 1]; ++t) {
          s += b.a12_val[static_cast<std::size_t>(t)] *
               xb[static_cast<std::size_t>(b.a12_row[static_cast<std::size_t>(t)])];
        }
        out[lr] -= s;
      }
    }
  }
  // log|A¹¹| from the factor turned simplicial LL' (L(j, j) first in column j).
  cholmod_change_factor(CHOLMOD_REAL, 1, 0, 1, 1, f, c);
  b.chol.check("convert the factor of");
  const int* fp = static_cast<const int*>(f->p);
  const double* fx = static_cast<const double*>(f->x);
  double l = 0.0;
  for (i32 j = 0; j < n1; ++j) l += std::log(fx[fp[j]]);
  return b.logdet_a + 2.0 * l;
}

}  // namespace relmat::ssgblup

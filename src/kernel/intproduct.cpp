// The integer path of the product: the algebra is in intproduct.hpp.
#include "kernel/intproduct.hpp"

#include <dlfcn.h>
#include <oneapi/dnnl/dnnl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/progress.hpp"
#include "kernel/product.hpp"

namespace relmat::kernel {

namespace {

std::atomic<ProductPath> g_forced{ProductPath::kAuto};

// Sub-tiles of the sparse terms: a 256 x 256 tile of doubles (512 KiB) and its transposed
// partner stay in the second-level cache while every locus streams past.
constexpr std::size_t kSub = 256;
// 5 x 5 x loci must stay below 2^31.
constexpr std::uint64_t kMaxLoci = 85'000'000;

// oneDNN runs its product on OpenMP threads. Their number is set through the OpenMP runtime that
// oneDNN loaded, found at run time so that relmat itself needs no OpenMP.
void limit_openmp_threads(int n) {
  using SetThreads = void (*)(int);
  static const SetThreads set =
      reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "omp_set_num_threads"));
  if (set) set(n);
}

// The inner loops, compiled for AVX2 (every CPU with 8-bit dot products has it) and kept free of
// fused multiply-adds like the rest of the program.
__attribute__((target("avx2"))) void to_double(const std::uint8_t* y, std::size_t n, double* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = y[i];
}

__attribute__((target("avx2"))) void axpy(double a, const double* x, std::size_t n, double* y) {
  for (std::size_t i = 0; i < n; ++i) y[i] += a * x[i];
}

// u[i] += mu0 y0[i] + mu1 y1[i] + mu2 y2[i] + mu3 y3[i] over four loci `ld` bytes apart.
__attribute__((target("avx2"))) void add_weighted4(const std::uint8_t* y, std::size_t ld,
                                                   const double* mu, std::size_t n, double* u) {
  const std::uint8_t *y0 = y, *y1 = y + ld, *y2 = y + 2 * ld, *y3 = y + 3 * ld;
  const double m0 = mu[0], m1 = mu[1], m2 = mu[2], m3 = mu[3];
  for (std::size_t i = 0; i < n; ++i) {
    u[i] += (m0 * y0[i] + m1 * y1[i]) + (m2 * y2[i] + m3 * y3[i]);
  }
}

std::uint64_t missing_in(const std::uint8_t* y, std::size_t n) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m += y[i] >= kBothMissing;
  return m;
}

}  // namespace

void force_product_path(ProductPath path) { g_forced = path; }
ProductPath forced_product_path() { return g_forced; }

bool cpu_has_int8_dot() {
#if defined(__clang__)
  return __builtin_cpu_supports("avx512vnni");  // clang 14 does not name AVX-VNNI
#else
  return __builtin_cpu_supports("avx512vnni") || __builtin_cpu_supports("avxvnni");
#endif
}

std::uint64_t count_missing(const genomevar& g) {
  const std::size_t n = static_cast<std::size_t>(g.nanimals);
  std::uint64_t m = 0;
  for (std::size_t l = 0; l < static_cast<std::size_t>(g.nloci); ++l) {
    m += missing_in(g.xclass.data() + l * n, n);
  }
  return m;
}

ProductPath choose_product_path(const genomevar& g) {
  return choose_product_path(g, [&g] { return count_missing(g); });
}

ProductPath choose_product_path(const genomevar& g, const std::function<std::uint64_t()>& missing) {
  if (g.xfactor == 0.0 || !std::isfinite(g.xfactor) || g.nanimals <= 0 || g.nloci <= 0 ||
      static_cast<std::uint64_t>(g.nloci) > kMaxLoci) {
    return ProductPath::kDouble;
  }
  const ProductPath forced = g_forced;
  if (forced != ProductPath::kAuto) return forced;
  if (!cpu_has_int8_dot()) return ProductPath::kDouble;
  const double genotypes = static_cast<double>(g.nanimals) * static_cast<double>(g.nloci);
  return static_cast<double>(missing()) <= kMaxMissingShare * genotypes ? ProductPath::kInteger
                                                                        : ProductPath::kDouble;
}

IntegerProduct::IntegerProduct(const genomevar& g, int threads, AllocationReporter& report)
    : report_(&report),
      n_(static_cast<std::size_t>(std::max(g.nanimals, 0))),
      k_(static_cast<std::size_t>(std::max(g.nloci, 0))),
      threads_(std::max(threads, 1)),
      s2_(g.xfactor * g.xfactor),
      y_(g.xclass.data()) {
  std::vector<double> mu(k_);
  etab_ = allocate<double>(report, "locus tables", 3 * k_);
  for (std::size_t l = 0; l < k_; ++l) {
    const double* v = g.xcentred.data() + kClasses * l;
    mu[l] = -v[kLowLow];
    mumu_ += mu[l] * mu[l];
    for (int c = kBothMissing; c <= kMissingHigh; ++c) {
      etab_[3 * l + (c - kBothMissing)] = v[c] + mu[l] - c;
    }
  }
  // The missing genotypes by locus, animals ascending.
  start_ = allocate<std::uint64_t>(report, "locus tables", k_ + 1);
  for (std::size_t l = 0; l < k_; ++l) {
    start_[l + 1] = start_[l] + missing_in(y_ + l * n_, n_);
  }
  nmissing_ = k_ ? start_[k_] : 0;
  animal_ = allocate<std::uint32_t>(report, "missing genotypes", nmissing_);
  for (std::size_t l = 0; l < k_; ++l) {
    const std::uint8_t* col = y_ + l * n_;
    std::uint64_t t = start_[l];
    for (std::size_t i = 0; i < n_; ++i) {
      if (col[i] >= kBothMissing) animal_[t++] = static_cast<std::uint32_t>(i);
    }
  }
  // u = Y mu + E mu: the dense part four loci at a time over animal chunks that stay in the
  // first-level cache, then the missing genotypes.
  u_ = allocate<double>(report, "row sums", n_);
  constexpr std::size_t kChunk = 2048;
  for (std::size_t i0 = 0; i0 < n_; i0 += kChunk) {
    const std::size_t m = std::min(kChunk, n_ - i0);
    std::size_t l = 0;
    for (; l + 4 <= k_; l += 4)
      add_weighted4(y_ + l * n_ + i0, n_, mu.data() + l, m, u_.data() + i0);
    for (; l < k_; ++l) {
      const std::uint8_t* col = y_ + l * n_ + i0;
      for (std::size_t i = 0; i < m; ++i) u_[i0 + i] += mu[l] * col[i];
    }
  }
  for (std::size_t l = 0; l < k_; ++l) {
    const std::uint8_t* col = y_ + l * n_;
    for (std::uint64_t t = start_[l]; t < start_[l + 1]; ++t) {
      const std::uint32_t a = animal_[t];
      u_[a] += etab_[3 * l + (col[a] - kBothMissing)] * mu[l];
    }
  }
}

void IntegerProduct::block(std::size_t i0, std::size_t ni, std::size_t j0, std::size_t nj,
                           double* c, std::size_t ldc, bool upper) const {
  if (ni == 0 || nj == 0) return;
  // Y(I) Y(J)' in 32-bit integers. In oneDNN's row-major terms this is the nj x ni matrix
  // Y(J) Y(I)' (A = Y(J) read transposed from the column-major store, B = Y(I)'), which is the
  // column-major ni x nj block.
  // One 32-bit tile per calling thread, kept between blocks: mapping and first touching a fresh
  // 4 MiB for every block costs more than the product of a block over few loci.
  thread_local Array<std::int32_t> tile;
  if (tile.size() < ni * nj) {
    tile.reset();
    tile = allocate<std::int32_t>(*report_, "integer tile", count_product(ni, nj));
  }
  std::int32_t* const acc = tile.data();
  if (k_ == 0) std::fill(acc, acc + ni * nj, 0);
  if (k_ > 0) {
    limit_openmp_threads(threads_);
    const std::int32_t zero = 0;
    const dnnl_dim_t n = static_cast<dnnl_dim_t>(n_);
    const dnnl_status_t st =
        dnnl_gemm_u8s8s32('T', 'N', 'F', static_cast<dnnl_dim_t>(nj), static_cast<dnnl_dim_t>(ni),
                          static_cast<dnnl_dim_t>(k_), 1.0f, y_ + j0, n, 0,
                          reinterpret_cast<const std::int8_t*>(y_ + i0), n, 0, 0.0f, acc,
                          static_cast<dnnl_dim_t>(ni), &zero);
    if (st != dnnl_success) {
      throw Error(kExitMemory, "the 8-bit product of the integer path failed (oneDNN status " +
                                   std::to_string(static_cast<int>(st)) + ")");
    }
  }
  const std::size_t ncols = (nj + kSub - 1) / kSub;
  const int nthreads = static_cast<int>(std::min<std::size_t>(threads_, ncols));
  auto work = [&](int tid) {
    std::vector<std::uint64_t> jpos(k_), ibase(k_), ipos(k_);
    for (std::size_t l = 0; l < k_; ++l) {
      const std::uint32_t* first = animal_.data() + start_[l];
      const std::uint32_t* last = animal_.data() + start_[l + 1];
      jpos[l] = static_cast<std::uint64_t>(std::lower_bound(first, last, j0) - animal_.data());
      ibase[l] = static_cast<std::uint64_t>(std::lower_bound(first, last, i0) - animal_.data());
    }
    std::vector<double> dI(kSub), yJ(kSub), ht(kSub * kSub);
    for (std::size_t col = static_cast<std::size_t>(tid); col < ncols;
         col += static_cast<std::size_t>(nthreads)) {
      const std::size_t jt = col * kSub, sj = std::min(kSub, nj - jt);
      const std::size_t J0 = j0 + jt, J1 = J0 + sj;
      for (std::size_t l = 0; l < k_; ++l) {
        while (jpos[l] < start_[l + 1] && animal_[jpos[l]] < J0) ++jpos[l];
      }
      std::copy(ibase.begin(), ibase.end(), ipos.begin());
      for (std::size_t it = 0; it < ni; it += kSub) {
        const std::size_t si = std::min(kSub, ni - it);
        const std::size_t I0 = i0 + it, I1 = I0 + si;
        if (upper && I0 >= J1) break;  // this and every later tile lie below the diagonal
        double* ct = c + it + jt * ldc;
        for (std::size_t j = 0; j < sj; ++j) {
          const std::int32_t* a = acc + (jt + j) * ni + it;
          const double base = mumu_ - u_[J0 + j];
          double* cc = ct + j * ldc;
          for (std::size_t i = 0; i < si; ++i)
            cc[i] = (static_cast<double>(a[i]) + base) - u_[I0 + i];
        }
        bool rows = false;
        for (std::size_t l = 0; l < k_; ++l) {
          const std::uint64_t end = start_[l + 1];
          const std::uint64_t jb = jpos[l];
          std::uint64_t je = jb;
          while (je < end && animal_[je] < J1) ++je;
          const std::uint64_t ib = ipos[l];
          std::uint64_t ie = ib;
          while (ie < end && animal_[ie] < I1) ++ie;
          ipos[l] = ie;
          if (jb == je && ib == ie) continue;
          const std::uint8_t* y = y_ + l * n_;
          const double* e = etab_.data() + 3 * l;
          if (jb != je) {  // columns of D E': e(j, l) D(I, l)
            to_double(y + I0, si, dI.data());
            for (std::uint64_t t = ib; t < ie; ++t) {
              const std::uint32_t a = animal_[t];
              dI[a - I0] += e[y[a] - kBothMissing];
            }
            for (std::uint64_t t = jb; t < je; ++t) {
              const std::uint32_t a = animal_[t];
              axpy(e[y[a] - kBothMissing], dI.data(), si, ct + (a - J0) * ldc);
            }
          }
          if (ib != ie) {  // rows of E Y', gathered as columns of its transpose
            if (!rows) {
              std::fill(ht.begin(), ht.begin() + static_cast<std::ptrdiff_t>(si * sj), 0.0);
              rows = true;
            }
            to_double(y + J0, sj, yJ.data());
            for (std::uint64_t t = ib; t < ie; ++t) {
              const std::uint32_t a = animal_[t];
              axpy(e[y[a] - kBothMissing], yJ.data(), sj, ht.data() + (a - I0) * sj);
            }
          }
        }
        for (std::size_t j = 0; j < sj; ++j) {
          double* cc = ct + j * ldc;
          if (rows) {
            for (std::size_t i = 0; i < si; ++i) cc[i] = s2_ * (cc[i] + ht[j + i * sj]);
          } else {
            for (std::size_t i = 0; i < si; ++i) cc[i] = s2_ * cc[i];
          }
        }
      }
    }
  };
  if (nthreads <= 1) {
    work(0);
    return;
  }
  // A thread that cannot start leaves its share to this one, and those started are always joined.
  std::vector<std::thread> pool;
  int started = 1;
  try {
    for (; started < nthreads; ++started) pool.emplace_back(work, started);
  } catch (const std::system_error&) {
  }
  try {
    work(0);
    for (int t = started; t < nthreads; ++t) work(t);
  } catch (...) {
    for (std::thread& t : pool) t.join();
    throw;
  }
  for (std::thread& t : pool) t.join();
}

void form_g_integer(genomevar& g, std::size_t tile, int threads, AllocationReporter& report) {
  const std::size_t n = static_cast<std::size_t>(std::max(g.nanimals, 0));
  double* G = g.gmatrix.data();
  if (n > 0) {
    const IntegerProduct product(g, threads, report);
    const std::uint64_t nloci = static_cast<std::uint64_t>(g.nloci);
    for (std::size_t j0 = 0; j0 < n; j0 += tile) {
      const std::size_t nj = std::min(tile, n - j0);
      for (std::size_t i0 = 0; i0 <= j0; i0 += tile) {
        product.block(i0, std::min(tile, n - i0), j0, nj, G + i0 + j0 * n, n, true);
      }
      // The work done grows with the square of the columns finished; shown in loci.
      const double done = static_cast<double>(j0 + nj) / static_cast<double>(n);
      progress::advance_to(static_cast<std::uint64_t>(done * done * static_cast<double>(nloci)));
    }
    mirror_upper(G, n);
  }
  g.xclass.reset();
  g.xvalue.reset();
  g.xcentred.reset();
  g.mfreq.reset();
}

}  // namespace relmat::kernel

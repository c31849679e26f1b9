// The integer path of the product: the algebra is in intproduct.hpp.
#include "kernel/intproduct.hpp"

#include <dlfcn.h>
#include <immintrin.h>
#include <oneapi/dnnl/dnnl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace relmat::kernel {

namespace {

std::atomic<ProductPath> g_forced{ProductPath::kAuto};

// Rows (or columns) summed at a time by the sparse terms: 128 doubles stay in sixteen AVX-512
// registers while an animal's missing genotypes stream past.
constexpr std::size_t kGroup = 128;
// An animal's missing genotype: its locus in the low 30 bits, its class less kBothMissing above.
constexpr std::uint32_t kLocusBits = 30;
constexpr std::uint32_t kLocusMask = (1u << kLocusBits) - 1;
// Missing genotypes ahead whose rows of Y are fetched early: their loci are scattered.
constexpr std::size_t kAhead = 16;
// Loci per chunk of the sparse terms: 128 rows of Y over them take 256 KiB.
constexpr std::size_t kChunkLoci = 2048;
// 5 x 5 x loci must stay below 2^31, and a locus must fit in kLocusBits.
constexpr std::uint64_t kMaxLoci = 85'000'000;

// oneDNN runs its product on OpenMP threads. Their number is set through the OpenMP runtime that
// oneDNN loaded, found at run time so that relmat itself needs no OpenMP.
void limit_openmp_threads(int n) {
  using SetThreads = void (*)(int);
  static const SetThreads set =
      reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "omp_set_num_threads"));
  if (set) set(n);
}

// out[r] = sum over the missing genotypes in ent[0, count) of e(entry) w(r, locus(entry)) for
// rows r < m, where w is the class y(r, l) = y[r + l * n] itself or, with kDosage, its expected
// dosage d = y + e. Sums run in entry order. Here e y is a converted product the compiler
// vectorises, and the few rows with a missing allele get e e(y) after it, found eight classes at
// a time (a byte above 2 sets its top bit when 125 is added).
template <bool kDosage>
[[gnu::always_inline]] inline void sum_rows_any(const std::uint8_t* y, std::size_t n, std::size_t m,
                                                const std::uint32_t* ent, std::size_t count,
                                                const double* etab, double* out) {
  std::fill(out, out + m, 0.0);
  for (std::size_t t = 0; t < count; ++t) {
    if (t + kAhead < count) {
      const std::uint8_t* q = y + (ent[t + kAhead] & kLocusMask) * n;
      for (std::size_t r = 0; r < m; r += 64) __builtin_prefetch(q + r);
    }
    const std::size_t l = ent[t] & kLocusMask;
    const double* el = etab + 3 * l;
    const double e = el[ent[t] >> kLocusBits];
    const std::uint8_t* p = y + l * n;
    for (std::size_t r = 0; r < m; ++r) out[r] += e * static_cast<double>(p[r]);
    if (!kDosage) continue;
    std::size_t r = 0;
    for (; r + 8 <= m; r += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + r, 8);
      if (((w + 0x7d7d7d7d7d7d7d7dULL) & 0x8080808080808080ULL) == 0) continue;
      for (std::size_t q = r; q < r + 8; ++q) {
        if (p[q] >= kBothMissing) out[q] += e * el[p[q] - kBothMissing];
      }
    }
    for (; r < m; ++r) {
      if (p[r] >= kBothMissing) out[r] += e * el[p[r] - kBothMissing];
    }
  }
}

template <bool kDosage>
__attribute__((target("avx2"))) void sum_rows_avx2(const std::uint8_t* y, std::size_t n,
                                                   std::size_t m, const std::uint32_t* ent,
                                                   std::size_t count, const double* etab,
                                                   double* out) {
  sum_rows_any<kDosage>(y, n, m, ent, count, etab, out);
}

// The same for m = kGroup rows on AVX-512: the table is one register and each 8 rows take one
// widening load, one permute and one add.
template <bool kDosage>
__attribute__((target("avx512f,avx512dq,avx512bw,avx512vl"))) void sum_rows_avx512(
    const std::uint8_t* y, std::size_t n, const std::uint32_t* ent, std::size_t count,
    const double* etab, double* out) {
  static_assert(kGroup == 128);
  const __m512d steps = _mm512_setr_pd(0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 0.0, 0.0);
  __m512d acc[16];
#pragma GCC unroll 16
  for (int b = 0; b < 16; ++b) acc[b] = _mm512_setzero_pd();
  for (std::size_t t = 0; t < count; ++t) {
    if (t + kAhead < count) {
      const char* q = reinterpret_cast<const char*>(y + (ent[t + kAhead] & kLocusMask) * n);
      _mm_prefetch(q, _MM_HINT_T0);
      _mm_prefetch(q + 64, _MM_HINT_T0);
      _mm_prefetch(q + 127, _MM_HINT_T0);  // 128 rows span three lines unless aligned
      _mm_prefetch(reinterpret_cast<const char*>(etab + 3 * (ent[t + kAhead] & kLocusMask)),
                   _MM_HINT_T0);
    }
    const std::size_t l = ent[t] & kLocusMask;
    const double* el = etab + 3 * l;
    __m512d w = steps;
    if (kDosage) w = _mm512_add_pd(w, _mm512_maskz_expandloadu_pd(0x38, el));  // lanes 3, 4, 5
    const __m512d tbl = _mm512_mul_pd(_mm512_set1_pd(el[ent[t] >> kLocusBits]), w);
    const std::uint8_t* p = y + l * n;
#pragma GCC unroll 16
    for (int b = 0; b < 16; ++b) {
      const __m512i v = _mm512_maskz_cvtepu8_epi64(
          0xff, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 8 * b)));
      acc[b] = _mm512_add_pd(acc[b], _mm512_maskz_permutexvar_pd(0xff, v, tbl));
    }
  }
#pragma GCC unroll 16
  for (int b = 0; b < 16; ++b) _mm512_storeu_pd(out + 8 * b, acc[b]);
}

bool cpu_has_avx512() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                          __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
  return has;
}

template <bool kDosage>
void sum_rows(const std::uint8_t* y, std::size_t n, std::size_t m, const std::uint32_t* ent,
              std::size_t count, const double* etab, double* out) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (m == kGroup && cpu_has_avx512()) {
    sum_rows_avx512<kDosage>(y, n, ent, count, etab, out);
  } else if (avx2) {
    sum_rows_avx2<kDosage>(y, n, m, ent, count, etab, out);
  } else {
    sum_rows_any<kDosage>(y, n, m, ent, count, etab, out);
  }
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

// The rows of column group `grp` of a block that are wanted: all, or those down to the diagonal.
std::size_t wanted_rows(std::size_t i0, std::size_t ni, std::size_t j0, std::size_t nj,
                        std::size_t grp, bool upper) {
  const std::size_t J1 = j0 + std::min(nj, (grp + 1) * kGroup);
  if (!upper) return ni;
  return J1 > i0 ? std::min(ni, J1 - i0) : 0;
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

std::uint64_t count_missing(const Classes& x) {
  std::uint64_t m = 0;
  for (std::size_t l = 0; l < x.k; ++l) m += missing_in(x.xclass + l * x.n, x.n);
  return m;
}

double max_missing_share() { return cpu_has_avx512() ? 0.08 : 0.02; }

ProductPath choose_product_path(const Classes& x) {
  return choose_product_path(x.n, x.k, x.xfactor, [&x] { return count_missing(x); });
}

ProductPath choose_product_path(std::uint64_t animals, std::uint64_t loci, double xfactor,
                                const std::function<std::uint64_t()>& missing) {
  if (xfactor == 0.0 || !std::isfinite(xfactor) || animals == 0 || loci == 0 || loci > kMaxLoci) {
    return ProductPath::kDouble;
  }
  const ProductPath forced = g_forced;
  if (forced != ProductPath::kAuto) return forced;
  if (!cpu_has_int8_dot()) return ProductPath::kDouble;
  const double genotypes = static_cast<double>(animals) * static_cast<double>(loci);
  return static_cast<double>(missing()) <= max_missing_share() * genotypes ? ProductPath::kInteger
                                                                           : ProductPath::kDouble;
}

IntegerProduct::IntegerProduct(const Classes& x, int threads, AllocationReporter& report)
    : report_(&report),
      n_(x.n),
      k_(x.k),
      threads_(std::max(threads, 1)),
      s2_(x.xfactor * x.xfactor),
      y_(x.xclass),
      pool_(threads_) {
  std::vector<double> mu(k_);
  etab_ = allocate<double>(report, "locus tables", 3 * k_);
  for (std::size_t l = 0; l < k_; ++l) {
    const double* v = x.xcentred + kClasses * l;
    mu[l] = -v[kLowLow];
    mumu_ += mu[l] * mu[l];
    for (int c = kBothMissing; c <= kMissingHigh; ++c) {
      etab_[3 * l + (c - kBothMissing)] = v[c] + mu[l] - c;
    }
  }
  if (n_ > std::numeric_limits<std::uint32_t>::max()) {
    throw Error(kExitMemory, "the integer path counts animals in 32 bits");
  }
  // The missing genotypes by animal, loci ascending: counted, then placed.
  arow_ = allocate<std::uint64_t>(report, "missing genotypes", n_ + 1);
  for (std::size_t l = 0; l < k_; ++l) {
    const std::uint8_t* col = y_ + l * n_;
    for (std::size_t i = 0; i < n_; ++i) arow_[i + 1] += col[i] >= kBothMissing;
  }
  for (std::size_t i = 0; i < n_; ++i) arow_[i + 1] += arow_[i];
  nmissing_ = arow_[n_];
  aent_ = allocate<std::uint32_t>(report, "missing genotypes", nmissing_);
  if (nmissing_ > 0) {
    std::vector<std::uint64_t> next(arow_.data(), arow_.data() + n_);
    for (std::size_t l = 0; l < k_; ++l) {
      const std::uint8_t* col = y_ + l * n_;
      for (std::size_t i = 0; i < n_; ++i) {
        if (col[i] >= kBothMissing) {
          aent_[next[i]++] = static_cast<std::uint32_t>(l) |
                             static_cast<std::uint32_t>(col[i] - kBothMissing) << kLocusBits;
        }
      }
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
  for (std::size_t i = 0; i < n_; ++i) {
    for (std::uint64_t t = arow_[i]; t < arow_[i + 1]; ++t) {
      const std::size_t l = aent_[t] & kLocusMask;
      u_[i] += etab_[3 * l + (aent_[t] >> kLocusBits)] * mu[l];
    }
  }
}

void IntegerProduct::product_tile(std::size_t i0, std::size_t ni, std::size_t j0, std::size_t nj,
                                  std::int32_t* acc, bool accumulate) const {
  if (ni == 0 || nj == 0) return;
  // Y(I) Y(J)' in 32-bit integers. In oneDNN's row-major terms this is the nj x ni matrix
  // Y(J) Y(I)' (A = Y(J) read transposed from the column-major store, B = Y(I)'), which is the
  // column-major ni x nj block.
  if (k_ == 0) {
    if (!accumulate) std::fill(acc, acc + ni * nj, 0);
    return;
  }
  limit_openmp_threads(threads_);
  const std::int32_t zero = 0;
  const dnnl_dim_t n = static_cast<dnnl_dim_t>(n_);
  const dnnl_status_t st =
      dnnl_gemm_u8s8s32('T', 'N', 'F', static_cast<dnnl_dim_t>(nj), static_cast<dnnl_dim_t>(ni),
                        static_cast<dnnl_dim_t>(k_), 1.0f, y_ + j0, n, 0,
                        reinterpret_cast<const std::int8_t*>(y_ + i0), n, 0,
                        accumulate ? 1.0f : 0.0f, acc, static_cast<dnnl_dim_t>(ni), &zero);
  if (st != dnnl_success) {
    throw Error(kExitMemory, "the 8-bit product of the integer path failed (oneDNN status " +
                                 std::to_string(static_cast<int>(st)) + ")");
  }
}

void IntegerProduct::block(std::size_t i0, std::size_t ni, std::size_t j0, std::size_t nj,
                           double* c, std::size_t ldc, bool upper) const {
  if (ni == 0 || nj == 0) return;
  // Everything the pool's threads write besides c is held before they start.
  reserve_scratch(ni, nj);
  std::int32_t* const acc = tile_.data();
  product_tile(i0, ni, j0, nj, acc, false);
  const std::size_t ngroups = (nj + kGroup - 1) / kGroup;
  auto rows_of = [&](std::size_t grp) { return wanted_rows(i0, ni, j0, nj, grp, upper); };

  // Y Y' and the rank-one terms, by column group.
  in_parallel(ngroups, [&](std::size_t first, std::size_t step) {
    for (std::size_t grp = first; grp < ngroups; grp += step) {
      const std::size_t rows = rows_of(grp);
      const std::size_t jt = grp * kGroup, sj = std::min(kGroup, nj - jt);
      for (std::size_t j = 0; j < sj && rows > 0; ++j) {
        const std::int32_t* a = acc + (jt + j) * ni;
        const double base = mumu_ - u_[j0 + jt + j];
        double* cc = c + (jt + j) * ldc;
        for (std::size_t i = 0; i < rows; ++i) {
          cc[i] = (static_cast<double>(a[i]) + base) - u_[i0 + i];
        }
      }
    }
  });
  add_sparse(i0, ni, j0, nj, c, ldc, upper, true);
}

void IntegerProduct::add_sparse(std::size_t i0, std::size_t ni, std::size_t j0, std::size_t nj,
                                double* c, std::size_t ldc, bool upper, bool scale) const {
  if (ni == 0 || nj == 0) return;
  reserve_scratch(ni, nj);
  const std::size_t ngroups = (nj + kGroup - 1) / kGroup;
  auto rows_of = [&](std::size_t grp) { return wanted_rows(i0, ni, j0, nj, grp, upper); };
  // D E' by row group: column j adds e(j, l) D(R, l) for each locus l where animal j misses an
  // allele. The loci go in chunks whose rows of Y stay in the second-level cache while every
  // column of the block passes over them.
  const std::size_t nrowgroups = (ni + kGroup - 1) / kGroup;
  in_parallel(nrowgroups, [&](std::size_t first, std::size_t step) {
    for (std::size_t rg = first; rg < nrowgroups; rg += step) {
      const std::size_t it = rg * kGroup, m = std::min(kGroup, ni - it);
      // Columns whose wanted rows reach this row group.
      std::size_t jfirst = 0;
      if (upper) jfirst = i0 + it > j0 ? i0 + it - j0 : 0;
      if (jfirst >= nj) continue;
      double* cr = c + it + jfirst * ldc;
      sum_by_chunk<true>(j0 + jfirst, nj - jfirst, y_ + i0 + it, m,
                         pos_.data() + first * pos_stride_, [&](std::size_t j, const double* sum) {
                           double* cc = cr + j * ldc;
                           for (std::size_t r = 0; r < m; ++r) cc[r] += sum[r];
                         });
    }
  });

  // E Y' by column group: row i adds e(i, l) Y(C, l)' the same way; then s^2.
  in_parallel(ngroups, [&](std::size_t first, std::size_t step) {
    for (std::size_t grp = first; grp < ngroups; grp += step) {
      const std::size_t rows = rows_of(grp);
      const std::size_t jt = grp * kGroup, sj = std::min(kGroup, nj - jt);
      double* cg = c + jt * ldc;
      sum_by_chunk<false>(i0, rows, y_ + j0 + jt, sj, pos_.data() + first * pos_stride_,
                          [&](std::size_t i, const double* sum) {
                            for (std::size_t j = 0; j < sj; ++j) cg[i + j * ldc] += sum[j];
                          });
      for (std::size_t j = 0; j < sj && scale; ++j) {
        double* cc = cg + j * ldc;
        for (std::size_t i = 0; i < rows; ++i) cc[i] *= s2_;
      }
    }
  });
}

template <bool kDosage, class Add>
void IntegerProduct::sum_by_chunk(std::size_t a0, std::size_t count, const std::uint8_t* y,
                                  std::size_t m, std::uint64_t* pos, Add add) const {
  if (count == 0) return;
  std::copy_n(arow_.data() + a0, count, pos);
  alignas(64) double sum[kGroup];
  for (std::size_t l0 = 0; l0 < k_; l0 += kChunkLoci) {
    const std::uint32_t lend = static_cast<std::uint32_t>(std::min(k_, l0 + kChunkLoci));
    for (std::size_t a = 0; a < count; ++a) {
      const std::uint64_t from = pos[a], to = arow_[a0 + a + 1];
      std::uint64_t t = from;
      while (t < to && (aent_[t] & kLocusMask) < lend) ++t;
      pos[a] = t;
      if (t == from) continue;
      sum_rows<kDosage>(y, n_, m, aent_.data() + from, t - from, etab_.data(), sum);
      add(a, static_cast<const double*>(sum));
    }
  }
}

void IntegerProduct::in_parallel(std::size_t items,
                                 const std::function<void(std::size_t, std::size_t)>& work) const {
  // Thread t takes items t, t + parts, ...: which thread sums an item never changes its sums.
  const std::size_t parts = std::min(static_cast<std::size_t>(pool_.size()), items);
  if (parts == 0) return;
  pool_.run(static_cast<int>(parts), [&](int t) { work(static_cast<std::size_t>(t), parts); });
}

void IntegerProduct::reserve_scratch(std::size_t ni, std::size_t nj) const {
  // Mapping and first touching a fresh 4 MiB tile for every block costs more than the product of
  // a block over few loci, so both arrays are kept between blocks.
  if (tile_.size() < ni * nj) {
    tile_.reset();
    tile_ = allocate<std::int32_t>(*report_, "integer tile", count_product(ni, nj));
  }
  const std::size_t stride = std::max(ni, nj);
  if (pos_stride_ < stride) {
    pos_.reset();
    pos_stride_ = 0;
    pos_ = allocate<std::uint64_t>(*report_, "sparse-term positions",
                                   count_product(static_cast<std::uint64_t>(pool_.size()), stride));
    pos_stride_ = stride;
  }
}

}  // namespace relmat::kernel

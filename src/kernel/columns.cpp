// Columns, the diagonal and the total of G summed locus by locus: the orders are in columns.hpp.
#include "kernel/columns.hpp"

#include <immintrin.h>

#include <algorithm>
#include <utility>

namespace relmat::kernel {

namespace {

using i32 = std::int32_t;
using i64 = std::int64_t;
using u64 = std::uint64_t;

// Candidates summed together by one pass of 8 animals over a chunk of loci: their sums stay in
// 16 of AVX-512's 32 registers.
constexpr i64 kColumnsAtOnce = 16;
// Groups of four loci per chunk: a chunk's tables (24 KiB) stay in L1, and the sums are loaded
// and stored once per 128 loci.
constexpr i64 kGroupsPerChunk = 32;
// A thread's tables for a chunk: the loci's class values (8 a locus, 6 used) and the candidates'
// own values at each locus.
constexpr i64 kValueDoubles = kGroupsPerChunk * 4 * 8;
constexpr i64 kTableDoubles = kValueDoubles + kGroupsPerChunk * 4 * kColumnsAtOnce;
static_assert(kTableDoubles == kColumnScratchDoubles);

// The tables of `groups` groups from locus l0 for candidates q[0 .. nq): val[(4 g + t) * 8 + c] =
// v(c, l) and own[(4 g + t) * kColumnsAtOnce + b] = v(c_ql, l), l = l0 + 4 g + t; both 0 past
// the last locus, so that the padding adds +0 as loci of zeros do.
void fill_tables(const Classes& x, std::size_t l0, i64 groups, const i32* q, i64 nq, double* val,
                 double* own) {
  for (i64 lt = 0; lt < 4 * groups; ++lt) {
    const std::size_t l = l0 + static_cast<std::size_t>(lt);
    double* row = val + lt * 8;
    double* mine = own + lt * kColumnsAtOnce;
    std::fill(row, row + 8, 0.0);
    std::fill(mine, mine + kColumnsAtOnce, 0.0);
    if (l >= x.k) continue;
    const double* v = x.xvalue + kClasses * l;
    std::copy(v, v + kClasses, row);
    for (i64 b = 0; b < nq; ++b) mine[b] = v[x.xclass[l * x.n + static_cast<std::size_t>(q[b])]];
  }
}

// out[b][i] for animals [i0, i1) and candidates b < nb over one chunk; cls[4 g + t] is the classes
// of the chunk's locus 4 g + t (any locus's past the last).
void sum_chunk(const std::uint8_t* const* cls, i64 groups, const double* val, const double* own,
               i64 nb, i64 i0, i64 i1, double* const* out) {
  for (i64 g = 0; g < groups; ++g) {
    const std::uint8_t* const* cg = cls + 4 * g;
    const double* v = val + g * 32;
    const double* o = own + g * 4 * kColumnsAtOnce;
    for (i64 b = 0; b < nb; ++b) {
      const double o0 = o[b], o1 = o[kColumnsAtOnce + b];
      const double o2 = o[2 * kColumnsAtOnce + b], o3 = o[3 * kColumnsAtOnce + b];
      double* col = out[b];
      for (i64 i = i0; i < i1; ++i) {
        col[i] += ((v[cg[0][i]] * o0 + v[8 + cg[1][i]] * o1) + v[16 + cg[2][i]] * o2) +
                  v[24 + cg[3][i]] * o3;
      }
    }
  }
}

// The same with AVX-512, NB candidates at a time: the class values of 8 animals at a locus are
// one permutation, shared by the candidates, and each candidate's product one multiplication (the
// product v(c_il) v(c_ql) as the scalar loop rounds it); the sums of 8 animals stay in registers
// over the chunk.
template <int NB>
__attribute__((target("avx512f"))) void sum_chunk_avx512(const std::uint8_t* const* cls, i64 groups,
                                                         const double* val, const double* own,
                                                         i64 i0, i64 i1, double* const* out) {
  i64 i = i0;
  for (; i + 8 <= i1; i += 8) {
    __m512d acc[NB];
    for (int b = 0; b < NB; ++b) acc[b] = _mm512_loadu_pd(out[b] + i);
    for (i64 g = 0; g < groups; ++g) {
      __m512d z[4];
      for (int t = 0; t < 4; ++t) {
        const __m128i c = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cls[4 * g + t] + i));
        z[t] = _mm512_maskz_permutexvar_pd(0xff, _mm512_maskz_cvtepu8_epi64(0xff, c),
                                           _mm512_loadu_pd(val + (4 * g + t) * 8));
      }
      const double* o = own + g * 4 * kColumnsAtOnce;
      for (int b = 0; b < NB; ++b) {
        const __m512d m0 = _mm512_mul_pd(z[0], _mm512_set1_pd(o[b]));
        const __m512d m1 = _mm512_mul_pd(z[1], _mm512_set1_pd(o[kColumnsAtOnce + b]));
        const __m512d m2 = _mm512_mul_pd(z[2], _mm512_set1_pd(o[2 * kColumnsAtOnce + b]));
        const __m512d m3 = _mm512_mul_pd(z[3], _mm512_set1_pd(o[3 * kColumnsAtOnce + b]));
        acc[b] = _mm512_add_pd(acc[b], _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(m0, m1), m2), m3));
      }
    }
    for (int b = 0; b < NB; ++b) _mm512_storeu_pd(out[b] + i, acc[b]);
  }
  if (i < i1) sum_chunk(cls, groups, val, own, NB, i, i1, out);
}

}  // namespace

void diagonal(const Classes& x, double* d) {
  std::fill(d, d + x.n, 0.0);
  for (std::size_t l = 0; l < x.k; ++l) {
    const double* v = x.xvalue + kClasses * l;
    const double t[kClasses] = {v[0] * v[0], v[1] * v[1], v[2] * v[2],
                                v[3] * v[3], v[4] * v[4], v[5] * v[5]};
    const std::uint8_t* cls = x.xclass + l * x.n;
    for (std::size_t i = 0; i < x.n; ++i) d[i] += t[cls[i]];
  }
}

void columns(const Classes& x, const i32* q, i64 nq, double* const* out, WorkerPool& pool,
             double* scratch) {
  static const bool avx512 = __builtin_cpu_supports("avx512f");
  const i64 n = static_cast<i64>(x.n);
  for (i64 b = 0; b < nq; ++b) std::fill(out[b], out[b] + n, 0.0);
  if (nq == 0 || x.k == 0) return;
  const i64 vectors = (n + 7) / 8;
  const int parts = static_cast<int>(std::min<i64>(pool.size(), std::max<i64>(vectors / 64, 1)));
  pool.run(parts, [&](int part) {
    const i64 i0 = std::min(n, vectors * part / parts * 8);
    const i64 i1 = std::min(n, vectors * (part + 1) / parts * 8);
    double* val = scratch + part * kTableDoubles;
    double* own = val + kValueDoubles;
    const std::uint8_t* cls[4 * kGroupsPerChunk];
    for (std::size_t l0 = 0; l0 < x.k; l0 += 4 * kGroupsPerChunk) {
      const i64 groups = std::min<i64>(kGroupsPerChunk, static_cast<i64>((x.k - l0 + 3) / 4));
      for (i64 t = 0; t < 4 * groups; ++t) {
        const std::size_t l = std::min(l0 + static_cast<std::size_t>(t), x.k - 1);
        cls[t] = x.xclass + l * x.n;
      }
      for (i64 b0 = 0; b0 < nq; b0 += kColumnsAtOnce) {
        const i64 nb = std::min(kColumnsAtOnce, nq - b0);
        fill_tables(x, l0, groups, q + b0, nb, val, own);
        if (!avx512) {
          sum_chunk(cls, groups, val, own, nb, i0, i1, out + b0);
          continue;
        }
        // nb as a sum of powers of two, each a fixed count of registers.
        using Kernel = decltype(&sum_chunk_avx512<1>);
        static constexpr std::pair<i64, Kernel> kWidths[] = {{16, &sum_chunk_avx512<16>},
                                                             {8, &sum_chunk_avx512<8>},
                                                             {4, &sum_chunk_avx512<4>},
                                                             {2, &sum_chunk_avx512<2>},
                                                             {1, &sum_chunk_avx512<1>}};
        i64 b = 0;
        for (const auto& [w, sum] : kWidths) {
          if (nb - b < w) continue;
          sum(cls, groups, val, own + b, i0, i1, out + b0 + b);
          b += w;
        }
      }
    }
  });
}

double total(const Classes& x, const std::vector<char>* in) {
  double total = 0.0;
  for (std::size_t l = 0; l < x.k; ++l) {
    const double* v = x.xvalue + kClasses * l;
    const std::uint8_t* cls = x.xclass + l * x.n;
    u64 count[kClasses] = {0, 0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < x.n; ++i) {
      if (!in || (*in)[i]) ++count[cls[i]];
    }
    double s = 0.0;
    for (int c = 0; c < kClasses; ++c) s += static_cast<double>(count[c]) * v[c];
    total += s * s;
  }
  return total;
}

}  // namespace relmat::kernel

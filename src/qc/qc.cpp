#include "qc/qc.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "genotype/markers.hpp"
#include "matrix/backend.hpp"
#include "state/genotype_class.hpp"

namespace relmat::qc {

namespace {

using i64 = std::int64_t;
using u64 = std::uint64_t;

// Ties in the exact test are equal probabilities that the recurrences reach by different
// roundings: within this relative distance they count as equal.
constexpr double kTieTolerance = 1e-10;
// A tail term this far below the observed one no longer changes a double sum.
constexpr double kNegligible = 1e-18;

// Two bits a genotype, as planes a and b side by side in each word pair: missing 00, low
// homozygote 01, high homozygote 10, any other called genotype 11.

// Transposes a 64 x 64 bit matrix in place: bit j of word i becomes bit i of word j.
void transpose64(u64* x) {
  u64 m = 0x00000000FFFFFFFFull;
  for (unsigned j = 32; j != 0; j >>= 1, m ^= m << j) {
    for (unsigned k = 0; k < 64; k = ((k | j) + 1) & ~j) {
      const u64 t = ((x[k] >> j) ^ x[k | j]) & m;
      x[k] ^= t << j;
      x[k | j] ^= t;
    }
  }
}

// The planes of 64 animals (from `k0`, fewer at the end) at the `count` loci whose classes
// are rows n apart in `cls`: a[i] and b[i] for animal k0 + i, bit j for locus j.
void pack_block(const std::uint8_t* cls, std::size_t n, std::size_t count, std::size_t k0, u64* a,
                u64* b) {
  const std::size_t width = std::min<std::size_t>(64, n - k0);
  for (std::size_t j = 0; j < 64; ++j) {
    u64 ma = 0, mb = 0;
    if (j < count) {
      const std::uint8_t* c = cls + j * n + k0;
      std::size_t i = 0;
      for (; i + 16 <= width; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i));
        const __m128i het = _mm_cmpeq_epi8(v, _mm_set1_epi8(kHetOrOther));
        const __m128i high = _mm_or_si128(het, _mm_cmpeq_epi8(v, _mm_set1_epi8(kHighHigh)));
        const __m128i low = _mm_or_si128(het, _mm_cmpeq_epi8(v, _mm_set1_epi8(kLowLow)));
        ma |= static_cast<u64>(static_cast<unsigned>(_mm_movemask_epi8(high))) << i;
        mb |= static_cast<u64>(static_cast<unsigned>(_mm_movemask_epi8(low))) << i;
      }
      for (; i < width; ++i) {
        ma |= static_cast<u64>(c[i] == kHighHigh || c[i] == kHetOrOther) << i;
        mb |= static_cast<u64>(c[i] == kLowLow || c[i] == kHetOrOther) << i;
      }
    }
    a[j] = ma;
    b[j] = mb;
  }
  transpose64(a);
  transpose64(b);
}

// The two rows of one pair.
struct PairWords {
  const u64* p;  // the parent's word pairs
  const u64* o;  // the offspring's
};

inline u64 conflict_bits(u64 pa, u64 pb, u64 oa, u64 ob) {
  return ((pb & ~pa) & (oa & ~ob)) | ((pa & ~pb) & (ob & ~oa));
}

// Adds `add` at the loci of the set bits of x (bit j of word w: to[w * 64 + j]). Conflicts and
// missing genotypes are rare, so a walk over the set bits costs little.
inline void add_at(u64 x, std::size_t w, i64 add, i64* to) {
  for (; x != 0; x &= x - 1) to[w * 64 + static_cast<std::size_t>(__builtin_ctzll(x))] += add;
}

// A pair's conflicts and loci compared, under `mask`.
inline __attribute__((always_inline)) void pair_kernel(PairWords x, const u64* mask,
                                                       std::size_t words, i64& conflicts,
                                                       i64& compared) {
  i64 c = 0, k = 0;
  for (std::size_t w = 0; w < words; ++w) {
    const u64 pa = x.p[2 * w], pb = x.p[2 * w + 1], oa = x.o[2 * w], ob = x.o[2 * w + 1];
    c += __builtin_popcountll(conflict_bits(pa, pb, oa, ob) & mask[w]);
    k += __builtin_popcountll((pa | pb) & (oa | ob) & mask[w]);
  }
  conflicts = c;
  compared = k;
}

__attribute__((target("popcnt"))) void pair_counts_popcnt(PairWords x, const u64* mask,
                                                          std::size_t words, i64& conflicts,
                                                          i64& compared) {
  pair_kernel(x, mask, words, conflicts, compared);
}
void pair_counts_plain(PairWords x, const u64* mask, std::size_t words, i64& conflicts,
                       i64& compared) {
  pair_kernel(x, mask, words, conflicts, compared);
}

// The called genotypes of n classes by class. 32-bit lanes vectorise four times wider than
// 64-bit ones; the counts stay below 2^32.
struct ClassCounts {
  std::uint32_t low = 0, het = 0, high = 0;
};
ClassCounts count_classes(const std::uint8_t* c, std::size_t n) {
  ClassCounts r;
  for (std::size_t k = 0; k < n; ++k) {
    r.low += c[k] == kLowLow;
    r.het += c[k] == kHetOrOther;
    r.high += c[k] == kHighHigh;
  }
  return r;
}

// Calls at or above a least rate passes; a rate over nothing counts as complete.
bool rate_passes(i64 called, i64 total, double least) {
  if (least <= 0.0) return true;
  const double rate = total > 0 ? static_cast<double>(called) / static_cast<double>(total) : 1.0;
  return rate >= least;
}

// A share at or below a largest share passes; a share of nothing is 0.
double share_of(i64 part, i64 total) {
  return total > 0 ? static_cast<double>(part) / static_cast<double>(total) : 0.0;
}

}  // namespace

bool enabled(const settings& s) {
  return !file_name(s.qcfile).empty() || s.callrate_locus > 0.0 || s.callrate_animal > 0.0 ||
         s.hwe_pvalue > 0.0 || needs_pedigree(s);
}

bool needs_pedigree(const settings& s) { return s.mendel_locus > 0.0 || s.mendel_pair > 0.0; }

Thresholds thresholds_of(const settings& s) {
  return {s.callrate_locus, s.callrate_animal, s.hwe_pvalue, s.mendel_locus, s.mendel_pair};
}

double hwe_pvalue(i64 hom_low, i64 het, i64 hom_high) {
  const i64 n = hom_low + het + hom_high;
  if (n <= 0) return 1.0;
  const i64 rare = 2 * std::min(hom_low, hom_high) + het;  // copies of the rarer allele
  const double two_n = 2.0 * static_cast<double>(n);
  // The heterozygote counts of rare's parity, relative to one near the mode (Wigginton et al.):
  // P(h + 2) / P(h) = 4 r c / ((h + 2)(h + 1)) with r and c the rare and common homozygotes at h.
  i64 mid =
      static_cast<i64>(static_cast<double>(rare) * (two_n - static_cast<double>(rare)) / two_n);
  if ((mid & 1) != (rare & 1)) ++mid;
  if (mid > rare) mid -= 2;
  const auto up = [&](i64 h) {  // P(h + 2) / P(h)
    const double r = static_cast<double>((rare - h) / 2),
                 c = static_cast<double>(n - h - (rare - h) / 2);
    return 4.0 * r * c / (static_cast<double>(h + 2) * static_cast<double>(h + 1));
  };
  const auto down = [&](i64 h) {  // P(h - 2) / P(h)
    const double r = static_cast<double>((rare - h) / 2),
                 c = static_cast<double>(n - h - (rare - h) / 2);
    return static_cast<double>(h) * static_cast<double>(h - 1) / (4.0 * (r + 1.0) * (c + 1.0));
  };
  // The observed count's probability, walking from mid.
  double obs = 1.0;
  for (i64 h = mid; h < het; h += 2) obs *= up(h);
  for (i64 h = mid; h > het; h -= 2) obs *= down(h);
  if (!(obs > 0.0)) return 0.0;  // beyond double range: far below any threshold
  const double tie = obs * (1.0 + kTieTolerance);
  const double cutoff = obs * kNegligible;
  double total = 1.0, tail = 1.0 <= tie ? 1.0 : 0.0;
  double p = 1.0;
  for (i64 h = mid; h + 2 <= rare; h += 2) {
    p *= up(h);
    total += p;
    if (p <= tie) tail += p;
    if (p < cutoff && h + 2 > het) break;
  }
  p = 1.0;
  for (i64 h = mid; h - 2 >= 0; h -= 2) {
    p *= down(h);
    total += p;
    if (p <= tie) tail += p;
    if (p < cutoff && h - 2 < het) break;
  }
  return std::min(1.0, tail / total);
}

Outcome evaluate(const genotype_store& st, const std::vector<Pair>& all_pairs, const Thresholds& t,
                 Backend& be, AllocationReporter& report) {
  const std::size_t n = st.nanimals(), m = st.nloci0();
  Outcome o;
  o.called.assign(m, 0);
  o.hom_low.assign(m, 0);
  o.het.assign(m, 0);
  o.hom_high.assign(m, 0);
  o.hwe_p.assign(m, std::numeric_limits<double>::quiet_NaN());
  o.conflicts.assign(m, 0);
  o.compared.assign(m, 0);
  o.locus_filter.assign(m, kKept);
  o.animal_called.assign(n, 0);
  o.animal_filter.assign(n, kKept);

  // This process's loci: whole words of 64, so that its packed rows start at a word.
  const std::size_t words_all = (m + 63) / 64;
  const std::size_t P = static_cast<std::size_t>(be.processes());
  const std::size_t r = static_cast<std::size_t>(be.rank());
  const std::size_t w0 = words_all * r / P, w1 = words_all * (r + 1) / P;
  const std::size_t l0 = std::min(m, 64 * w0), l1 = std::min(m, 64 * w1);
  const std::size_t words = w1 - w0;

  // The animals of some pair get a packed row: two words per 64 of this process's loci.
  std::vector<std::int32_t> row(n, -1);
  std::size_t rows = 0;
  for (const Pair& p : all_pairs) {
    for (const std::int32_t k : {p.parent, p.offspring}) {
      if (row[static_cast<std::size_t>(k)] < 0)
        row[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(rows++);
    }
  }
  Array<u64> bits = allocate<u64>(report, "qc genotype bits", count_product(rows, 2 * words));
  std::vector<std::uint8_t> any_row((n + 63) / 64, 0);  // groups of 64 animals with a row
  for (std::size_t k = 0; k < n; ++k) any_row[k / 64] |= row[k] >= 0;

  // Pass over this process's loci: classes, counts over all animals, the locus call rate, the
  // animals' calls at the loci it keeps, and the packed rows.
  std::vector<std::uint8_t> cls(64 * n);
  std::vector<std::uint32_t> calls(n, 0);  // animal_called, in lanes that vectorise
  for (std::size_t w = w0; w < w1; ++w) {
    const std::size_t first = 64 * w, count = std::min<std::size_t>(64, m - first);
    for (std::size_t j = 0; j < count; ++j) {
      const std::size_t l = first + j;
      std::uint8_t* c = cls.data() + j * n;
      locus_classes(st, l, c);
      const ClassCounts cc = count_classes(c, n);
      o.hom_low[l] = cc.low, o.het[l] = cc.het, o.hom_high[l] = cc.high;
      o.called[l] = i64{cc.low} + cc.het + cc.high;
      if (!rate_passes(o.called[l], static_cast<i64>(n), t.callrate_locus)) continue;
      for (std::size_t k = 0; k < n; ++k) calls[k] += c[k] < kBothMissing;
    }
    if (rows == 0) continue;
    u64* dst = bits.data() + 2 * (w - w0);
    u64 a[64], b[64];
    for (std::size_t k0 = 0; k0 < n; k0 += 64) {
      if (!any_row[k0 / 64]) continue;
      pack_block(cls.data(), n, count, k0, a, b);
      for (std::size_t i = 0; i < 64 && k0 + i < n; ++i) {
        const std::int32_t at = row[k0 + i];
        if (at < 0) continue;
        u64* rw = dst + static_cast<std::size_t>(at) * 2 * words;
        rw[0] = a[i];
        rw[1] = b[i];
      }
    }
  }
  std::copy(calls.begin(), calls.end(), o.animal_called.begin());
  be.sum(o.called.data(), m);
  be.sum(o.animal_called.data(), n);

  // Locus call rate, then the animals' call rate over the loci kept.
  i64 live = static_cast<i64>(m);
  for (std::size_t l = 0; l < m; ++l) {
    if (!rate_passes(o.called[l], static_cast<i64>(n), t.callrate_locus)) {
      o.locus_filter[l] = kCallRate;
      --live;
    }
  }
  o.steps.push_back({"callrate_locus", t.callrate_locus, "loci", static_cast<i64>(m), live});
  o.animal_loci = live;
  i64 animals = static_cast<i64>(n);
  for (std::size_t k = 0; k < n; ++k) {
    if (!rate_passes(o.animal_called[k], o.animal_loci, t.callrate_animal)) {
      o.animal_filter[k] = kCallRate;
      --animals;
    }
  }
  o.steps.push_back(
      {"callrate_animal", t.callrate_animal, "animals", static_cast<i64>(n), animals});

  // The genotype counts over the kept animals: those of all animals unless some were removed.
  if (animals < static_cast<i64>(n)) {
    std::vector<std::uint8_t> kept(n);
    for (std::size_t k = 0; k < n; ++k) kept[k] = o.animal_filter[k] == kKept;
    for (std::size_t l = l0; l < l1; ++l) {
      if (o.locus_filter[l] != kKept) continue;
      locus_classes(st, l, cls.data());
      for (std::size_t k = 0; k < n; ++k) {
        if (!kept[k]) cls[k] = kBothMissing;
      }
      const ClassCounts cc = count_classes(cls.data(), n);
      o.hom_low[l] = cc.low, o.het[l] = cc.het, o.hom_high[l] = cc.high;
    }
  }
  for (std::size_t l = 0; l < m; ++l) {
    if (l < l0 || l >= l1 || o.locus_filter[l] != kKept)
      o.hom_low[l] = o.het[l] = o.hom_high[l] = 0;
  }
  be.sum(o.hom_low.data(), m);
  be.sum(o.het.data(), m);
  be.sum(o.hom_high.data(), m);

  // HWE, each locus tested by the process that counted it.
  const i64 before_hwe = live;
  if (t.hwe > 0.0) {
    std::vector<double> p(m, 0.0);
    for (std::size_t l = l0; l < l1; ++l) {
      if (o.locus_filter[l] == kKept) p[l] = hwe_pvalue(o.hom_low[l], o.het[l], o.hom_high[l]);
    }
    be.sum(p.data(), m);
    for (std::size_t l = 0; l < m; ++l) {
      if (o.locus_filter[l] != kKept) continue;
      o.hwe_p[l] = p[l];
      if (p[l] < t.hwe) {
        o.locus_filter[l] = kHwe;
        --live;
      }
    }
  }
  o.steps.push_back({"hwe", t.hwe, "loci", before_hwe, live});

  // The pairs of kept animals.
  for (const Pair& p : all_pairs) {
    if (o.animal_filter[static_cast<std::size_t>(p.parent)] == kKept &&
        o.animal_filter[static_cast<std::size_t>(p.offspring)] == kKept) {
      o.pairs.push_back(p);
    }
  }
  const auto words_of = [&](const Pair& p) {
    return PairWords{
        bits.data() + static_cast<std::size_t>(row[static_cast<std::size_t>(p.parent)]) * 2 * words,
        bits.data() +
            static_cast<std::size_t>(row[static_cast<std::size_t>(p.offspring)]) * 2 * words};
  };
  // This process's loci still in, as word masks.
  const auto masks = [&] {
    std::vector<u64> mask(words, 0);
    for (std::size_t l = l0; l < l1; ++l) {
      if (o.locus_filter[l] == kKept) mask[(l - l0) / 64] |= u64{1} << ((l - l0) % 64);
    }
    return mask;
  };

  // Pairs in conflict at each locus, and pairs compared: all pairs but those with a missing
  // genotype, found as each animal's missing genotypes once for every pair it is in, less the
  // pairs missing in both.
  const i64 before_mendel = live;
  if (t.mendel_locus > 0.0) {
    const std::vector<u64> mask = masks();
    std::vector<i64> conflicts(64 * words, 0), missing(64 * words, 0);
    std::vector<i64> in_pairs(n, 0);
    for (const Pair& p : o.pairs) {
      ++in_pairs[static_cast<std::size_t>(p.parent)];
      ++in_pairs[static_cast<std::size_t>(p.offspring)];
    }
    for (std::size_t k = 0; k < n; ++k) {
      if (in_pairs[k] == 0) continue;
      const u64* x = bits.data() + static_cast<std::size_t>(row[k]) * 2 * words;
      for (std::size_t w = 0; w < words; ++w) {
        add_at(~(x[2 * w] | x[2 * w + 1]) & mask[w], w, in_pairs[k], missing.data());
      }
    }
    for (const Pair& p : o.pairs) {
      const PairWords x = words_of(p);
      for (std::size_t w = 0; w < words; ++w) {
        const u64 pa = x.p[2 * w], pb = x.p[2 * w + 1], oa = x.o[2 * w], ob = x.o[2 * w + 1];
        add_at(conflict_bits(pa, pb, oa, ob) & mask[w], w, 1, conflicts.data());
        add_at(~(pa | pb) & ~(oa | ob) & mask[w], w, -1, missing.data());
      }
    }
    const i64 npairs = static_cast<i64>(o.pairs.size());
    for (std::size_t l = l0; l < l1; ++l) {
      if (o.locus_filter[l] != kKept) continue;
      o.conflicts[l] = conflicts[l - l0];
      o.compared[l] = npairs - missing[l - l0];
    }
    be.sum(o.conflicts.data(), m);
    be.sum(o.compared.data(), m);
    for (std::size_t l = 0; l < m; ++l) {
      if (o.locus_filter[l] == kKept && share_of(o.conflicts[l], o.compared[l]) > t.mendel_locus) {
        o.locus_filter[l] = kMendel;
        --live;
      }
    }
  }
  o.steps.push_back({"mendel_locus", t.mendel_locus, "loci", before_mendel, live});

  // Each pair over the loci kept.
  {
    static const bool popcnt = __builtin_cpu_supports("popcnt");
    const std::vector<u64> mask = masks();
    const std::size_t np = o.pairs.size();
    o.pair_conflicts.assign(np, 0);
    o.pair_compared.assign(np, 0);
    for (std::size_t i = 0; i < np; ++i) {
      (popcnt ? pair_counts_popcnt : pair_counts_plain)(words_of(o.pairs[i]), mask.data(), words,
                                                        o.pair_conflicts[i], o.pair_compared[i]);
    }
    be.sum(o.pair_conflicts.data(), np);
    be.sum(o.pair_compared.data(), np);
    o.flagged.assign(np, 0);
    i64 clean = static_cast<i64>(np);
    for (std::size_t i = 0; i < np; ++i) {
      if (t.mendel_pair > 0.0 &&
          share_of(o.pair_conflicts[i], o.pair_compared[i]) > t.mendel_pair) {
        o.flagged[i] = 1;
        --clean;
      }
    }
    o.steps.push_back({"mendel_pair", t.mendel_pair, "pairs", static_cast<i64>(np), clean});
  }
  return o;
}

}  // namespace relmat::qc

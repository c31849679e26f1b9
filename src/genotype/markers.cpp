#include "genotype/markers.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"

namespace relmat {

void warn_about_ids(std::span<const std::int32_t> idtemp, const std::string& source, bool pedigree,
                    const std::string& inverse, std::ostream& warn) {
  std::vector<std::int32_t> ids(idtemp.begin(), idtemp.end());
  const std::size_t n = ids.size();
  std::sort(ids.begin(), ids.end());
  std::size_t shared = 0, example = 0;
  for (std::size_t k = 1; k < n; ++k) {
    if (ids[k] == ids[k - 1] && (k == 1 || ids[k - 1] != ids[k - 2])) {
      if (shared++ == 0) example = k;
    }
  }
  if (shared > 0 && !pedigree) {
    warn << "relmat: warning: " << source << ": " << shared << (shared == 1 ? " ID is" : " IDs are")
         << " carried by more than one record (ID " << ids[example]
         << " first); without a pedigree each record is an animal of its own in G\n";
  } else if (shared > 0) {
    // The records in file order, up to the first that repeats an ID.
    std::unordered_map<std::int32_t, std::size_t> first;
    first.reserve(n);
    std::size_t k = 0;
    while (first.emplace(idtemp[k], k).second) ++k;
    const std::int32_t id = idtemp[k];
    warn << "relmat: warning: " << source << ": ID " << id << " is carried by records "
         << first[id] + 1 << " and " << k + 1;
    if (shared > 1) warn << " (one of " << shared << " IDs carried by more than one record)";
    warn << ": with a pedigree an ID is one animal, so the pedigree check stops the run "
            "(\"inconsysyent in numbers of animals\") while two records carry it\n";
  }
  if (!inverse.empty() && std::binary_search(ids.begin(), ids.end(), 0)) {
    warn << "relmat: warning: " << source << ": an animal has ID 0, the IDs of the first record "
         << "of " << inverse << " (0 0 log-determinant): a reader may take that record for one of "
         << "its elements\n";
  }
}

Array<std::int32_t> find_base_animals(std::span<const std::int32_t> ids,
                                      std::span<const std::int32_t> idbase, RecordWriter& console) {
  const std::size_t n = ids.size();
  std::unordered_map<std::int32_t, std::size_t> first;  // ID -> first animal with it
  first.reserve(n);
  for (std::size_t k = n; k-- > 0;) first[ids[k]] = k;
  std::vector<std::uint8_t> base(n, 0);
  std::size_t found = 0;
  for (const std::int32_t id : idbase) {
    const auto it = first.find(id);
    if (it != first.end() && !base[it->second]) {
      base[it->second] = 1;
      ++found;
    }
  }
  Array<std::int32_t> basepos = allocate<std::int32_t>(console, "basepos", found);
  std::size_t m = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (base[k]) basepos[m++] = static_cast<std::int32_t>(k);
  }
  return basepos;
}

namespace {

// What the coding works on, under the run's names: the settings and counts it reads, the pass's
// arrays it fills and nloci, which it finds.
struct Work {
  const settings& s;
  std::int32_t nloci0, nanimals, nloci = 0;
  genotype_store& xmk2;
  Array<double>& mfreq;
  Array<std::int32_t>& idnumcode;
  std::span<const std::int32_t> basepos;
  std::span<const std::uint8_t> qcdrop;
};

struct LocusCodes {
  std::int32_t low = 0, high = 0;
};

// Smallest and largest non-zero code over the 2n raw codes of a wide locus (0, 0 when all are
// 0). The codes are flipped to unsigned order (x ^ 0x80) for the SSE2 byte minimum and maximum;
// a zero becomes the neutral element of each.
LocusCodes low_high(const std::int8_t* a, std::size_t n2) {
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80)), zero = _mm_setzero_si128();
  __m128i lo = _mm_set1_epi8(-1), hi = zero;
  std::size_t k = 0;
  for (; k + 16 <= n2; k += 16) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k));
    const __m128i z = _mm_cmpeq_epi8(c, zero);
    const __m128i u = _mm_xor_si128(c, flip);
    lo = _mm_min_epu8(lo, _mm_or_si128(u, z));
    hi = _mm_max_epu8(hi, _mm_andnot_si128(z, u));
  }
  alignas(16) std::uint8_t lv[16], hv[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(lv), lo);
  _mm_store_si128(reinterpret_cast<__m128i*>(hv), hi);
  int ulo = 255, uhi = 0;
  for (int i = 0; i < 16; ++i) ulo = std::min<int>(ulo, lv[i]), uhi = std::max<int>(uhi, hv[i]);
  for (; k < n2; ++k) {
    if (a[k] == 0) continue;
    const int u = static_cast<std::uint8_t>(a[k]) ^ 0x80;
    ulo = std::min(ulo, u);
    uhi = std::max(uhi, u);
  }
  if (ulo > uhi) return {0, 0};  // no non-zero code at all
  return {ulo - 128, uhi - 128};
}

// Number of codes equal to v, counted in byte lanes 255 steps at a time.
std::uint64_t count_equal(const std::int8_t* x, std::size_t n, std::int8_t v) {
  std::uint64_t total = 0;
  const __m128i vv = _mm_set1_epi8(v);
  std::size_t k = 0;
  while (n - k >= 16) {
    const std::size_t steps = std::min<std::size_t>((n - k) / 16, 255);
    __m128i acc = _mm_setzero_si128();
    for (std::size_t s = 0; s < steps; ++s, k += 16) {
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + k));
      acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(c, vv));
    }
    const __m128i sums = _mm_sad_epu8(acc, _mm_setzero_si128());
    total += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
  for (; k < n; ++k) total += (x[k] == v);
  return total;
}

// Slot of `code` at a locus of the store (the code is one the locus has, or 0).
int slot_of(const genotype_store& st, std::size_t l, int code) {
  if (code == 0) return 0;
  int s = 1;
  while (s < st.nslots(l) && st.code(l, s) != code) ++s;
  return s;
}

// Low and high code of a locus of the store: the smallest and largest non-zero code in its table
// (both 0 when it has none), which holds exactly the codes its genotypes carry.
LocusCodes table_low_high(const genotype_store& st, std::size_t l) {
  const int ns = st.nslots(l);
  if (ns == 1) return {0, 0};
  LocusCodes r{st.code(l, 1), st.code(l, 1)};
  for (int s = 2; s < ns; ++s) {
    r.low = std::min<std::int32_t>(r.low, st.code(l, s));
    r.high = std::max<std::int32_t>(r.high, st.code(l, s));
  }
  return r;
}

// The runs of store positions this process counts: all of them without a share.
std::vector<std::pair<std::size_t, std::size_t>> counted_runs(const genotype_store& st,
                                                              const GenotypeShare* share) {
  if (share) return share->counted;
  return {{0, st.nanimals()}};
}

// Frequencies of all genotyped animals and the minor-allele-frequency filter. With a share, the
// low and high codes and the counts of every process are combined before the frequencies.
void summarise_loci(Work& g, const GenotypeShare* share) {
  const std::size_t n = g.xmk2.nanimals();
  const std::size_t nl = static_cast<std::size_t>(g.nloci0);
  std::int64_t excluded = 0;
  const genotype_store& st = g.xmk2;
  const auto runs = counted_runs(st, share);
  std::vector<std::int32_t> low(nl), high(nl);
  for (std::size_t l = 0; l < nl; ++l) {
    LocusCodes lh;
    if (st.wide(l)) {
      lh = low_high(st.wide_codes(l), 2 * n);  // 2n contiguous codes
    } else {
      lh = table_low_high(st, l);
    }
    // A process whose animals carry no code at a locus has nothing to say about its extremes.
    const bool none = share && lh.low == 0 && lh.high == 0;
    low[l] = none ? INT32_MAX : lh.low;
    high[l] = none ? INT32_MIN : lh.high;
  }
  if (share) {
    share->min_max(low.data(), high.data(), nl);
    for (std::size_t l = 0; l < nl; ++l) {
      if (low[l] > high[l]) low[l] = high[l] = 0;
    }
  }
  std::vector<std::uint64_t> counts(2 * nl);  // low-code and high-code alleles
  for (std::size_t l = 0; l < nl; ++l) {
    std::uint64_t nm = 0, nM = 0;
    if (st.wide(l)) {
      const std::int8_t* a = st.wide_codes(l);
      const auto lo = static_cast<std::int8_t>(low[l]), hi = static_cast<std::int8_t>(high[l]);
      if (!share) {
        nm = count_equal(a, 2 * n, lo);
        nM = count_equal(a, 2 * n, hi);
      } else {
        for (const auto& [first, count] : runs) {
          for (const std::int8_t* c : {a + first, a + n + first}) {
            nm += count_equal(c, count, lo);
            nM += count_equal(c, count, hi);
          }
        }
      }
    } else {
      const int sm = slot_of(st, l, low[l]), sM = slot_of(st, l, high[l]);
      if (!share && st.has_slot_counts(l)) {  // counted by the source as it filled the locus
        nm = st.slot_count(l, sm);
        nM = st.slot_count(l, sM);
      } else {
        for (const auto& [first, count] : runs) {
          const auto [s1, s2] = st.slot_alleles(l, first, count);
          const std::uint64_t in_slot[3] = {2 * count - s1 - s2, s1, s2};
          nm += in_slot[sm];
          nM += in_slot[sM];
        }
      }
    }
    counts[2 * l] = nm;
    counts[2 * l + 1] = nM;
  }
  if (share) share->sum(counts.data(), counts.size());
  for (std::size_t l = 0; l < nl; ++l) {
    const std::uint64_t nm = counts[2 * l], nM = counts[2 * l + 1];
    double* row = g.mfreq.data() + 5 * l;  // one row of five values per locus
    row[0] = low[l];
    row[1] = high[l];
    const double total = static_cast<double>(nm) + static_cast<double>(nM);
    row[2] = static_cast<double>(nm) / total;
    row[3] = static_cast<double>(nM) / total;
    if (row[0] == row[1]) {
      row[2] = 1.0;
      row[3] = 0.0;
    }
    row[4] = 1.0;
    const bool dropped = !g.qcdrop.empty() && g.qcdrop[l];
    if (dropped || g.s.minmaf > row[2] || g.s.minmaf > row[3]) {
      row[4] = 0.0;
      ++excluded;
    }
  }
  g.nloci = static_cast<std::int32_t>(static_cast<std::int64_t>(g.nloci0) - excluded);
}

// freqmethod 10: mark the genotyped base animals and take p and q from them.
void base_frequencies(Work& g, std::ostream& warn, const GenotypeShare* share) {
  const std::size_t n = g.xmk2.nanimals();
  for (std::int32_t k : g.basepos) g.idnumcode[static_cast<std::size_t>(k)] = 0;
  if (g.basepos.empty()) {
    throw Error(kExitInput, file_name(g.s.idbasefile) +
                                ": no ID of the base-population list is a genotyped animal, so "
                                "base-population allele frequencies cannot be formed");
  }
  // The store positions of the base animals this process counts.
  std::vector<std::size_t> base;
  if (!share) {
    for (std::int32_t k : g.basepos) base.push_back(static_cast<std::size_t>(k));
  } else {
    for (const auto& [first, count] : share->counted) {
      for (std::size_t i = first; i < first + count; ++i) {
        const std::int32_t k = share->keep[i];
        if (g.idnumcode[static_cast<std::size_t>(k)] == 0) base.push_back(i);
      }
    }
  }
  const std::size_t nl = static_cast<std::size_t>(g.nloci0);
  std::vector<std::uint64_t> counts(2 * nl);
  for (std::size_t l = 0; l < nl; ++l) {
    const genotype_store& st = g.xmk2;
    const double* row = g.mfreq.data() + 5 * l;
    const int lo = static_cast<int>(row[0]), hi = static_cast<int>(row[1]);
    std::uint64_t cm = 0, cM = 0;
    if (st.wide(l)) {
      const std::int8_t* a = st.wide_codes(l);
      const std::int8_t* b = a + n;
      for (std::size_t k : base) {
        for (int code : {static_cast<int>(a[k]), static_cast<int>(b[k])}) {
          if (code == lo) ++cm;
          if (code == hi) ++cM;
        }
      }
    } else {
      // Codes and slots correspond one to one, so slots compare like the codes.
      const int sm = slot_of(st, l, lo), sM = slot_of(st, l, hi);
      for (std::size_t k : base) {
        const auto [a, b] = st.slots(l, k);
        for (int slot : {a, b}) {
          if (slot == sm) ++cm;
          if (slot == sM) ++cM;
        }
      }
    }
    counts[2 * l] = cm;
    counts[2 * l + 1] = cM;
  }
  if (share) share->sum(counts.data(), counts.size());
  std::int64_t unfit = 0;
  for (std::size_t l = 0; l < nl; ++l) {
    double* row = g.mfreq.data() + 5 * l;
    const double cm = static_cast<double>(counts[2 * l]);
    const double cM = static_cast<double>(counts[2 * l + 1]);
    if (cm + cM == 0.0) {
      ++unfit;  // no base animal carries either code: keep the frequencies of all animals
      continue;
    }
    row[2] = cm / (cm + cM);
    row[3] = cM / (cm + cM);
  }
  if (unfit > 0) {
    warn << "relmat: warning: " << file_name(g.s.idbasefile) << ": at " << unfit
         << " loci no genotyped base animal carries either allele; those loci keep the "
            "frequencies of all genotyped animals\n";
  }
}

// Where the map record of locus l (0-based) is, for messages: "record 7 of snp.map".
std::string map_record(const Work& g, std::size_t l) {
  return "record " + std::to_string(l + 1) + " of " + g.xmk2.locus_file;
}

// With base-population frequencies a locus can be monomorphic in the base animals although
// $MINMAF, which filters on all genotyped animals, keeps it: the advice differs.
std::string zero_2pq_advice(const Work& g) {
  if (g.s.freqmethod == 10) {
    return "$MINMAF filters on all genotyped animals and cannot exclude it; take the locus out "
           "of the map and genotypes, use another \"$SCALEMETHOD\", or widen the base population "
           "in " +
           file_name(g.s.idbasefile);
  }
  return "set a positive \"$MINMAF\" in par.dat";
}

// Column factor of every used locus (map index `used[j]`), after the 2pq values are known.
std::vector<double> column_factors(const Work& g, const std::vector<double>& twopq,
                                   const std::vector<std::size_t>& used,
                                   kernel::CodedGenotypes& coded) {
  const std::size_t nu = twopq.size();
  double sum = 0.0;
  for (double v : twopq) sum += v;
  coded.sum2pq = sum;
  coded.xfactor = 0.0;
  std::vector<double> f(nu);
  if (g.nanimals == 0) return f;  // nothing to scale
  const char* where = g.s.freqmethod == 10 ? " in the base population" : "";
  switch (g.s.scalemethod) {
    case 1: {
      if (nu > 0 && sum == 0.0) {
        throw Error(kExitInput, std::string("the sum of 2pq over the used loci is 0 (every used "
                                            "locus is monomorphic") +
                                    where + "), so G cannot be scaled by it; " +
                                    zero_2pq_advice(g));
      }
      const double s = 1.0 / std::sqrt(sum);
      std::fill(f.begin(), f.end(), s);
      coded.xfactor = s;
      break;
    }
    case 2:
      for (std::size_t j = 0; j < nu; ++j) {
        if (twopq[j] == 0.0) {
          throw Error(kExitInput, "used locus " + std::to_string(j + 1) + " (" +
                                      map_record(g, used[j]) + ") is monomorphic" + where +
                                      " (2pq = 0), so it cannot be scaled by its own 2pq; " +
                                      zero_2pq_advice(g));
        }
        f[j] = 1.0 / std::sqrt(twopq[j] * static_cast<double>(g.nloci));
      }
      break;
    case 5: {
      // The factor is formed in single precision, then widened.
      const float s = 1.0f / std::sqrt(static_cast<float>(g.nloci) * 0.5f);
      std::fill(f.begin(), f.end(), static_cast<double>(s));
      coded.xfactor = static_cast<double>(s);
      break;
    }
    default:
      f = twopq;  // the column is multiplied by its own 2pq
  }
  return f;
}

// Classes from the two alleles' encodings (missing 0, low 1, high 3, neither 8; a code equal to
// both the low and the high code is high): the sum, capped at 8, indexes this table.
constexpr std::uint8_t kClassOfSum[16] = {kBothMissing, kMissingLow, kLowLow,
                                          kMissingHigh, kHetOrOther, kHetOrOther,
                                          kHighHigh,    kHetOrOther, kHetOrOther};

std::uint8_t allele_encoding(int code, int lo, int hi) {
  return code == 0 ? 0 : code == hi ? 3 : code == lo ? 1 : 8;
}

// The class of each slot pair (value 1 to 3 of the store's rows) and of each listed kind (a
// missing allele beside slot 1 or 2) at a locus whose codes are not wide.
struct LocusClasses {
  std::uint8_t complete[4] = {kBothMissing, 0, 0, 0};
  std::uint8_t listed[3] = {kBothMissing, 0, 0};
};

LocusClasses locus_table(const genotype_store& st, std::size_t l, int lo, int hi) {
  int enc[3] = {0, 0, 0};
  for (int s = 1; s < st.nslots(l); ++s) enc[s] = allele_encoding(st.code(l, s), lo, hi);
  LocusClasses t;
  t.complete[1] = kClassOfSum[std::min(2 * enc[1], 8)];
  t.complete[2] = kClassOfSum[std::min(enc[1] + enc[2], 8)];
  t.complete[3] = kClassOfSum[std::min(2 * enc[2], 8)];
  t.listed[1] = kClassOfSum[enc[1]];
  t.listed[2] = kClassOfSum[enc[2]];
  return t;
}

// A class as the two-bit rows of the classes hold it (kernel/packed.hpp): its value, and the
// kind it is listed with (0: none).
constexpr int kValueOf[kClasses] = {1, 2, 3, 0, 0, 0};
constexpr int kKindOf[kClasses] = {0, 0, 0, 0, 1, 2};

// Classes of locus l of the store into row j <= l of its rows (the coding compacts the used loci
// in place); `scratch` holds n bytes.
void classify(genotype_store& st, std::size_t l, int lo, int hi, std::size_t j,
              std::vector<std::uint8_t>& scratch) {
  const std::size_t n = st.nanimals();
  TwoBitRows& rows = st.rows();
  if (st.wide(l)) {
    const std::int8_t* a = st.wide_codes(l);
    for (std::size_t k = 0; k < n; ++k) {
      const int sum = allele_encoding(a[k], lo, hi) + allele_encoding(a[n + k], lo, hi);
      scratch[k] = kClassOfSum[std::min(sum, 8)];
    }
    rows.listed(j).clear();
    std::memset(rows.row(j), 0, rows.stride());
    kernel::pack_class_row(scratch.data(), n, rows, j);
    return;
  }
  const LocusClasses t = locus_table(st, l, lo, hi);
  std::uint8_t to[4];
  for (int v = 0; v < 4; ++v) to[v] = static_cast<std::uint8_t>(kValueOf[t.complete[v]]);
  std::uint8_t* r = rows.row(l);
  if (to[1] != 1 || to[2] != 2 || to[3] != 3) {
    std::uint8_t byte[256];
    for (unsigned b = 0; b < 256; ++b) {
      unsigned x = 0;
      for (unsigned i = 0; i < 4; ++i) x |= unsigned{to[(b >> (2 * i)) & 3]} << (2 * i);
      byte[b] = static_cast<std::uint8_t>(x);
    }
    // The bits past the last animal stay 0 (value 0 maps to 0).
    for (std::size_t i = 0; i < rows.stride(); ++i) r[i] = byte[r[i]];
  }
  std::vector<std::uint32_t>& v = rows.listed(l);
  std::size_t kept = 0;
  for (const std::uint32_t e : v) {
    const std::size_t k = TwoBitRows::animal_of(e);
    const std::uint8_t c = t.listed[TwoBitRows::kind_of(e)];
    if (kKindOf[c] != 0) {
      v[kept++] = static_cast<std::uint32_t>(k) | static_cast<std::uint32_t>(kKindOf[c])
                                                      << TwoBitRows::kAnimalBits;
    } else {
      rows.set(l, k, kValueOf[c]);
    }
  }
  v.resize(kept);
  rows.move_row(l, j);
}

// The used loci as genotype classes with the centred value of each class, unscaled (xcentred)
// and scaled (xvalue). The classes overwrite the store: used locus j takes the place of locus
// j + (loci excluded before it), which it never passes, and the store's rows become the two-bit
// classes.
void code_used_loci(Work& g, RecordWriter& console, kernel::CodedGenotypes& coded) {
  const std::size_t n = static_cast<std::size_t>(g.nanimals);
  const std::size_t nu = static_cast<std::size_t>(g.nloci);
  std::vector<std::size_t> used;
  used.reserve(nu);
  std::vector<double> twopq;
  twopq.reserve(nu);
  for (std::size_t l = 0; l < static_cast<std::size_t>(g.nloci0); ++l) {
    const double* row = g.mfreq.data() + 5 * l;
    if (row[4] != 1.0) continue;
    used.push_back(l);
    twopq.push_back(2.0 * row[2] * row[3]);
  }
  const std::vector<double> factor = column_factors(g, twopq, used, coded);
  coded.n = g.xmk2.nanimals();
  coded.k = nu;
  coded.xvalue = allocate<double>(console, "freqtemp", count_product(kClasses, nu));
  coded.xcentred = allocate<double>(console, "xcentred", count_product(kClasses, nu));
  if (n == 0) return;
  std::vector<std::uint8_t> scratch(n);
  for (std::size_t j = 0; j < nu; ++j) {
    const std::size_t l = used[j];
    const double* row = g.mfreq.data() + 5 * l;
    const double p = row[2], q = row[3];
    const int lo = static_cast<int>(row[0]), hi = static_cast<int>(row[1]);
    const double f = g.s.freqmethod == 0 ? 0.0 : g.s.freqmethod == 5 ? 0.5 : q;
    double code_value[kClasses];
    code_value[kBothMissing] = q * q - p * p;
    code_value[kMissingLow] = -p;
    code_value[kLowLow] = -1.0;
    code_value[kMissingHigh] = q;
    code_value[kHetOrOther] = 0.0;
    code_value[kHighHigh] = 1.0;
    double* centred = coded.xcentred.data() + kClasses * j;
    double* value = coded.xvalue.data() + kClasses * j;
    for (int c = 0; c < kClasses; ++c) {
      centred[c] = code_value[c] - (f - 0.5) * 2;
      value[c] = centred[c] * factor[j];
    }
    classify(g.xmk2, l, lo, hi, j, scratch);
  }
  coded.packed = kernel::PackedClasses(std::move(g.xmk2.rows()), nu);
}

}  // namespace

void locus_classes(const genotype_store& st, std::size_t l, std::uint8_t* cls) {
  const std::size_t n = st.nanimals();
  if (st.wide(l)) {
    const std::int8_t* a = st.wide_codes(l);
    const LocusCodes lh = low_high(a, 2 * n);
    for (std::size_t k = 0; k < n; ++k) {
      const int sum =
          allele_encoding(a[k], lh.low, lh.high) + allele_encoding(a[n + k], lh.low, lh.high);
      cls[k] = kClassOfSum[std::min(sum, 8)];
    }
    return;
  }
  const LocusCodes lh = table_low_high(st, l);
  const LocusClasses t = locus_table(st, l, lh.low, lh.high);
  const std::uint8_t* r = st.locus(l);
  // Four animals a byte of the row: the classes of each of its 256 values as one word.
  std::uint32_t quad[256];
  for (unsigned b = 0; b < 256; ++b) {
    quad[b] = std::uint32_t{t.complete[b & 3]} | std::uint32_t{t.complete[(b >> 2) & 3]} << 8 |
              std::uint32_t{t.complete[(b >> 4) & 3]} << 16 |
              std::uint32_t{t.complete[b >> 6]} << 24;
  }
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) std::memcpy(cls + k, &quad[r[k >> 2]], 4);
  for (; k < n; ++k) cls[k] = t.complete[(r[k >> 2] >> (2 * (k & 3))) & 3];
  for (const std::uint32_t e : st.rows().listed(l)) {
    cls[TwoBitRows::animal_of(e)] = t.listed[TwoBitRows::kind_of(e)];
  }
}

genotype::Survey survey_genotypes(genotype::Source& src, RecordWriter& console,
                                  std::ostream& warn) {
  return src.survey(console, warn);
}

GenotypePass read_genotypes(const counts& c, genotype::Source& src,
                            std::span<const std::int32_t> idtemp, RecordWriter& console,
                            std::ostream& warn, const GenotypeShare* share) {
  const std::uint64_t n = static_cast<std::uint64_t>(c.nanimals);
  const std::uint64_t kept = share ? share->keep.size() : n;
  GenotypePass pass;
  genotype_store& xmk2 = pass.data.xmk2;
  xmk2.reset_tables(
      allocate<std::uint8_t>(console, "xmk2",
                             genotype_store::bytes_for(kept, static_cast<std::uint64_t>(c.nloci0))),
      kept, static_cast<std::size_t>(c.nloci0));
  xmk2.locus_file = src.locus_file();
  pass.data.mfreq =
      allocate<double>(console, "mfreq", count_product(static_cast<std::uint64_t>(c.nloci0), 5));
  pass.idnum = allocate<std::int32_t>(console, "idnum", n);
  pass.data.idnumcode = allocate<std::int32_t>(console, "idnumcode", n);
  src.read(pass.idnum.data(), xmk2, warn, share);
  // G is keyed by this pass's IDs, A was matched on the ID pass's.
  check_ids_unchanged({pass.idnum.data(), pass.idnum.size()}, idtemp, src.animal_file());
  return pass;
}

void check_ids_unchanged(std::span<const std::int32_t> idnum, std::span<const std::int32_t> idtemp,
                         const std::string& path) {
  const std::size_t n = idnum.size();
  if (idtemp.size() != n) return;
  for (std::size_t k = 0; k < n; ++k) {
    if (idnum[k] == idtemp[k]) continue;
    throw Error(kExitInput, path + ": changed while being read: animal " + std::to_string(k + 1) +
                                " has ID " + std::to_string(idnum[k]) +
                                " in the genotype pass but " + std::to_string(idtemp[k]) +
                                " in the ID pass");
  }
}

Coding code_markers(const settings& s, const counts& c, MarkerData data,
                    std::span<const std::int32_t> basepos, std::span<const std::uint8_t> qcdrop,
                    RecordWriter& console, std::ostream& warn, const GenotypeShare* share) {
  Work g{s, c.nloci0, c.nanimals, 0, data.xmk2, data.mfreq, data.idnumcode, basepos, qcdrop};
  summarise_loci(g, share);
  // Loci the genotype QC removed have had their warning there.
  const std::int64_t offered =
      g.nloci0 - std::count(g.qcdrop.begin(), g.qcdrop.end(), std::uint8_t{1});
  if (g.nloci == 0 && offered > 0 && g.nanimals > 0) {
    char maf[32];
    std::snprintf(maf, sizeof maf, "%g", g.s.minmaf);
    warn << "relmat: warning: no locus is left after the \"$MINMAF\" filter (" << maf
         << (g.qcdrop.empty() ? ", on all " : ", on the ") << offered
         << (g.qcdrop.empty() ? " loci" : " loci the genotype QC kept")
         << "): G is formed from no genotypes\n";
  }
  std::fill(g.idnumcode.begin(), g.idnumcode.end(), 1);
  if (g.s.freqmethod == 10) base_frequencies(g, warn, share);
  Coding out;
  code_used_loci(g, console, out.coded);
  g.xmk2.reset();
  out.coded.mfreq = std::move(g.mfreq);
  out.idnumcode = std::move(g.idnumcode);
  return out;
}

}  // namespace relmat

/*
 * Packs genotypes as two-bit values plus a list of half-missing ones, and interprets them through
 * a small code table per locus. The rows, tables, wide codes and counts are indexed by the same
 * locus number, so a change to one has to be matched in the others. reset_tables sizes them before
 * anything is written. Encoding then looks codes up through slot_for, stores them with put or
 * sixteen at a time, and hands a locus that needs a third non-zero code to make_wide. The keep
 * functions compact the filled store in place.
 */
#include "state/genotype_store.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

namespace relmat {

void genotype_store::reset_tables(Array<std::uint8_t>&& memory, std::size_t nanimals,
                                  std::size_t nloci0) {
  rows_.reset_rows(std::move(memory), nanimals, nloci0);
  codes_.assign(nloci0 * kSlots, 0);
  nslots_.assign(nloci0, 1);
  wide_.clear();
  // Swapping with an empty vector also gives up the capacity, and an empty counts_ is what makes
  // has_slot_counts false for all loci.
  std::vector<std::uint64_t>().swap(counts_);
}

void genotype_store::reset() {
  rows_.release();
  std::vector<std::int8_t>().swap(codes_);
  std::vector<std::uint8_t>().swap(nslots_);
  wide_.clear();
  std::vector<std::uint64_t>().swap(counts_);
}

// Slot 0 is left at code 0. More than two codes would write into the next locus's table. With
// codes {1, 2} the table reads 0, 1, 2 and nslots becomes 3.
void genotype_store::set_codes(std::size_t l, std::initializer_list<std::int8_t> codes) {
  int s = 1;
  for (std::int8_t c : codes) codes_[l * kSlots + s++] = c;
  nslots_[l] = static_cast<std::uint8_t>(s);
}

void genotype_store::set_slot_counts(std::size_t l, std::uint64_t slot1, std::uint64_t slot2) {
  // The first call sizes the array for all loci; those not yet declared hold kNoCount, so
  // has_slot_counts stays false for them.
  if (counts_.empty()) counts_.assign(2 * nslots_.size(), kNoCount);
  counts_[2 * l] = slot1;
  counts_[2 * l + 1] = slot2;
}

void genotype_store::put(std::size_t l, std::size_t k, int s1, int s2) {
  if (s1 != 0 && s2 != 0) {
    // Gives {1, 1} = 1, {1, 2} or {2, 1} = 2, and {2, 2} = 3.
    rows_.set(l, k, s1 + s2 - 1);
    return;
  }
  rows_.set(l, k, 0);
  // One of the two slots is 0 here, so the sum is the slot of the allele that is present. With
  // both missing nothing is listed, and the bare 0 says so.
  if (s1 + s2 != 0) rows_.list(l, k, s1 + s2);
}

std::pair<int, int> genotype_store::slots(std::size_t l, std::size_t k) const {
  switch (rows_.value(l, k)) {
    case 1:
      return {1, 1};
    case 2:
      return {1, 2};
    case 3:
      return {2, 2};
    default:
      return {rows_.kind(l, k), 0};
  }
}

std::pair<std::uint64_t, std::uint64_t> genotype_store::slot_alleles(std::size_t l,
                                                                     std::size_t first,
                                                                     std::size_t count) const {
  std::uint64_t v[4];
  rows_.count_values(l, first, count, v);
  // Value 0 adds nothing here; its half-missing genotypes come from the list below. With 4, 2 and
  // 1 animals at values 1, 2 and 3 and one listed with kind 1, the result is 11 and 4.
  std::uint64_t s1 = 2 * v[1] + v[2], s2 = v[2] + 2 * v[3];
  for (const std::uint32_t e : rows_.listed(l)) {
    const std::size_t a = TwoBitRows::animal_of(e);
    if (a < first || a >= first + count) continue;
    (TwoBitRows::kind_of(e) == 1 ? s1 : s2) += 1;
  }
  return {s1, s2};
}

void genotype_store::put_slots(std::size_t l, std::size_t k0, std::size_t count,
                               const std::uint8_t* b) {
  // The low four bits are allele 1's slot and the high four allele 2's: 0x21 is slots 1 and 2,
  // stored as value 2.
  for (std::size_t i = 0; i < count; ++i) put(l, k0 + i, b[i] & 15, b[i] >> 4);
}

void genotype_store::move_slot2_to_slot1(std::size_t l) {
  // {2, 2} becomes {1, 1}; {1, 2} and {1, 1} do not occur.
  std::uint8_t* r = rows_.row(l);
  // Handles four genotypes per byte: where both bits of a pair are set (value 3) the high one is
  // cleared, leaving 1. Missing pairs stay 0. The code table is not touched, so the caller must
  // move the code itself.
  for (std::size_t i = 0; i < rows_.stride(); ++i) {
    const unsigned x = r[i], hi = (x >> 1) & 0x55u, lo = x & 0x55u;
    r[i] = static_cast<std::uint8_t>(x & ~((hi & lo) << 1));
  }
  for (std::uint32_t& e : rows_.listed(l)) {
    e = static_cast<std::uint32_t>(TwoBitRows::animal_of(e)) | 1u << TwoBitRows::kAnimalBits;
  }
}

// Decoding has to come before the row and list are cleared, since slots reads both. Animals not
// encoded yet decode as 0, 0, which is also how missing reads in the raw codes.
void genotype_store::make_wide(std::size_t l) {
  const std::size_t n = nanimals();
  std::vector<std::int8_t> raw(2 * n);
  const std::int8_t* table = codes_.data() + l * kSlots;
  for (std::size_t k = 0; k < n; ++k) {
    const auto [s1, s2] = slots(l, k);
    raw[k] = table[s1];
    raw[n + k] = table[s2];
  }
  if (rows_.stride() > 0) std::memset(rows_.row(l), 0, rows_.stride());
  rows_.listed(l).clear();
  wide_[l] = std::move(raw);
  nslots_[l] = kWide;
}

void genotype_store::keep_animals(const std::int32_t* keep, std::size_t m) {
  // The old animal count is taken before the rows shrink, because it is the offset of the allele-2
  // column in the raw codes.
  const std::size_t nl = nslots_.size(), n = nanimals();
  for (std::size_t l = 0; l < nl; ++l) {
    if (!wide(l)) continue;
    const std::vector<std::int8_t>& raw = wide_.at(l);
    std::vector<std::int8_t> kept(2 * m);
    for (std::size_t i = 0; i < m; ++i) {
      kept[i] = raw[static_cast<std::size_t>(keep[i])];
      kept[m + i] = raw[n + static_cast<std::size_t>(keep[i])];
    }
    wide_[l] = std::move(kept);
  }
  rows_.keep_animals(keep, m);
  for (std::size_t l = 0; l < nl; ++l) {
    // A wide locus stays wide, however few codes its kept animals carry.
    if (wide(l) || nslots_[l] == 1) continue;
    // The slots still carried; slot 0 stays the missing code.
    std::uint64_t v[4];
    rows_.count_values(l, 0, m, v);
    bool used1 = v[1] + v[2] > 0, used2 = v[2] + v[3] > 0;
    for (const std::uint32_t e : rows_.listed(l)) {
      (TwoBitRows::kind_of(e) == 1 ? used1 : used2) = true;
    }
    std::int8_t* table = codes_.data() + l * kSlots;
    // Dropping an unused slot 2 first means that nslots 3 further down implies slot 2 is carried.
    if (nslots_[l] == 3 && !used2) {
      table[2] = 0;
      nslots_[l] = 2;
    }
    if (!used1) {
      // Slot 1 must not be left as a gap, so slot 2 takes its place. With table 0, 1, 2 and only
      // code 2 left, the genotypes go from 3 to 1 and the table becomes 0, 2, 0 with nslots 2.
      if (nslots_[l] == 3) {
        move_slot2_to_slot1(l);
        table[1] = table[2];
      }
      table[2] = 0;
      nslots_[l] = static_cast<std::uint8_t>(nslots_[l] == 3 ? 2 : 1);
      if (!used2) {
        table[1] = 0;
        nslots_[l] = 1;
      }
    }
  }
  // The counts covered the dropped animals too, so they no longer hold.
  std::vector<std::uint64_t>().swap(counts_);
}

void genotype_store::keep_loci(const std::int32_t* keep, std::size_t m) {
  // Wide codes are keyed by locus number, so they are collected under the new numbers in a second
  // map; the codes of dropped loci go when it replaces the old one.
  std::unordered_map<std::size_t, std::vector<std::int8_t>> wide;
  for (std::size_t j = 0; j < m; ++j) {
    const std::size_t l = static_cast<std::size_t>(keep[j]);
    // keep[j] >= j: every move goes towards the front, over loci already moved or dropped.
    if (l != j) {
      rows_.move_row(l, j);
      std::memcpy(codes_.data() + j * kSlots, codes_.data() + l * kSlots, kSlots);
      nslots_[j] = nslots_[l];
      if (!counts_.empty()) {
        counts_[2 * j] = counts_[2 * l];
        counts_[2 * j + 1] = counts_[2 * l + 1];
      }
    }
    if (const auto it = wide_.find(l); it != wide_.end()) wide[j] = std::move(it->second);
  }
  wide_ = std::move(wide);
  rows_.truncate(m);
  codes_.resize(m * kSlots);
  nslots_.resize(m);
  if (!counts_.empty()) counts_.resize(2 * m);
}

int genotype_store::slot_for(std::size_t l, std::int8_t a) {
  if (a == 0) return 0;
  std::int8_t* table = codes_.data() + l * kSlots;
  const int ns = nslots_[l];
  for (int s = 1; s < ns; ++s) {
    if (table[s] == a) return s;
  }
  // The table is full, and the caller turns the locus wide on -1. Codes otherwise take slots in
  // order of first appearance.
  if (ns == kSlots) return -1;
  table[ns] = a;
  nslots_[l] = static_cast<std::uint8_t>(ns + 1);
  return ns;
}

void genotype_store::encode(std::size_t l, std::size_t k0, std::size_t count, const std::int8_t* a1,
                            const std::int8_t* a2) {
  std::size_t i = 0;
  if (!wide(l)) {
    std::uint8_t* row = rows_.row(l);
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
    while (i < count) {
      // Sixteen genotypes against the table as it stands, written four to a byte when they start
      // a byte; a code not in it sends the group through the one-at-a-time path, which extends
      // the table.
      if (count - i >= 16 && (k0 + i) % 4 == 0) {
        // Read afresh for each group, as the one-at-a-time path may have added a code since the
        // last one.
        const std::int8_t* table = codes_.data() + l * kSlots;
        const int ns = nslots_[l];
        const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a1 + i));
        const __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a2 + i));
        __m128i s1 = zero, s2 = zero;
        const __m128i z1 = _mm_cmpeq_epi8(x1, zero), z2 = _mm_cmpeq_epi8(x2, zero);
        // A zero code counts as found from the start and keeps slot 0, so only unknown non-zero
        // codes fail the test below.
        __m128i hit1 = z1, hit2 = z2;
        for (int s = 1; s < ns; ++s) {
          const __m128i t = _mm_set1_epi8(table[s]), sv = _mm_set1_epi8(static_cast<char>(s));
          const __m128i e1 = _mm_cmpeq_epi8(x1, t), e2 = _mm_cmpeq_epi8(x2, t);
          s1 = _mm_or_si128(s1, _mm_and_si128(e1, sv));
          s2 = _mm_or_si128(s2, _mm_and_si128(e2, sv));
          hit1 = _mm_or_si128(hit1, e1);
          hit2 = _mm_or_si128(hit2, e2);
        }
        if (_mm_movemask_epi8(_mm_and_si128(hit1, hit2)) == 0xFFFF) {
          // Complete genotypes: s1 + s2 - 1; the rest 0, those with one allele listed.
          const __m128i any = _mm_or_si128(z1, z2);
          const __m128i v = _mm_andnot_si128(any, _mm_sub_epi8(_mm_add_epi8(s1, s2), one));
          alignas(16) std::uint32_t lanes[4];
          // Each 32-bit lane holds four values in separate bytes; the shifts by 6, 12 and 18 bring
          // them side by side into the lowest byte. Values 1, 2, 3, 0 give 1 + 8 + 48 + 0 = 57.
          __m128i p = _mm_or_si128(v, _mm_srli_epi32(v, 6));
          p = _mm_or_si128(p, _mm_srli_epi32(v, 12));
          p = _mm_or_si128(p, _mm_srli_epi32(v, 18));
          _mm_store_si128(reinterpret_cast<__m128i*>(lanes), p);
          for (int t = 0; t < 4; ++t) row[(k0 + i) / 4 + t] = static_cast<std::uint8_t>(lanes[t]);
          // Marks genotypes with exactly one allele missing; the slot of the missing one is 0, so
          // k1 + k2 is the kind to list.
          int half = _mm_movemask_epi8(_mm_xor_si128(z1, z2));
          if (half != 0) {
            alignas(16) std::uint8_t k1[16], k2[16];
            _mm_store_si128(reinterpret_cast<__m128i*>(k1), s1);
            _mm_store_si128(reinterpret_cast<__m128i*>(k2), s2);
            while (half != 0) {
              const int t = __builtin_ctz(static_cast<unsigned>(half));
              half &= half - 1;
              rows_.list(l, k0 + i + static_cast<std::size_t>(t), k1[t] + k2[t]);
            }
          }
          i += 16;
          continue;
        }
      }
      // With k0 = 3 and count = 40, this takes 16 genotypes, the loop after it one more to reach
      // animal 20, which starts a byte, and the next 16 can go the fast way.
      const std::size_t end = std::min(count, i + (count - i >= 16 ? 16 : count - i));
      bool full = false;
      for (; i < end; ++i) {
        const int s1 = slot_for(l, a1[i]), s2 = s1 < 0 ? -1 : slot_for(l, a2[i]);
        if (s2 < 0) {
          full = true;
          break;
        }
        put(l, k0 + i, s1, s2);
      }
      if (full) {
        // i still points at the genotype that did not fit: those before it are decoded by
        // make_wide, and the raw loop at the end resumes with it.
        make_wide(l);
        break;
      }
      // A group that did not start a byte continues one at a time up to the next byte.
      while (i < count && (k0 + i) % 4 != 0) {
        const int s1 = slot_for(l, a1[i]), s2 = s1 < 0 ? -1 : slot_for(l, a2[i]);
        if (s2 < 0) {
          full = true;
          break;
        }
        put(l, k0 + i, s1, s2);
        ++i;
      }
      if (full) {
        make_wide(l);
        break;
      }
    }
    if (i == count) return;
  }
  // Reached when the locus was wide on entry, with i = 0, or has just turned wide.
  std::vector<std::int8_t>& raw = wide_.at(l);
  const std::size_t n = nanimals();
  for (; i < count; ++i) {
    raw[k0 + i] = a1[i];
    raw[n + k0 + i] = a2[i];
  }
}

}  // namespace relmat

#include "state/genotype_store.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

namespace relmat {

void genotype_store::reset_tables(std::size_t nanimals, std::size_t nloci0) {
  n_ = nanimals;
  codes_.assign(nloci0 * kSlots, 0);
  nslots_.assign(nloci0, 1);
  wide_.clear();
  std::vector<std::uint64_t>().swap(counts_);
}

void genotype_store::reset() {
  bytes.reset();
  n_ = 0;
  std::vector<std::int8_t>().swap(codes_);
  std::vector<std::uint8_t>().swap(nslots_);
  wide_.clear();
  std::vector<std::uint64_t>().swap(counts_);
}

void genotype_store::set_codes(std::size_t l, std::initializer_list<std::int8_t> codes) {
  int s = 1;
  for (std::int8_t c : codes) codes_[l * kSlots + s++] = c;
  nslots_[l] = static_cast<std::uint8_t>(s);
}

void genotype_store::set_slot_counts(std::size_t l, std::uint64_t slot1, std::uint64_t slot2) {
  if (counts_.empty()) counts_.assign(2 * nslots_.size(), kNoCount);
  counts_[2 * l] = slot1;
  counts_[2 * l + 1] = slot2;
}

void genotype_store::make_wide(std::size_t l) {
  std::vector<std::int8_t> raw(2 * n_);
  std::uint8_t* b = locus(l);
  const std::int8_t* table = codes_.data() + l * kSlots;
  for (std::size_t k = 0; k < n_; ++k) {
    raw[k] = table[b[k] & 15];
    raw[n_ + k] = table[b[k] >> 4];
  }
  std::memset(b, 0, n_);
  wide_[l] = std::move(raw);
  nslots_[l] = kWide;
}

void genotype_store::keep_animals(const std::int32_t* keep, std::size_t m) {
  const std::size_t nl = nslots_.size();
  for (std::size_t l = 0; l < nl; ++l) {
    // Locus l moves from l * n_ to l * m, never past an animal not yet moved.
    const std::uint8_t* src = bytes.data() + l * n_;
    std::uint8_t* dst = bytes.data() + l * m;
    if (wide(l)) {
      const std::vector<std::int8_t>& raw = wide_.at(l);
      std::vector<std::int8_t> kept(2 * m);
      for (std::size_t i = 0; i < m; ++i) {
        kept[i] = raw[static_cast<std::size_t>(keep[i])];
        kept[m + i] = raw[n_ + static_cast<std::size_t>(keep[i])];
      }
      wide_[l] = std::move(kept);
      std::fill_n(dst, m, std::uint8_t{0});
      continue;
    }
    bool used[kSlots] = {};
    for (std::size_t i = 0; i < m; ++i) {
      const std::uint8_t b = src[keep[i]];
      dst[i] = b;
      used[b & 15] = used[b >> 4] = true;
    }
    // Renumber the slots still carried, in their order; slot 0 stays the missing code.
    std::int8_t* table = codes_.data() + l * kSlots;
    std::uint8_t to[kSlots] = {};
    int ns = 1;
    for (int s = 1; s < nslots_[l]; ++s) {
      if (!used[s]) continue;
      to[s] = static_cast<std::uint8_t>(ns);
      table[ns++] = table[s];
    }
    if (ns == nslots_[l]) continue;
    for (int s = ns; s < kSlots; ++s) table[s] = 0;
    nslots_[l] = static_cast<std::uint8_t>(ns);
    for (std::size_t i = 0; i < m; ++i) dst[i] = make_byte(to[dst[i] & 15], to[dst[i] >> 4]);
  }
  n_ = m;
  std::vector<std::uint64_t>().swap(counts_);
}

void genotype_store::keep_loci(const std::int32_t* keep, std::size_t m) {
  std::unordered_map<std::size_t, std::vector<std::int8_t>> wide;
  for (std::size_t j = 0; j < m; ++j) {
    const std::size_t l = static_cast<std::size_t>(keep[j]);
    // keep[j] >= j: every move goes towards the front, over loci already moved or dropped.
    if (l != j) {
      std::memmove(locus(j), locus(l), n_);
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
  codes_.resize(m * kSlots);
  nslots_.resize(m);
  if (!counts_.empty()) counts_.resize(2 * m);
}

bool genotype_store::encode_one(std::size_t l, std::size_t k, std::int8_t a1, std::int8_t a2) {
  std::int8_t* table = codes_.data() + l * kSlots;
  int slot[2];
  const std::int8_t a[2] = {a1, a2};
  for (int i = 0; i < 2; ++i) {
    int s = 0;
    if (a[i] != 0) {
      const int ns = nslots_[l];
      s = 1;
      while (s < ns && table[s] != a[i]) ++s;
      if (s == ns) {
        if (ns == kSlots) return false;
        table[s] = a[i];
        nslots_[l] = static_cast<std::uint8_t>(ns + 1);
      }
    }
    slot[i] = s;
  }
  locus(l)[k] = make_byte(slot[0], slot[1]);
  return true;
}

void genotype_store::encode(std::size_t l, std::size_t k0, std::size_t count, const std::int8_t* a1,
                            const std::int8_t* a2) {
  std::size_t i = 0;
  if (!wide(l)) {
    std::uint8_t* dst = locus(l) + k0;
    const __m128i zero = _mm_setzero_si128(), low4 = _mm_set1_epi8(15);
    while (i < count) {
      // Sixteen genotypes against the table as it stands; a code not in it sends the group
      // through the one-at-a-time path, which extends the table.
      if (count - i >= 16) {
        const std::int8_t* table = codes_.data() + l * kSlots;
        const int ns = nslots_[l];
        const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a1 + i));
        const __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a2 + i));
        __m128i s1 = zero, s2 = zero;
        __m128i hit1 = _mm_cmpeq_epi8(x1, zero), hit2 = _mm_cmpeq_epi8(x2, zero);
        for (int s = 1; s < ns; ++s) {
          const __m128i t = _mm_set1_epi8(table[s]), sv = _mm_set1_epi8(static_cast<char>(s));
          const __m128i e1 = _mm_cmpeq_epi8(x1, t), e2 = _mm_cmpeq_epi8(x2, t);
          s1 = _mm_or_si128(s1, _mm_and_si128(e1, sv));
          s2 = _mm_or_si128(s2, _mm_and_si128(e2, sv));
          hit1 = _mm_or_si128(hit1, e1);
          hit2 = _mm_or_si128(hit2, e2);
        }
        if (_mm_movemask_epi8(_mm_and_si128(hit1, hit2)) == 0xFFFF) {
          // Slots are below 16, so a 16-bit shift moves no bit across a byte.
          const __m128i hi = _mm_slli_epi16(_mm_and_si128(s2, low4), 4);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_or_si128(s1, hi));
          i += 16;
          continue;
        }
      }
      const std::size_t end = std::min(count, i + 16);
      for (; i < end; ++i) {
        if (!encode_one(l, k0 + i, a1[i], a2[i])) break;
      }
      if (i < end) {
        make_wide(l);
        break;
      }
    }
    if (i == count) return;
  }
  std::vector<std::int8_t>& raw = wide_.at(l);
  for (; i < count; ++i) {
    raw[k0 + i] = a1[i];
    raw[n_ + k0 + i] = a2[i];
  }
}

}  // namespace relmat

// Reading the two-bit classes back: the layout is in packed.hpp.
#include "kernel/packed.hpp"

#include <array>

#include "state/genotype_class.hpp"

namespace relmat::kernel {

namespace {

// The class of each two-bit value before the lists are read.
constexpr std::uint8_t kClassOf[4] = {kBothMissing, kLowLow, kHetOrOther, kHighHigh};

// The four classes of each byte of a row, as the little-endian bytes of a word.
constexpr std::array<std::uint32_t, 256> make_quads() {
  std::array<std::uint32_t, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    std::uint32_t q = 0;
    // Animal i of a byte sits in bits 2i and 2i + 1, lowest first. Byte 0x1B holds the values 3,
    // 2, 1, 0 in animal order, so its word's bytes, from the lowest, are kHighHigh, kHetOrOther,
    // kLowLow, kBothMissing.
    for (unsigned i = 0; i < 4; ++i) q |= std::uint32_t{kClassOf[(b >> (2 * i)) & 3]} << (8 * i);
    t[b] = q;
  }
  return t;
}
constexpr std::array<std::uint32_t, 256> kQuads = make_quads();

// Undoes kKindOf in pack_class_row: kind 1 gives class 4 and kind 2 class 5.
std::uint8_t listed_class(std::uint32_t e) {
  return static_cast<std::uint8_t>(kBothMissing + TwoBitRows::kind_of(e));
}

}  // namespace

// Classes 3, 4 and 5 all store value 0, and the list tells 4 and 5 apart from an unlisted 3. Each
// class indexes the tables unchecked, so it must be below kClasses.
void pack_class_row(const std::uint8_t* cls, std::size_t n, TwoBitRows& rows, std::size_t j) {
  // A class as the rows hold it: its value, and the kind it is listed with (0: none).
  constexpr int kValueOf[kClasses] = {1, 2, 3, 0, 0, 0};
  constexpr int kKindOf[kClasses] = {0, 0, 0, 0, 1, 2};
  for (std::size_t k = 0; k < n; ++k) {
    rows.set(j, k, kValueOf[cls[k]]);
    if (kKindOf[cls[k]] != 0) rows.list(j, k, kKindOf[cls[k]]);
  }
}

PackedClasses PackedClasses::pack(const std::uint8_t* cls, std::size_t n, std::size_t nloci,
                                  Array<std::uint8_t>&& memory) {
  TwoBitRows rows;
  rows.reset_rows(std::move(memory), n, nloci);
  for (std::size_t l = 0; l < nloci; ++l) pack_class_row(cls + l * n, n, rows, l);
  return PackedClasses(std::move(rows), nloci);
}

PackedClasses::PackedClasses(TwoBitRows&& rows, std::size_t nloci)
    : rows_(std::move(rows)), k_(nloci) {
  rows_.truncate(nloci);
}

std::size_t PackedClasses::bytes() const {
  std::size_t b = rows_.stride() * k_;
  for (std::size_t l = 0; l < k_; ++l) b += 4 * rows_.listed(l).size();
  return b;
}

std::uint8_t PackedClasses::at(std::size_t a, std::size_t l) const {
  const int v = rows_.value(l, a);
  // A non-zero value settles the class by itself; only value 0 needs the list.
  if (v != 0) return kClassOf[v];
  return static_cast<std::uint8_t>(kBothMissing + rows_.kind(l, a));
}

void PackedClasses::unpack(std::size_t a0, std::size_t a1, std::size_t l0, std::size_t l1,
                           std::uint8_t* dst, std::size_t ld) const {
  for (std::size_t l = l0; l < l1; ++l) {
    const std::uint8_t* r = rows_.row(l);
    std::uint8_t* d = dst + (l - l0) * ld;
    std::size_t a = a0;
    // Single steps up to a multiple of four, so that the next loop takes whole bytes: animals 5 to
    // 13 go as 5, 6, 7 singly, 8 to 11 by table, then 12 and 13 singly.
    for (; a < a1 && (a & 3) != 0; ++a) d[a - a0] = kClassOf[(r[a >> 2] >> (2 * (a & 3))) & 3];
    for (; a + 4 <= a1; a += 4) {
      const std::uint32_t q = kQuads[r[a >> 2]];
      __builtin_memcpy(d + (a - a0), &q, 4);
    }
    for (; a < a1; ++a) d[a - a0] = kClassOf[(r[a >> 2] >> (2 * (a & 3))) & 3];
    // Value 0 was written as kBothMissing above, so the listed classes must overwrite it
    // afterwards. The list covers the whole locus, hence the range test.
    for (const std::uint32_t e : rows_.listed(l)) {
      const std::size_t x = TwoBitRows::animal_of(e);
      if (x >= a0 && x < a1) d[x - a0] = listed_class(e);
    }
  }
}

// `where` is the inverse of `who`: an animal's position in dst, or negative if it is not wanted.
// It is read for every listed animal, wanted or not, and holds one position each, so `who` must
// not repeat an animal.
void PackedClasses::unpack(std::size_t l, const std::int32_t* who, std::size_t m,
                           const std::int32_t* where, std::uint8_t* dst) const {
  const std::uint8_t* r = rows_.row(l);
  for (std::size_t i = 0; i < m; ++i) {
    const std::size_t a = static_cast<std::size_t>(who[i]);
    dst[i] = kClassOf[(r[a >> 2] >> (2 * (a & 3))) & 3];
  }
  for (const std::uint32_t e : rows_.listed(l)) {
    const std::int32_t at = where[TwoBitRows::animal_of(e)];
    if (at >= 0) dst[at] = listed_class(e);
  }
}

std::uint64_t PackedClasses::missing(std::size_t first, std::size_t count) const {
  std::uint64_t m = 0, v[4];
  for (std::size_t l = 0; l < k_; ++l) {
    rows_.count_values(l, first, count, v);
    // Value 0 is shared by all three classes with a missing allele, so the lists need not be read.
    m += v[0];
  }
  return m;
}

}  // namespace relmat::kernel

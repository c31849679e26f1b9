// TwoBitRows: genotypes at two bits each, one row per locus, with the rare genotypes that two
// bits cannot tell apart listed by locus. The genotype store (genotype_store.hpp) holds its slot
// pairs in it and the coded genotypes (kernel/packed.hpp) their classes.
//
// Layout: row l starts at bits[l * stride]; animal a sits in bits 2 (a % 4) of byte a / 4 of its
// row (the order of a PLINK .bed locus). stride is a whole number of 64-bit words, so a row can be
// read a word at a time; the bits past the last animal are zero. A value 1 to 3 is a complete
// genotype, whose meaning the owner gives; 0 is a genotype with a missing allele: both missing
// unless the locus's list names the animal with a kind 1 or 2 (one allele missing, the other of
// that kind). Lists are ascending by animal. Zero-filled memory thus reads as "all missing".
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/memory.hpp"

namespace relmat {

class TwoBitRows {
 public:
  static constexpr std::size_t stride_for(std::size_t n) { return (n + 31) / 32 * 8; }
  static constexpr unsigned kAnimalBits = 30;

  // `memory` (zero-filled, at least nloci x stride_for(n) bytes) becomes the rows; lists empty.
  void reset_rows(Array<std::uint8_t>&& memory, std::size_t n, std::size_t nloci);
  void release();

  std::size_t animals() const { return n_; }
  std::size_t rows() const { return lists_.size(); }
  std::size_t stride() const { return stride_; }
  std::uint8_t* row(std::size_t l) { return bits_.data() + l * stride_; }
  const std::uint8_t* row(std::size_t l) const { return bits_.data() + l * stride_; }
  Array<std::uint8_t>& memory() { return bits_; }
  bool memory_empty() const { return bits_.empty(); }

  int value(std::size_t l, std::size_t a) const { return (row(l)[a >> 2] >> (2 * (a & 3))) & 3; }
  // Writes value v (0 to 3) of animal a, whatever was there.
  void set(std::size_t l, std::size_t a, int v) {
    std::uint8_t& b = row(l)[a >> 2];
    const unsigned s = 2 * (a & 3);
    b = static_cast<std::uint8_t>((b & ~(3u << s)) | (static_cast<unsigned>(v) << s));
  }
  // The kind (1 or 2) listed for animal a at locus l, 0 when it is not listed.
  int kind(std::size_t l, std::size_t a) const;
  // Lists animal a (not listed yet) with `kind` at locus l; cheapest in ascending order.
  void list(std::size_t l, std::size_t a, int kind) {
    // The list's end is rarely in cache: its last animal is read from a compact array instead.
    const std::uint32_t e = static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(kind)
                                                                << kAnimalBits;
    if (ends_[l] <= a) {
      lists_[l].push_back(e);
      ends_[l] = static_cast<std::uint32_t>(a + 1);
    } else {
      insert(lists_[l], e);
    }
  }
  // A list may be shortened or its kinds changed in place; entries are added by list() alone.
  std::vector<std::uint32_t>& listed(std::size_t l) { return lists_[l]; }
  const std::vector<std::uint32_t>& listed(std::size_t l) const { return lists_[l]; }
  static std::size_t animal_of(std::uint32_t e) { return e & ((1u << kAnimalBits) - 1); }
  static int kind_of(std::uint32_t e) { return static_cast<int>(e >> kAnimalBits); }

  // Genotypes of each value 0 to 3 among animals [first, first + count) of row l.
  void count_values(std::size_t l, std::size_t first, std::size_t count,
                    std::uint64_t out[4]) const;
  // Row `from` (>= to) and its list into row `to`.
  void move_row(std::size_t from, std::size_t to);
  // Keeps rows [0, nloci) alone; the memory past them goes back to the system.
  void truncate(std::size_t nloci);
  // Keeps animals keep[0 .. m) (ascending) in every row, in that order, in place.
  void keep_animals(const std::int32_t* keep, std::size_t m);

 private:
  // Entry e into its place in v, ascending by animal.
  static void insert(std::vector<std::uint32_t>& v, std::uint32_t e);

  Array<std::uint8_t> bits_;
  std::size_t n_ = 0, stride_ = 0;
  std::vector<std::vector<std::uint32_t>> lists_;
  std::vector<std::uint32_t> ends_;  // each list's last animal + 1, 0 when empty (as filled)
};

}  // namespace relmat

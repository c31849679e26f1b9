// genotype_store: every genotype of the run at two bits, from the genotype pass until the coding
// turns the rows of the used loci into genotype classes in place.
//
// The seam between a genotype source (genotype/source.hpp) and the allele coding. Slot s of locus
// l stands for the code code(l, s): slot 0 is always code 0 (missing), slots 1 .. nslots(l) - 1
// (at most two) are the distinct non-zero codes of the locus in the order the source first gave
// them. A genotype is the unordered pair of its alleles' slots, held in the rows of
// state/two_bit.hpp (animal fastest): value 1 is slots {1, 1}, 2 is {1, 2}, 3 is {2, 2}; value 0
// is {0, 0}, or {0, s} when the locus's list gives the animal kind s. The order of the two alleles
// and of the slots carries no meaning; what the coding reads is which codes a genotype has.
//
// A locus with more than two distinct non-zero codes (not a SNP coding, but legal input) is
// "wide": its 2 * nanimals raw codes, the allele-1 column then the allele-2 column, are kept apart
// (wide_codes) and its row is 0.
//
// Filling the store (a source):
//   - allocate bytes_for(n, nloci0) bytes through the allocator under the name "xmk2" and hand them
//     to reset_tables; the allocator's memory is zero-filled, so a genotype never written reads as
//     "both missing";
//   - either encode(l, k0, count, a1, a2) the codes of animals k0 .. k0 + count - 1 at locus l, in
//     any order of loci and animal ranges (any code set; the table of the
//     locus grows as codes appear, and a locus whose codes outgrow it becomes wide);
//   - or, when the code set of a locus is known before its genotypes (PLINK: codes 1 and 2),
//     set_codes(l, codes) once and write the locus as slot bytes (put_slots, make_byte) or as a row
//     (locus(l), in the layout above); a source that counts the alleles as it writes them may then
//     give set_slot_counts(l, ...), which spares the coding a pass over the locus to count them.
// The tables cost 4 bytes a locus; nothing here prints or throws except std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/memory.hpp"
#include "state/two_bit.hpp"

namespace relmat {

class genotype_store {
 public:
  static constexpr int kSlots = 3;

  // The file that lists the loci ("snp.map", "herd.bim"), for the coding's messages about a locus.
  std::string locus_file;

  // Bytes of the rows of n animals at nloci0 loci.
  static std::uint64_t bytes_for(std::uint64_t n, std::uint64_t nloci0) {
    return count_product(TwoBitRows::stride_for(n), nloci0);
  }
  // Takes `memory` (zero-filled, bytes_for(nanimals, nloci0)) as the rows and sizes the tables
  // (every locus starts with slot 0 = code 0 only and no wide codes).
  void reset_tables(Array<std::uint8_t>&& memory, std::size_t nanimals, std::size_t nloci0);
  // Releases the rows and the tables.
  void reset();
  bool empty() const { return rows_.memory_empty() && nslots_.empty(); }

  std::size_t nanimals() const { return rows_.animals(); }
  std::size_t nloci0() const { return nslots_.size(); }
  // Row l, in the layout of state/two_bit.hpp.
  std::uint8_t* locus(std::size_t l) { return rows_.row(l); }
  const std::uint8_t* locus(std::size_t l) const { return rows_.row(l); }
  TwoBitRows& rows() { return rows_; }
  const TwoBitRows& rows() const { return rows_; }

  // A slot byte: the two alleles' slots (0 to 2), as put_slots reads them.
  static std::uint8_t make_byte(int slot1, int slot2) {
    return static_cast<std::uint8_t>(slot1 | (slot2 << 4));
  }
  int nslots(std::size_t l) const { return nslots_[l]; }
  std::int8_t code(std::size_t l, int slot) const { return codes_[l * kSlots + slot]; }
  // Declares the non-zero codes of locus l (at most two, distinct): slots 1, 2 in order.
  void set_codes(std::size_t l, std::initializer_list<std::int8_t> codes);
  // Writes the slot bytes b[0 .. count) of animals k0 .. k0 + count - 1 at locus l, once each (the
  // codes are declared with set_codes, before or after).
  void put_slots(std::size_t l, std::size_t k0, std::size_t count, const std::uint8_t* b);
  // Moves every allele of slot 2 to slot 1 at a locus whose slot 1 no genotype carries.
  void move_slot2_to_slot1(std::size_t l);
  // Declares how many alleles of locus l (one with at most two codes, set by set_codes) sit in
  // slots 1 and 2; slot 0 holds the rest of the 2 * nanimals. The counts must be exact: the
  // allele frequencies are taken from them. Forgotten by reset_tables.
  void set_slot_counts(std::size_t l, std::uint64_t slot1, std::uint64_t slot2);
  bool has_slot_counts(std::size_t l) const {
    return !counts_.empty() && counts_[2 * l] != kNoCount;
  }
  // Alleles in slot s (0, 1 or 2) of a locus with has_slot_counts.
  std::uint64_t slot_count(std::size_t l, int s) const {
    const std::uint64_t n = nanimals();
    if (s == 0) return 2 * n - counts_[2 * l] - counts_[2 * l + 1];
    return counts_[2 * l + static_cast<std::size_t>(s) - 1];
  }
  // Alleles in slots 1 and 2 of animals [first, first + count) at a locus that is not wide.
  std::pair<std::uint64_t, std::uint64_t> slot_alleles(std::size_t l, std::size_t first,
                                                       std::size_t count) const;
  // The slots of animal k's two alleles at a locus that is not wide (a missing allele second).
  std::pair<int, int> slots(std::size_t l, std::size_t k) const;

  // Keeps the animals keep[0 .. m) (store positions, ascending) at every locus, in that order,
  // and drops from each table the codes none of them carries, so the tables again hold exactly
  // the codes the genotypes carry. Slot counts are forgotten. In place: no allocation but a
  // wide locus's shorter copy.
  void keep_animals(const std::int32_t* keep, std::size_t m);
  // Keeps the loci keep[0 .. m) (ascending) with their tables, in that order, as loci 0 .. m - 1.
  // In place: the rows past the kept ones go back to the system.
  void keep_loci(const std::int32_t* keep, std::size_t m);

  // Encodes count genotypes of locus l (a1[i], a2[i] for animal k0 + i). Touches locus l's row,
  // list and table alone, so threads may encode distinct loci at once, except where a locus turns
  // wide (make_wide writes the shared map of wide codes): such a locus is encoded by one thread.
  void encode(std::size_t l, std::size_t k0, std::size_t count, const std::int8_t* a1,
              const std::int8_t* a2);

  bool wide(std::size_t l) const { return nslots_[l] == kWide; }
  // Raw codes of a wide locus: allele 1 of every animal, then allele 2 of every animal.
  const std::int8_t* wide_codes(std::size_t l) const { return wide_.at(l).data(); }

 private:
  static constexpr std::uint8_t kWide = 0xFF;
  static constexpr std::uint64_t kNoCount = ~std::uint64_t{0};
  // Moves locus l to raw codes, decoding what was encoded so far.
  void make_wide(std::size_t l);
  // The slot of code a at locus l, adding it to the table; -1 when the table is full.
  int slot_for(std::size_t l, std::int8_t a);
  // Writes the genotype of slots s1, s2 (0 to 2) of animal k at locus l.
  void put(std::size_t l, std::size_t k, int s1, int s2);

  TwoBitRows rows_;
  std::vector<std::int8_t> codes_;    // nloci0 x kSlots: code of each slot
  std::vector<std::uint8_t> nslots_;  // nloci0: slots in use (>= 1), or kWide
  std::unordered_map<std::size_t, std::vector<std::int8_t>> wide_;
  std::vector<std::uint64_t> counts_;  // nloci0 x 2 (slots 1, 2) once a count is given
};

}  // namespace relmat

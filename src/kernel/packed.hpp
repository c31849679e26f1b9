// PackedClasses: the genotype classes of the used loci at two bits each, as the marker coding
// leaves them (in the rows of state/two_bit.hpp that the genotype store filled): value 1 to 3 is
// class 0 to 2, value 0 a genotype with a missing allele, class kBothMissing unless its locus
// lists the animal with kind 1 (kMissingLow) or 2 (kMissingHigh). The kernels read one byte a
// class: a caller unpacks a panel of animals x loci at a time into its own buffer. Holds nothing
// but its own arrays; the unpacking is safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/memory.hpp"
#include "state/two_bit.hpp"

namespace relmat::kernel {

class PackedClasses {
 public:
  PackedClasses() = default;
  // Takes the classes of `nloci` used loci (rows 0 .. nloci - 1 of `rows`) and returns the memory
  // past them to the system.
  PackedClasses(TwoBitRows&& rows, std::size_t nloci);

  // One-byte classes `cls` (n x nloci, animal fastest) packed into `memory` (zero-filled, at
  // least nloci x TwoBitRows::stride_for(n) bytes).
  static PackedClasses pack(const std::uint8_t* cls, std::size_t n, std::size_t nloci,
                            Array<std::uint8_t>&& memory);

  std::size_t animals() const { return rows_.animals(); }
  std::size_t loci() const { return k_; }
  bool empty() const { return rows_.memory_empty(); }

  // Classes of animals [a0, a1) at loci [l0, l1) into dst, animal fastest: the class of animal a
  // at locus l at dst[(a - a0) + (l - l0) * ld].
  void unpack(std::size_t a0, std::size_t a1, std::size_t l0, std::size_t l1, std::uint8_t* dst,
              std::size_t ld) const;
  // Classes of locus l for the animals who[0 .. m) into dst; `where` maps an animal to its index
  // in `who`, or -1.
  void unpack(std::size_t l, const std::int32_t* who, std::size_t m, const std::int32_t* where,
              std::uint8_t* dst) const;
  // The class of animal a at locus l.
  std::uint8_t at(std::size_t a, std::size_t l) const;
  // Genotypes with a missing allele among animals [first, first + count) at every locus.
  std::uint64_t missing(std::size_t first, std::size_t count) const;

  std::size_t bytes() const;

 private:
  TwoBitRows rows_;
  std::size_t k_ = 0;
};

// The one-byte classes cls[0 .. n) into row j of `rows` (zero, its list empty).
void pack_class_row(const std::uint8_t* cls, std::size_t n, TwoBitRows& rows, std::size_t j);

}  // namespace relmat::kernel

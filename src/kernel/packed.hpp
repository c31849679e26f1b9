// The genotype classes of a distributed run's kept animals at two bits each: classes 0 to 2, or 3
// for a genotype with a missing allele, whose own class is listed by locus. Packed in the memory
// of the one-byte classes themselves, whose tail goes back to the system: a quarter of the bytes
// the coding left. Holds nothing but its own arrays; unpack() is safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/memory.hpp"

namespace relmat::kernel {

class PackedClasses {
 public:
  PackedClasses() = default;
  // Takes xclass (n kept animals x nloci classes, animal fastest) and packs it in place.
  PackedClasses(Array<std::uint8_t>&& xclass, std::size_t n, std::size_t nloci);

  // Classes of locus l for the kept animals who[0 .. m) into dst; `where` maps a kept animal to
  // its index in `who`, or -1.
  void unpack(std::size_t l, const std::int32_t* who, std::size_t m, const std::int32_t* where,
              std::uint8_t* dst) const;

  std::size_t bytes() const { return stride_ * k_ + 4 * extra_.size(); }

 private:
  Array<std::uint8_t> bits_;
  std::size_t n_ = 0, k_ = 0, stride_ = 0;
  std::vector<std::uint64_t> start_;  // k + 1: first listed genotype of each locus
  std::vector<std::uint32_t> extra_;  // (class - 3) << 30 | kept animal
};

}  // namespace relmat::kernel

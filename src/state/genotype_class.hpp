// The genotype classes of a used locus, as the marker coding writes them (xclass) and the product
// kernels read them: a header of its own so that the kernels need no run state.
#pragma once

#include <cstdint>

namespace relmat {

// Genotype classes of a used locus (xclass). A complete genotype's class is its number of
// high-code alleles (a code that is neither low nor high counts as a heterozygote), so the
// classes 0 to 2 are integer dosages; the classes with a missing allele follow.
enum genotype_class : std::uint8_t {
  kLowLow = 0,       // -1 before centring
  kHetOrOther = 1,   // 0: low with high, or any "other" code
  kHighHigh = 2,     // +1
  kBothMissing = 3,  // q*q - p*p
  kMissingLow = 4,   // -p: one allele missing, the other the low code
  kMissingHigh = 5,  // q: one allele missing, the other the high code
};
inline constexpr int kClasses = 6;

}  // namespace relmat

// The coded genotypes: everything the marker coding leaves for the product, in one owning object.
// The coding (genotype/markers.hpp) returns it; the run moves it to its one consumer (the product
// of grm/product.hpp, or APY's form), which frees it by scope once G or its blocks are formed.
// The classes are held at two bits (packed, kernel/packed.hpp); a consumer unpacks a panel of
// loci at a time into one byte a class and reads it through panel() (classes.hpp), valid while
// the object and the buffer live.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/memory.hpp"
#include "kernel/classes.hpp"
#include "kernel/packed.hpp"

namespace relmat::kernel {

struct CodedGenotypes {
  std::size_t n = 0;  // animals the classes hold: every genotyped animal, or a process's kept ones
  std::size_t k = 0;  // used loci
  // n x k: the genotype_class of each animal at each used locus, in the genotype store's memory.
  PackedClasses packed;
  Array<double> xvalue;    // 6 x k: the centred and scaled element of each class
  Array<double> xcentred;  // 6 x k: xvalue before the column factor
  // The column factor shared by every used locus (scalemethod 1 and 5), 0.0 when they differ.
  double xfactor = 0.0;
  double sum2pq = 0.0;  // over the used loci
  Array<double> mfreq;  // nloci0 x 5: low code, high code, p, q, use flag of every locus

  // The view of loci [l0, l0 + nl) whose classes of `animals` animals are in `cls`, animal fastest.
  Classes panel(const std::uint8_t* cls, std::size_t animals, std::size_t l0,
                std::size_t nl) const {
    Classes x;
    x.n = animals;
    x.k = nl;
    x.xclass = cls;
    x.xvalue = xvalue.data() + kClasses * l0;
    x.xcentred = xcentred.data() + kClasses * l0;
    x.xfactor = xfactor;
    return x;
  }
};

}  // namespace relmat::kernel

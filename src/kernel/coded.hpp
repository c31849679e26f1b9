// The coded genotypes: everything the marker coding leaves for the product, in one owning object.
// The coding (genotype/markers.hpp) returns it; the run moves it to its one consumer (the product
// of grm/product.hpp, or APY's form), which frees it by scope once G or its blocks are formed.
// view() is the kernels' read-only view (classes.hpp) of the one-byte classes; it is valid while
// the object lives and holds xclass. A distributed run packs the classes to two bits before G's
// blocks are allocated (packed, xclass then empty).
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
  // n x k, animal fastest: the genotype_class of each animal at each used locus. It takes over
  // the memory of the genotype store, so it may be longer than n x k.
  Array<std::uint8_t> xclass;
  Array<double> xvalue;    // 6 x k: the centred and scaled element of each class
  Array<double> xcentred;  // 6 x k: xvalue before the column factor
  // The column factor shared by every used locus (scalemethod 1 and 5), 0.0 when they differ.
  double xfactor = 0.0;
  double sum2pq = 0.0;  // over the used loci
  Array<double> mfreq;  // nloci0 x 5: low code, high code, p, q, use flag of every locus
  PackedClasses packed;

  Classes view() const {
    Classes x;
    x.n = n;
    x.k = k;
    x.xclass = xclass.data();
    x.xvalue = xvalue.data();
    x.xcentred = xcentred.data();
    x.xfactor = xfactor;
    return x;
  }
};

}  // namespace relmat::kernel

// The product kernels' input: a view of the used loci as the marker coding leaves them. The
// caller owns the arrays and keeps them alive while a kernel (or an IntegerProduct) reads them;
// nothing here owns, allocates or releases anything. The double product reads xclass and xvalue,
// the integer product xclass, xcentred and xfactor; a pointer a kernel does not read may be null.
#pragma once

#include <cstddef>
#include <cstdint>

#include "state/genotype_class.hpp"

namespace relmat::kernel {

struct Classes {
  std::size_t n = 0;  // animals: the rows of xclass, the rows and columns of G
  std::size_t k = 0;  // used loci
  // n x k, animal fastest (element (i, l) at i + l * n): the genotype_class, 0 to 5.
  const std::uint8_t* xclass = nullptr;
  const double* xvalue = nullptr;    // 6 x k: the centred and scaled element of each class
  const double* xcentred = nullptr;  // 6 x k: xvalue before the column factor
  // The column factor shared by every locus, 0.0 when the factors differ by locus.
  double xfactor = 0.0;
};

}  // namespace relmat::kernel

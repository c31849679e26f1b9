// The product phase on the run state: the kernels read a view of the used loci and write G into
// the run's G; the arrays they read are released here, as soon as G is formed.
#include "kernel/product.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "grm/grm.hpp"

namespace relmat {

namespace grm {

kernel::Classes classes_of(const genomevar& g) {
  kernel::Classes x;
  x.n = static_cast<std::size_t>(std::max<std::int32_t>(g.nanimals, 0));
  x.k = static_cast<std::size_t>(std::max<std::int32_t>(g.nloci, 0));
  x.xclass = g.xclass.data();
  x.xvalue = g.xvalue.data();
  x.xcentred = g.xcentred.data();
  x.xfactor = g.xfactor;
  return x;
}

}  // namespace grm

kernel::ProductPath form_g(genomevar& g, double* out, AllocationReporter& report) {
  const kernel::ProductPath path = kernel::form_g(grm::classes_of(g), out, report);
  g.xclass.reset();
  g.xvalue.reset();
  g.xcentred.reset();
  g.mfreq.reset();
  return path;
}

}  // namespace relmat

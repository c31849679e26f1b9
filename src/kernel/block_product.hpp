// The one product of the coded genotypes: any blocks of G = Z Z', rows R x columns C given as
// ranges of the view's animals (classes.hpp), on either path (intproduct.hpp): the exact integer
// product through oneDNN, or the double product by BLAS over blocks of loci expanded from the
// classes. It serves G whole (product.hpp's form_g, the symmetric case), the local blocks of
// relmat-mpi (each chunk of loci unpacked into a view whose animals are the block's rows, then
// its columns) and APY's Gcc and Gcn (core animals first, then the noncore).
//
// Every caller keeps its own order of operations through the tiling: the integer path forms each
// block tile by tile (columns outer, rows inner), the double path takes the loci in updates of
// block_loci and, within each update, the blocks in the order given (a block on the diagonal
// marked upper by a symmetric rank-k update, any other by a general product). accumulate adds the
// blocks to what their memory holds (a distributed run's later chunks of loci) instead of
// overwriting it. The object's buffers (the expanded loci, the integer path's tile of sums) stay
// between calls of form(); nothing prints but allocation lines, and a buffer that cannot be had
// throws Error(kExitMemory) after its name goes to the reporter.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/memory.hpp"
#include "kernel/classes.hpp"
#include "kernel/intproduct.hpp"

namespace relmat::kernel {

// G(i, j) for animals i0 <= i < i0 + ni and j0 <= j < j0 + nj of the view into c, column-major
// with leading dimension ldc: element (i, j) at c[(i - i0) + (j - j0) * ldc]. With upper only the
// elements with i <= j are meant; the others may be left holding anything.
struct Block {
  std::size_t i0 = 0, ni = 0, j0 = 0, nj = 0;
  double* c = nullptr;
  std::size_t ldc = 0;
  bool upper = false;
};

struct Tiling {
  // Integer path: animals per side of a tile; 0 takes the block's whole side. With upper a column
  // tile's rows stop at its last column.
  std::size_t tile_rows = 0, tile_cols = 0;
  // Double path: loci per update (>= 1).
  std::size_t block_loci = 256;
  // Advances the progress line (base/progress.hpp) in loci: the single-process G alone.
  bool progress = false;
};

// A tile of rows i0 + [0, ni) and columns j0 + [0, nj) summed over panels of loci (its 32-bit
// Y Y' in acc, leading dimension ni), finished on and above the diagonal into c (element (i0, j0),
// leading dimension ldc, holding the sparse terms): G = s^2 (((Y Y' + mu' mu - u_j) - u_i) + c),
// the same operations in the same order wherever such a G is finished, so that it agrees bit for
// bit.
inline void finish_tile(const std::int32_t* acc, std::size_t i0, std::size_t ni, std::size_t j0,
                        std::size_t nj, double mumu, const double* u, double s2, double* c,
                        std::size_t ldc) {
  for (std::size_t j = 0; j < nj; ++j) {
    const std::size_t col = j0 + j;
    if (col < i0) continue;
    const std::size_t rows = std::min(ni, col - i0 + 1);
    const std::int32_t* a = acc + j * ni;
    const double base = mumu - u[col];
    double* cc = c + j * ldc;
    for (std::size_t i = 0; i < rows; ++i)
      cc[i] = s2 * (((static_cast<double>(a[i]) + base) - u[i0 + i]) + cc[i]);
  }
}

class BlockProduct {
 public:
  // `path` is kInteger or kDouble, as the caller settled it (choose_product_path); `threads`
  // (>= 1) share the integer path's blocks. `report` must outlive the object.
  BlockProduct(ProductPath path, int threads, AllocationReporter& report);

  // The blocks over every locus of `x`, whose arrays stay alive and unchanged during the call.
  void form(const Classes& x, std::span<const Block> blocks, const Tiling& t, bool accumulate);

 private:
  void form_integer(const Classes& x, std::span<const Block> blocks, const Tiling& t,
                    bool accumulate);
  void form_double(const Classes& x, std::span<const Block> blocks, const Tiling& t,
                   bool accumulate);

  ProductPath path_;
  int threads_;
  AllocationReporter* report_;
  Array<double> expanded_;  // double path: the view's animals x block_loci
  Array<double> sums_;      // integer path, accumulating: one tile
};

}  // namespace relmat::kernel

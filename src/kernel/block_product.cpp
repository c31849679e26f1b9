// Blocks of G on either path; the tiling and order rules are in block_product.hpp.
#include "kernel/block_product.hpp"

#include <algorithm>

#include "base/progress.hpp"
#include "kernel/blas.hpp"
#include "kernel/product.hpp"

namespace relmat::kernel {

BlockProduct::BlockProduct(ProductPath path, int threads, AllocationReporter& report)
    : path_(path), threads_(std::max(threads, 1)), report_(&report) {}

void BlockProduct::form(const Classes& x, std::span<const Block> blocks, const Tiling& t,
                        bool accumulate) {
  if (path_ == ProductPath::kInteger) {
    form_integer(x, blocks, t, accumulate);
  } else {
    form_double(x, blocks, t, accumulate);
  }
}

void BlockProduct::form_integer(const Classes& x, std::span<const Block> blocks, const Tiling& t,
                                bool accumulate) {
  const IntegerProduct product(x, threads_, *report_);
  for (const Block& b : blocks) {
    const std::size_t tc = t.tile_cols > 0 ? t.tile_cols : std::max<std::size_t>(b.nj, 1);
    for (std::size_t jt = 0; jt < b.nj; jt += tc) {
      const std::size_t nj = std::min(tc, b.nj - jt);
      // With upper, the rows that reach this column tile's last column.
      std::size_t rows = b.ni;
      if (b.upper) rows = b.j0 + jt + nj > b.i0 ? std::min(b.ni, b.j0 + jt + nj - b.i0) : 0;
      const std::size_t tr = t.tile_rows > 0 ? t.tile_rows : std::max<std::size_t>(rows, 1);
      for (std::size_t it = 0; it < rows; it += tr) {
        const std::size_t ni = std::min(tr, rows - it);
        double* c = b.c + it + jt * b.ldc;
        if (!accumulate) {
          product.block(b.i0 + it, ni, b.j0 + jt, nj, c, b.ldc, b.upper);
          continue;
        }
        // Columns a power of two apart share cache sets, and the sparse terms walk the tile
        // across its columns: the leading dimension is padded off the power of two.
        const std::size_t ld = ni + 8;
        if (sums_.size() < ld * nj) {
          sums_.reset();
          sums_ = allocate<double>(*report_, "tile of sums", count_product(ld, nj));
        }
        product.block(b.i0 + it, ni, b.j0 + jt, nj, sums_.data(), ld, b.upper);
        for (std::size_t j = 0; j < nj; ++j) {
          const double* s = sums_.data() + j * ld;
          double* cc = c + j * b.ldc;
          for (std::size_t i = 0; i < ni; ++i) cc[i] += s[i];
        }
      }
      if (t.progress) {
        // The work done grows with the square of the columns finished; shown in loci.
        const double done = static_cast<double>(b.j0 + jt + nj) / static_cast<double>(x.n);
        progress::advance_to(static_cast<std::uint64_t>(done * done * static_cast<double>(x.k)));
      }
    }
  }
}

void BlockProduct::form_double(const Classes& x, std::span<const Block> blocks, const Tiling& t,
                               bool accumulate) {
  const std::size_t n = x.n;
  if (x.k == 0) {
    if (accumulate) return;
    for (const Block& b : blocks) {
      for (std::size_t j = 0; j < b.nj; ++j) std::fill_n(b.c + j * b.ldc, b.ni, 0.0);
    }
    return;
  }
  const std::size_t block = std::min(std::max<std::size_t>(t.block_loci, 1), x.k);
  if (expanded_.size() < n * block) {
    expanded_.reset();
    expanded_ = allocate<double>(*report_, "product block", count_product(n, block));
    // The BLAS threads that the address space left can hold.
    blas::fit_threads(*report_);
  }
  const int ld = static_cast<int>(n);
  for (std::size_t l0 = 0; l0 < x.k; l0 += block) {
    const std::size_t count = std::min(block, x.k - l0);
    expand_block(x, 0, n, l0, count, expanded_.data());
    const double beta = l0 == 0 && !accumulate ? 0.0 : 1.0;
    const int k = static_cast<int>(count);
    for (const Block& b : blocks) {
      if (b.ni == 0 || b.nj == 0) continue;
      const double* rows = expanded_.data() + b.i0;
      const int ni = static_cast<int>(b.ni), ldc = static_cast<int>(b.ldc);
      if (b.upper && b.i0 == b.j0 && b.ni == b.nj) {
        blas::syrk_upper(ni, k, 1.0, rows, ld, beta, b.c, ldc);
      } else {
        blas::gemm_nt(ni, static_cast<int>(b.nj), k, 1.0, rows, ld, expanded_.data() + b.j0, ld,
                      beta, b.c, ldc);
      }
    }
    if (t.progress) progress::advance_to(l0 + count);
  }
}

}  // namespace relmat::kernel

// G = Z Z' whole on one process: the symmetric fast path of the block product (block_product.hpp).
//
// form_g forms G = Z Z' (x.n x x.n, column-major, into g) from the genotype classes and values of
// the view (classes.hpp) without ever holding Z. It takes one of two paths
// (kernel::choose_product_path, intproduct.hpp): the exact integer product when the column factor
// is common and the CPU has 8-bit dot products, else the double product here (upper triangle by
// symmetric rank-k updates over blocks of loci expanded into a buffer allocated as "product
// block", through the BLAS wrapper of blas.hpp and its address-space guard). Either way the upper
// triangle is mirrored, so G is exactly symmetric. Neither reads nor releases anything besides
// the view and g: the coded genotypes (coded.hpp) are the caller's. Nothing here prints except
// allocation lines (through `report`); a buffer that cannot be had throws Error(kExitMemory), and
// so do BLAS work buffers that the address space cannot hold.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/memory.hpp"
#include "kernel/classes.hpp"
#include "kernel/coded.hpp"
#include "kernel/intproduct.hpp"

namespace relmat::kernel {

// Returns the path taken.
ProductPath form_g(const Classes& x, double* g, AllocationReporter& report);
// The same from the two-bit classes, unpacked a panel of loci at a time (panel_loci) into one
// buffer allocated as "panel of classes"; a panel holding every locus takes form_g's own steps.
// Over several panels the double path adds each panel's updates in the same order as one call
// (panels are whole blocks of loci); the integer path sums Y Y' exactly in 32-bit tiles of the
// upper triangle ("integer tiles", 2 n^2 bytes), adds each panel's sparse terms to G and applies
// the rank-one terms and s^2 once, so G differs from one panel's by rounding alone.
ProductPath form_g(const CodedGenotypes& coded, double* g, AllocationReporter& report);
// Loci per panel for `nanimals` animals: a whole number of the double product's blocks, the
// buffer near 32 MiB.
std::size_t panel_loci(std::size_t nanimals);
// Tests: panels of `loci` loci from now on (0 restores panel_loci's choice).
void set_panel_loci_for_tests(std::size_t loci);

// Loci per block of the product for a matrix of `nanimals` rows.
int product_block_loci(std::size_t nanimals);

// form_g on the double path with an explicit block of `block_loci` (>= 1) loci.
void form_g_blocked(const Classes& x, double* g, AllocationReporter& report, int block_loci);

// form_g on the integer path: G in tiles of `tile` animals on and above the diagonal, mirrored.
void form_g_integer(const Classes& x, double* g, std::size_t tile, int threads,
                    AllocationReporter& report);

// Expands loci [j0, j0 + count) of animals [i0, i0 + ni) into `buf` (ni x count, column-major,
// leading dimension ni): the double product's Z, a block at a time.
void expand_block(const Classes& x, std::size_t i0, std::size_t ni, std::size_t j0,
                  std::size_t count, double* buf);

// Copies the upper triangle of the n x n column-major matrix `a` into its lower triangle.
void mirror_upper(double* a, std::size_t n);

}  // namespace relmat::kernel

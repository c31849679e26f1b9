// The exact integer product for G when every used locus has the same column factor s
// (scalemethod 1 and 5), beside the double product of product.hpp.
//
// Algebra. For used locus l and animal i let y(i, l) be the genotype class (xclass): 0, 1, 2 for
// a complete genotype (its number of high-code alleles), 3, 4, 5 for one with a missing allele.
// With v(c, l) the centred value of class c (xcentred), mu(l) = -v(0, l) is the centring and
// d(i, l) = v(y, l) + mu(l) the expected dosage: d = y + e, where e(i, l) = d(i, l) - y(i, l)
// is non-zero only at a genotype with a missing allele (classes 1 and 2 have e = 0 up to one
// rounding of v, which is dropped). With Y, E and D = Y + E the animals x loci matrices,
// u = D mu (a vector over animals) and 1 the vector of ones:
//
//   G = Z Z' = s^2 (D - 1 mu')(D - 1 mu')'
//            = s^2 (Y Y' + D E' + E Y' - u 1' - 1 u' + (mu' mu) 1 1'),
//
// since (Y + E)(Y + E)' = Y Y' + (Y + E) E' + E Y'. Y Y' is summed exactly in 32-bit integers by
// oneDNN's 8-bit product (u8 x s8 -> s32; |y| <= 5, so no sum can overflow below 85 million
// loci). D E' and E Y' are sparse: column j of D E' adds e(j, l) D(:, l) for every locus l at
// which animal j has a missing allele, row i of E Y' adds e(i, l) Y(:, l); together a
// multiply-add per missing genotype and animal. Both are summed over 128 rows (or columns) at a
// time, with D(r, l) and Y(r, l) looked up from the six classes of locus l, over chunks of loci
// whose genotypes stay in cache while every animal of the block passes over them. The rank-one
// terms and the constant cost one pass over the genotypes (u) and one add per element.
// Everything past Y Y' is summed in double, and s^2 is applied once per element.
//
// IntegerProduct holds what the blocks share: u, mu, the missing genotypes by animal (locus and
// class in 4 bytes each) and the class-to-e tables; it reads xclass and xcentred through the view
// it is given (classes.hpp), whose arrays must outlive it. block() computes any rectangle of G, so
// the block product (block_product.hpp) can form any block with it. The sparse and rank-one terms
// run on the object's own pool of threads (base/threads), started once; the 32-bit tile and every
// thread's scratch are the object's too, grown by block() on the calling thread before the pool
// runs, so one object serves one block at a time. Nothing prints; an array that cannot be had is
// named to the reporter and throws Error(kExitMemory), and whatever a pool thread throws reaches
// block()'s caller once every thread has stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/memory.hpp"
#include "base/threads.hpp"
#include "kernel/classes.hpp"

namespace relmat::kernel {

enum class ProductPath { kAuto, kDouble, kInteger };

// Forces the path of every later form_g (tests and benchmarks); kAuto restores the choice below.
void force_product_path(ProductPath path);
ProductPath forced_product_path();

// True when the CPU has 8-bit dot-product instructions (AVX-512 VNNI or AVX-VNNI).
bool cpu_has_int8_dot();

// Genotypes with a missing allele at the used loci (a pass over xclass).
std::uint64_t count_missing(const Classes& x);

// The path form_g takes: the forced one, else integer when the column factor is common
// (xfactor != 0), the CPU has 8-bit dot products, there are fewer than 85 million loci and at most
// max_missing_share() of the genotypes have a missing allele (beyond it the sparse terms cost
// more than the double product saves); double otherwise. A forced integer path still falls back
// to double when the factor is not common, since the algebra above needs it.
// Measured on 5,000 x 50,000 (bench_intprod) against 29 s of CPU for the double product: the
// integer path takes about 3.6 s with no missing genotype and 2 s more per 1% of genotypes with
// a missing allele on AVX-512 (break-even near 13%), about 8 s more per 1% without it (near 3%).
double max_missing_share();
ProductPath choose_product_path(const Classes& x);
// The same choice for `animals` x `loci` genotypes with the count of those with a missing allele
// given (a distributed run counts them across its processes); `missing` is called only when the
// count decides.
ProductPath choose_product_path(std::uint64_t animals, std::uint64_t loci, double xfactor,
                                const std::function<std::uint64_t()>& missing);

class IntegerProduct {
 public:
  // `threads` (>= 1) share each block: the 8-bit product runs on that many of oneDNN's threads and
  // the sparse terms on the caller and threads - 1 pool threads. Its arrays come from allocate(),
  // which tells `report` the name of one that cannot be had; `report` must outlive the object.
  IntegerProduct(const Classes& x, int threads, AllocationReporter& report);

  // G(i, j) for animals i0 <= i < i0 + ni and j0 <= j < j0 + nj (0-based) into c, column-major
  // with leading dimension ldc: element (i, j) at c[(i - i0) + (j - j0) * ldc]. With upper = true
  // only elements with i <= j are meant: tiles wholly below the diagonal are skipped and may be
  // left holding anything.
  void block(std::size_t i0, std::size_t ni, std::size_t j0, std::size_t nj, double* c,
             std::size_t ldc, bool upper) const;

  std::uint64_t missing() const { return nmissing_; }

  // The parts of block() for a G summed over several views of the same animals (panels of
  // loci): Y(I) Y(J)' into the 32-bit ni x ni tile acc (leading dimension ni), added to what it
  // holds with `accumulate`; D E' + E Y' added to c, times s^2 with `scale`; u, mu' mu and s^2.
  void product_tile(std::size_t i0, std::size_t ni, std::size_t j0, std::size_t nj,
                    std::int32_t* acc, bool accumulate) const;
  void add_sparse(std::size_t i0, std::size_t ni, std::size_t j0, std::size_t nj, double* c,
                  std::size_t ldc, bool upper, bool scale) const;
  const double* u() const { return u_.data(); }
  double mumu() const { return mumu_; }
  double s2() const { return s2_; }

 private:
  // For animals a0 + a, a < count, and each chunk of loci in turn: add(a, sum), where sum[r],
  // r < m, sums the animal's missing genotypes in the chunk over rows y + r of Y, weighted by
  // their e and taken as D (kDosage) or Y.
  // `pos` holds `count` entries of scratch.
  template <bool kDosage, class Add>
  void sum_by_chunk(std::size_t a0, std::size_t count, const std::uint8_t* y, std::size_t m,
                    std::uint64_t* pos, Add add) const;
  // Runs work(first, step) on the pool's threads, each taking items first, first + step, ...
  void in_parallel(std::size_t items,
                   const std::function<void(std::size_t, std::size_t)>& work) const;
  // The tile and the scratch of every pool thread for an ni x nj block, grown as needed.
  void reserve_scratch(std::size_t ni, std::size_t nj) const;

  AllocationReporter* report_;
  std::size_t n_, k_;
  int threads_;
  double s2_ = 0.0, mumu_ = 0.0;
  const std::uint8_t* y_;
  Array<double> u_;            // n: D mu
  Array<double> etab_;         // 3 x k: e of classes 3, 4, 5 at each locus
  Array<std::uint64_t> arow_;  // n + 1: first missing genotype of each animal in `aent_`
  Array<std::uint32_t> aent_;  // by animal, loci ascending: locus | (class - 3) << 30
  std::uint64_t nmissing_ = 0;
  mutable WorkerPool pool_;
  mutable Array<std::int32_t> tile_;  // Y(I) Y(J)' of the block, kept between blocks
  mutable Array<std::uint64_t> pos_;  // pool size x pos_stride_: sum_by_chunk's place by animal
  mutable std::size_t pos_stride_ = 0;
};

}  // namespace relmat::kernel

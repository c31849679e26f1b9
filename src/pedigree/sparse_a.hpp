// Blocks of A from the sparse pedigree, without any triangle of A: A = T D T'.
//
// T is the path matrix of the pedigree (each animal takes half of each known parent) and D the
// within-family variances by Henderson's rule (1 with no parent known, 3/4 - F(p)/4 with one
// parent p, 1/2 - (F(s) + F(d))/4 with two). The inbreeding coefficients F come first, by one of
// two methods, both taken generation level by level so that the thread budget's threads share
// each level, with values that do not depend on the number of threads:
//   - walks (Meuwissen and Luo): each record from its own ancestors only; the cost grows with the
//     number of ancestors, and the work memory with the records. Cheap for shallow pedigrees,
//     quadratic for a closed herd of many generations, where every record has most of the
//     others as ancestors;
//   - the generation window (Tier): A among the records whose offspring are still to come, held
//     whole and carried from level to level by the tabular rule; the cost grows with the records
//     times the window, the memory with the window squared (two of them, or two triangles under
//     a tight limit). Cheap for deep pedigrees of narrow generations.
// The two agree to rounding (about 1e-15).
//
// A block of columns costs two sweeps over the records: the ancestors of the columns gather
// their path coefficients (T'), D scales them, and the descendants take half of each parent
// (T). Values agree with the tabular method to rounding (about 1e-15 relative).
//
// Records are 0-based positions; sire and dam are positions or -1 (unknown); `order` lists the
// records parents first; the constructor copies what it keeps. block() shares its batches of
// columns over the thread budget; each thread it uses maps work memory of (records) x kBatch
// doubles (map_bytes, released at the call's end); a refused map throws Error(kExitMemory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pedigree/a_source.hpp"

namespace relmat::pedigree {

// How the inbreeding coefficients are found: kAuto takes the generation window when it costs
// less than the walks' bound and fits in memory, whole or, under a limit that holds no more, as
// triangles (kHalfWindow: half the memory, slower), and says so on standard error when the limit
// forces the triangles or the walks.
enum class Inbreeding { kAuto, kWalks, kWindow, kHalfWindow };

class SparseA : public ASource {
 public:
  SparseA(std::int32_t n, const std::int32_t* sire, const std::int32_t* dam,
          const std::int32_t* order, Inbreeding method = Inbreeding::kAuto);

  double inbreeding(std::int32_t p) const { return f_[static_cast<std::size_t>(p)]; }

  // out(r, c) = A(rows[r], cols[c]) for r < nr, c < nc; out is column-major with leading
  // dimension ld >= nr.
  void block(const std::int32_t* rows, std::int64_t nr, const std::int32_t* cols, std::int64_t nc,
             double* out, std::size_t ld) const override;

  // Columns per batch of block(): the work array is records x batch doubles.
  static constexpr std::int64_t kBatch = 32;

 private:
  std::int32_t n_;
  std::vector<std::int32_t> rank_;   // position -> step in `order`
  std::vector<std::int32_t> s_, d_;  // parents by step (-1 unknown), the larger first
  std::vector<double> f_;            // inbreeding by position
  std::vector<double> dvar_;         // D by step
};

}  // namespace relmat::pedigree

// The products of the coded genotypes that APY needs beside its blocks (block_product.hpp), each
// summed locus by locus in a fixed order, over a view (classes.hpp) that stays alive meanwhile.
//
// diagonal: G(i, i) for every animal, summed over the loci in order. columns: the whole columns
// G(:, q) of some animals q (the core choice's candidates), in one pass over the genotypes for all
// of them on a pool's threads; column G(:, q) sums, for every animal i, the products
// v(c_il, l) v(c_ql, l) four loci at a time, col[i] += ((t0 + t1) + t2) + t3, the last group
// padded with loci of zeros, so a column is the same bit for bit whichever batch computes it and
// however many candidates share the pass. total: the sum of every element of G over some animals,
// as the squared norm of the sum of their rows of Z. Nothing allocates or prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/threads.hpp"
#include "kernel/classes.hpp"

namespace relmat::kernel {

// The scratch doubles of each pool thread for columns().
inline constexpr std::int64_t kColumnScratchDoubles = 32 * 4 * 8 + 32 * 4 * 16;

// d[i] = G(i, i) for the view's x.n animals.
void diagonal(const Classes& x, double* d);
// G(i, q[b]) for every animal i and b < nq into out[b] (x.n each): the animals shared out among
// `pool`'s threads, thread t using scratch[t * kColumnScratchDoubles, ...).
void columns(const Classes& x, const std::int32_t* q, std::int64_t nq, double* const* out,
             WorkerPool& pool, double* scratch);
// The sum of G(i, j) over the animals i, j marked in `in` (null: all of them).
double total(const Classes& x, const std::vector<char>* in);

}  // namespace relmat::kernel

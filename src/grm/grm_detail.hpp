// Pieces of the G module shared between its files and reachable from its tests and benchmark.
//
// Nothing here is part of the run's contract (that is grm.hpp); these are the knobs and helpers
// whose behaviour the tests pin at sizes small enough to reach every boundary.
#pragma once

#include <cstddef>
#include <cstdint>

#include "run/genomevar.hpp"
#include "run/outfile.hpp"
#include "run/record.hpp"

namespace relmat::grm {

// Loci per block of the product for a matrix of `nanimals` rows.
int product_block_loci(std::int32_t nanimals);

// form_g with an explicit block of `block_loci` (>= 1) loci.
void form_g_blocked(genomevar& g, int block_loci);

// Copies the upper triangle of the n x n column-major matrix `a` into its lower triangle.
void mirror_upper(double* a, std::size_t n);

// The console records of a failed factorisation / inversion with LAPACK status s (s != 0).
void report_potrf_failure(RecordWriter& console, int s);
void report_potri_failure(RecordWriter& console, int s);

// Records per formatting chunk of the G and inverse files (about 3 MiB of text).
inline constexpr std::size_t kChunkRecords = std::size_t{1} << 16;

// Writes the upper-triangle records of g.gmatrix (row i = column i from its diagonal down) keyed
// by g.idnum, formatted in chunks of `chunk_records` records by two threads, in record order.
void write_upper_records(OutFile& out, const genomevar& g, std::size_t chunk_records);

}  // namespace relmat::grm

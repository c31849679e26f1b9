// The one-process writer of a dense result's text file (sink/writer.hpp's fast path): the
// upper triangle as records keyed by IDs, formatted by threads beside the one that writes.
//
// write_upper_text writes the upper triangle of the n x n matrix `a` keyed by the animal IDs,
// reading row i as column i from the diagonal down: the matrix must be exactly symmetric, as G is
// after the product and the adjustment and the inverse after the inversion. With `logdet` (the
// inverse file) the file opens with the record 0, 0, log-determinant. It throws Error(kExitOutput)
// naming the file when it cannot be written completely, and prints nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/inputs.hpp"
#include "base/outfile.hpp"

namespace relmat {

// Result files are opened through `inputs`, which refuses an input of the run.
void write_upper_text(const std::string& path, const double* a, std::size_t n,
                      const std::int32_t* ids, const double* logdet, const InputRegistry& inputs);

namespace sink {

// Records per formatting chunk of the G and inverse files (about 3 MiB of text).
inline constexpr std::size_t kChunkRecords = std::size_t{1} << 16;

// Formatting threads of a file beside the thread that writes it: at most kMaxFormatters, and
// together with the writer within the thread budget (`budget` - 1; 0 formats on the writer).
inline constexpr int kMaxFormatters = 2;
int formatting_threads(int budget);

// Writes the upper-triangle records of `a` (row i = column i from its diagonal down) keyed
// by `ids`, formatted in chunks of `chunk_records` records by `formatters` threads (at most
// kMaxFormatters; -1: formatting_threads(thread_budget())), in record order. Throws
// Error(kExitMemory) when a thread cannot be started for want of memory.
void write_upper_records(OutFile& out, const double* a, std::size_t n, const std::int32_t* ids,
                         std::size_t chunk_records, int formatters = -1);

}  // namespace sink

}  // namespace relmat

// Result sinks for G and its inverse: the text files of upper-triangle records keyed by IDs.
//
// write_g_file and write_inverse_file write the upper triangle keyed by the animal IDs, reading
// row i as column i from the diagonal down: gmatrix must be exactly symmetric, as it is after
// form_g and invert_g and stays through adjust_g when amat11 is. The inverse file opens with the
// record 0, 0, log-determinant. They throw Error(kExitOutput) naming the file when it cannot be
// written completely, and print nothing.
#pragma once

#include <cstddef>

#include "base/inputs.hpp"
#include "base/outfile.hpp"
#include "state/genomevar.hpp"

namespace relmat {

// Result files are opened through `inputs`, which refuses an input of the run.
void write_g_file(const genomevar& g, const InputRegistry& inputs);
void write_inverse_file(const genomevar& g, double logdet, const InputRegistry& inputs);

namespace sink {

// Records per formatting chunk of the G and inverse files (about 3 MiB of text).
inline constexpr std::size_t kChunkRecords = std::size_t{1} << 16;

// Formatting threads of a file beside the thread that writes it: at most kMaxFormatters, and
// together with the writer within the thread budget (`budget` - 1; 0 formats on the writer).
inline constexpr int kMaxFormatters = 2;
int formatting_threads(int budget);

// Writes the upper-triangle records of g.gmatrix (row i = column i from its diagonal down) keyed
// by g.idnum, formatted in chunks of `chunk_records` records by `formatters` threads (at most
// kMaxFormatters; -1: formatting_threads(thread_budget())), in record order. Throws
// Error(kExitMemory) when a thread cannot be started for want of memory.
void write_upper_records(OutFile& out, const genomevar& g, std::size_t chunk_records,
                         int formatters = -1);

}  // namespace sink

}  // namespace relmat

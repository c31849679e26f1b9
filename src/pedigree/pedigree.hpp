// Pedigree and base-population files, A by the tabular method, the A file and the blocks of A.
//
// count_pedigree opens the pedigree file (when A is needed) and counts its records into npdg.
// read_base_list (freqmethod = 10) reads the base-population IDs into nbase and idbase.
// pedigree_phase reads and recodes the pedigree, builds A, writes the A file when out_a > 0,
// matches the genotyped animals (idtemp) and leaves amat11 and, for agscale = 2, amatbase. It
// returns false after writing the check message when a genotyped animal is missing or the numbers
// do not add up: the run then stops with status 0. It releases idtemp at its end. Bad data throw
// Error(kExitInput) naming the file and record; an A file that cannot be written throws
// Error(kExitOutput).
#pragma once

#include <ostream>

#include "run/genomevar.hpp"
#include "run/record.hpp"

namespace relmat {

void count_pedigree(genomevar& g);
void read_base_list(genomevar& g, RecordWriter& console);
bool pedigree_phase(genomevar& g, RecordWriter& console, std::ostream& warn);

}  // namespace relmat

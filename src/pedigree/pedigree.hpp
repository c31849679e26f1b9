// Pedigree and base-population files, A by the tabular method, the A file and the blocks of A.
//
// count_pedigree opens the pedigree file (when A is needed) and counts its records into npdg.
// read_base_list (freqmethod = 10) reads the base-population IDs into nbase and idbase.
// pedigree_phase reads and recodes the pedigree, builds A, writes the A file when out_a > 0,
// matches the genotyped animals (idtemp) and leaves amat11, gparent (the genotyped parents of
// every genotyped animal) and, for agscale = 2, amatbase. It
// returns false after writing the check message when a genotyped animal is missing or the numbers
// do not add up: the run then stops with status 0. It releases idtemp at its end. Bad data throw
// Error(kExitInput) naming the file and record; an A file that cannot be written throws
// Error(kExitOutput).
//
// Files: the two counting functions open pdgfile / idbasefile unless g.pedigree_in / g.base_in
// already hold a reader (tests pass in-memory ones); the readers stay open to the end of the run.
// A pedigree record is three integers (animal, sire, dam); a parent ID without a record of its own
// is unknown; where an ID has several records the first one is the animal for every parent link
// and every match. A base-population record starts with an integer ID.
//
// A: the tabular method in an order where every parent comes before its offspring, so a file that
// lists a parent after its offspring still gives the right A (one warning on `warn` names the
// first such record); an animal that is its own ancestor is a fatal Error. A is held as one
// triangle by rows (64-bit offsets), about 4·npdg² bytes; amat11 (nanimals²) is taken from it
// through the matched record positions, with no second full copy. With out_a > 0 A covers the
// whole pedigree and the A file (npdg rows of 6·npdg F6.3 characters, pedigree-file order) is
// complete and closed before the matching checks; otherwise only the genotyped animals and their
// ancestors are computed, which gives the same values bit for bit.
//
// agscale = 2: amatbase holds A among the genotyped animals whose ID is in the base list, in
// marker-file order, and g.nbase_found their number (each animal once, whatever the list
// repeats); no such animal is a fatal Error naming the base-population file.
#pragma once

#include <ostream>

#include "state/genomevar.hpp"
#include "base/record.hpp"

namespace relmat {

void count_pedigree(genomevar& g);
void read_base_list(genomevar& g, RecordWriter& console);
bool pedigree_phase(genomevar& g, RecordWriter& console, std::ostream& warn);

}  // namespace relmat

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
// Error(kExitOutput); the A file is opened through `inputs`, which refuses an input of the run.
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
// agscale = 2: amatbase holds A among the genotyped base animals basepos (found once by
// find_base_animals), in marker-file order; none is a fatal Error naming the base-population
// file.
#pragma once

#include <cstdint>
#include <ostream>

#include "base/inputs.hpp"
#include "base/record.hpp"
#include "state/genomevar.hpp"

namespace relmat {

void count_pedigree(genomevar& g);
void read_base_list(genomevar& g, RecordWriter& console);
// Tests that write no A file may leave out `inputs`.
bool pedigree_phase(genomevar& g, RecordWriter& console, std::ostream& warn,
                    const InputRegistry& inputs = InputRegistry());

namespace pedigree {

// The pedigree read and recoded, for the methods of A that need no triangle: read_graph reads
// every record (Error(kExitInput) as pedigree_phase), writes the same late-parent warning and
// finds a parents-first order (a loop is the same fatal Error).
struct Graph {
  std::int32_t n = 0;
  Array<std::int32_t> pdg0;   // n x 3 by columns: animal, sire and dam IDs as read
  Array<std::int32_t> pdg;    // n x 2 by columns: sire and dam record positions, -1 unknown
  Array<std::int32_t> order;  // the n records, every parent before its offspring
  const std::int32_t* ids() const { return pdg0.data(); }
  const std::int32_t* sire() const { return pdg.data(); }
  const std::int32_t* dam() const { return pdg.data() + static_cast<std::size_t>(n); }
};
Graph read_graph(genomevar& g, RecordWriter& console, std::ostream& warn);

// The record positions of the genotyped animals (idtemp, marker-file order) into `positions`;
// false after writing the check message of pedigree_phase (the run then stops with status 0).
bool match_positions(const genomevar& g, RecordWriter& console, const Graph& graph,
                     Array<std::int32_t>& positions);

}  // namespace pedigree

}  // namespace relmat

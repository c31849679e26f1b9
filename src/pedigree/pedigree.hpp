// Pedigree and base-population files, A by the tabular method, the A file and the blocks of A.
//
// open_pedigree / open_base_list open pdgfile / idbasefile (tests pass in-memory readers to the
// rest instead); the caller keeps the readers open to the end of the run. count_pedigree counts
// the pedigree records; read_base_list (freqmethod = 10) reads the base-population IDs.
// read_graph reads and recodes the pedigree; match_positions finds the genotyped animals in it,
// or writes the check message when one is missing or the numbers do not add up (the run then
// stops with status 5, kExitCheck). Bad data throw Error(kExitInput) naming the file and record.
//
// A pedigree record is three integers (animal, sire, dam), or three texts read through the code
// table's coder (state/id_table.hpp) with text IDs; a parent ID without a record of its own
// is unknown; where an ID has several records the first one is the animal for every parent link
// and every match (a later record keeps a row of its own in A and the A file, and is listed in
// Graph::repeats for the single-step matrices, which leave it out). A base-population record
// starts with an integer ID.
//
// TabularA: A by the tabular method in an order where every parent comes before its offspring, so
// a file that lists a parent after its offspring still gives the right A (read_graph warns once on
// `warn`, naming the first such record); an animal that is its own ancestor is a fatal Error. A is
// held as one triangle by rows (64-bit offsets), about 4 m^2 bytes for m records: the whole
// pedigree, or only the given records and their ancestors, which gives the same values bit for
// bit. Its A file (npdg rows of 6·npdg F6.3 characters, pedigree-file order) opens through
// `inputs`, which refuses an input of the run; one that cannot be written throws
// Error(kExitOutput).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/inputs.hpp"
#include "base/memory.hpp"
#include "base/reader.hpp"
#include "base/record.hpp"
#include "pedigree/a_source.hpp"
#include "state/id_table.hpp"
#include "state/settings.hpp"

namespace relmat {

// The files the settings name, opened without their padding (Error(kExitInput) naming one that
// cannot be opened).
FreeReader open_pedigree(const settings& s);
FreeReader open_base_list(const settings& s);
// The records of the pedigree file `in`: every read that does not meet the end of the file.
std::int32_t count_pedigree(FreeReader& in);
// The code table's pedigree animals (state/id_table.hpp): the first ID of each of the `records`
// records of `in`, then a rewind. With `table` (text IDs) each goes into it as text (an ID too
// long, or the animal ID 0, is Error(kExitInput) naming the file and record); without, the
// integers are returned (a record that does not start with one is left to read_graph).
std::vector<std::int32_t> survey_pedigree_ids(FreeReader& in, std::int32_t records, IdTable* table);
// The base-population IDs of `in` in file order, up to the first read that fails.
Array<std::int32_t> read_base_list(FreeReader& in, RecordWriter& console);

namespace pedigree {

// The pedigree read and recoded, for the methods of A that need no triangle: read_graph reads
// every record (Error(kExitInput) naming the file and record), writes the same late-parent warning
// and finds a parents-first order (a loop is the same fatal Error).
struct Graph {
  std::int32_t n = 0;
  Array<std::int32_t> pdg0;   // n x 3 by columns: animal, sire and dam IDs as read
  Array<std::int32_t> pdg;    // n x 2 by columns: sire and dam record positions, -1 unknown
  Array<std::int32_t> order;  // the n records, every parent before its offspring
  // Every record whose animal ID an earlier record has, in file order: no parent link or match
  // reaches it.
  struct Repeat {
    std::int32_t later, first;  // record positions
  };
  std::vector<Repeat> repeats;
  // Unknown parent groups (assign_groups): their names in group-file order, and for each record
  // the group of its sire and of its dam (n x 2 by columns, -1 none; empty without groups). A
  // group parent is an unknown parent to A and to the inbreeding coefficients.
  std::vector<std::int32_t> group_names;
  Array<std::int32_t> pgroup;
  std::int32_t groups() const { return static_cast<std::int32_t>(group_names.size()); }
  std::int32_t sire_group(std::int32_t p) const { return pgroup.empty() ? -1 : pgroup[p]; }
  std::int32_t dam_group(std::int32_t p) const {
    return pgroup.empty() ? -1 : pgroup[static_cast<std::size_t>(n + p)];
  }
  const std::int32_t* ids() const { return pdg0.data(); }
  const std::int32_t* sire() const { return pdg.data(); }
  const std::int32_t* dam() const { return pdg.data() + static_cast<std::size_t>(n); }
};
// From the `records` records of the open pedigree file `in` (null when there are none).
// `names` (may be null) names the animals of the messages by their original IDs.
Graph read_graph(FreeReader* in, std::int32_t records, RecordWriter& console, std::ostream& warn,
                 const IdTable* names = nullptr);

// The record positions of the `animals` genotyped animals (their IDs `genotyped`, marker-file
// order) into `positions`; false after writing the check message of the pedigree phase (the run
// then stops with status 5, kExitCheck). When genotyped animals are missing from the pedigree,
// `warn` gets one line naming the file (`pedigree_name`), their count and the first 20 of their IDs
// in marker-file order.
bool match_positions(const std::int32_t* genotyped, std::int32_t animals,
                     const std::string& pedigree_name, RecordWriter& console, std::ostream& warn,
                     const Graph& graph, Array<std::int32_t>& positions,
                     const IdTable* names = nullptr);

class TabularA : public ASource {
 public:
  // A over every record (positions null) or over the `count` records at `positions` and their
  // ancestors.
  TabularA(const Graph& graph, const std::int32_t* positions, std::size_t count,
           AllocationReporter& report);
  // A^Γ over every record, the graph's groups being metafounders whose relationships are
  // `gamma` (groups x groups, column-major) at the top of the recursion: a founder of
  // metafounders i and j has self-relationship 1 + γij/2. block() also takes the positions
  // n + g of the metafounders.
  TabularA(const Graph& graph, const std::vector<double>& gamma, AllocationReporter& report);
  // The doubles of the triangle that the constructor allocates for these arguments (positions
  // not null).
  static std::uint64_t triangle_elements(const Graph& graph, const std::int32_t* positions,
                                         std::size_t count);
  void block(const std::int32_t* rows, std::int64_t nr, const std::int32_t* cols, std::int64_t nc,
             double* out, std::size_t ld) const override;
  // A(p, p) of the record (or metafounder) at position p.
  double self(std::int32_t p) const;
  // The A file; only for A over every record.
  void write_file(const std::string& path, const InputRegistry& inputs) const;

 private:
  std::int32_t n_ = 0;
  Array<std::int32_t> rank_;  // record position -> step of the recursion, -1 not computed
  Array<double> tri_;
};

}  // namespace pedigree

}  // namespace relmat

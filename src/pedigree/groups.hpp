// Unknown parent groups in the pedigree ($GROUPFILE).
//
// The group file holds one group name per record, in the order of the group equations. A parent
// field of the pedigree that names a group assigns that group to the animal's unknown parent
// (group_of_parent, the one place where a parent field is recognised as a group); any other
// unknown parent stays unknown. A group name is an integer that is no animal's ID, or with text
// IDs any token without blanks of at most 64 bytes (not `0`), matched by exact equality. Either
// way a group is known by its run ID: the integer name, or with text IDs the group's code in the
// code table (add_groups puts the groups there in the survey, after every animal, and the
// table's pedigree coder reads a group's name in a parent field as that code). Groups fill
// Graph::group_names (run IDs) and Graph::pgroup; A and the inbreeding coefficients take a group
// parent as unknown, A⁻¹ as an equation of its own (ssgblup/ainv.hpp).
//
// Bad data are Error(kExitInput) naming the file and record: a group file record that is no
// integer (integer IDs), a name listed twice, a group that no record names as a parent, a group
// name that is the ID of a pedigree record's animal or of a genotyped animal. `names` (the code
// table, may be null) names groups and animals by their original IDs.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/reader.hpp"
#include "base/record.hpp"
#include "pedigree/pedigree.hpp"
#include "state/id_table.hpp"

namespace relmat::pedigree {

// The group names (run IDs) and their equation numbers (0-based, group-file order). With text
// IDs `in` reads its names through group_coder.
struct GroupNames {
  std::vector<std::int32_t> names;
  std::unordered_map<std::int32_t, std::int32_t> index;
};
GroupNames read_group_file(FreeReader& in, const IdTable* names = nullptr);

// The survey's part: the groups of `in` into `table`, after its animals (codes n+1..n+g in
// group-file order), with read_group_file's checks.
void add_groups(FreeReader& in, IdTable& table);
// With text IDs, the group file's names as the codes add_groups gave them.
FreeReader::IdCoder group_coder(const IdTable& table);

// The group a parent field names, -1 when it names none (an animal, or an unknown parent).
inline std::int32_t group_of_parent(const GroupNames& g, std::int32_t parent_id) {
  const auto it = g.index.find(parent_id);
  return it == g.index.end() ? -1 : it->second;
}

// Gives the graph's records their parents' groups (read_graph has made every group parent
// unknown, since no record has a group's ID). `pedigree_name` and `group_name` for messages.
void assign_groups(Graph& graph, const GroupNames& groups, const std::string& pedigree_name,
                   const std::string& group_name, RecordWriter& console,
                   const IdTable* names = nullptr);

// A genotyped animal's ID (marker-file order) that is a group name.
void check_genotyped_not_groups(const Graph& graph, const std::int32_t* genotyped,
                                std::int32_t animals, const std::string& group_name,
                                const IdTable* names = nullptr);

// The fractions of each record's genes from each group, q(x) = (q(s) + q(d)) / 2 with a group
// parent's q the unit vector of its group and an unknown parent's 0, for the `count` records at
// `positions`: out[k + j count] for record k and group j (count x groups, column-major).
std::vector<double> group_fractions(const Graph& graph, const std::int32_t* positions,
                                    std::size_t count);

}  // namespace relmat::pedigree

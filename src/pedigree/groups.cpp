/*
 * Reads the list of unknown parent groups, checks it against the pedigree and the genotyped
 * animals, and computes how much of each record's genes comes from each group. The names and their
 * index from the reading step let parent fields be looked up. Assignment stores the group of each
 * unknown parent in the graph, and its group names last. The genotype check and the fractions work
 * from the graph alone, so they need the assignment to have run before them.
 */
#include "pedigree/groups.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace relmat::pedigree {

namespace {

using i32 = std::int32_t;

// Groups taken a batch of columns at a time: the work array is records x kBatch doubles.
constexpr std::size_t kBatch = 16;

// A group or animal as a message names it: its original ID where the run carries codes.
std::string named(i32 run_id, const IdTable* names) {
  return names && names->text() ? "'" + names->id_of(run_id) + "'" : std::to_string(run_id);
}

std::string at_record(const FreeReader& in, i32 record) {
  return in.path() + ": line " + std::to_string(in.line()) + ": record " + std::to_string(record);
}

}  // namespace

void add_groups(FreeReader& in, IdTable& table) {
  if (table.text()) {
    // read_group_file reads one name a record: the coder counts them for its messages.
    auto record = std::make_shared<i32>(0);
    // Every token read is added to the table at once and comes back as its code. The count is held
    // by a shared pointer so that copies of the coder go on with the same number.
    in.code_ids([&table, record](std::string_view tok, const FreeReader& r) {
      return table.add_group(tok, 0, at_record(r, ++*record));
    });
  }
  const GroupNames g = read_group_file(in, &table);
  // Integer names enter the table only after the whole file has passed the checks; text names went
  // in while they were read.
  if (!table.text())
    for (const i32 name : g.names) table.add_group({}, name, in.path());
  // The coder adds whatever it reads to the table, so it is taken off once the groups are in.
  in.code_ids(nullptr);
}

FreeReader::IdCoder group_coder(const IdTable& table) {
  // The coder keeps a reference to the table, which must outlive its use.
  return [&table](std::string_view tok, const FreeReader&) { return table.find(tok); };
}

GroupNames read_group_file(FreeReader& in, const IdTable* names) {
  GroupNames g;
  for (i32 record = 1;; ++record) {
    in.begin();
    i32 name = 0;
    const FreeReader::Status s = in.int32(name);
    if (s == FreeReader::kEof) break;
    if (s != FreeReader::kOk) {
      throw Error(kExitInput, in.path() + ": line " + std::to_string(in.line()) + ": record " +
                                  std::to_string(record) + ": '" + in.last_token() +
                                  "' is no group name: a group file record holds one integer, "
                                  "a group name that is no animal's ID");
    }
    in.end();
    // The group's number is the count of names so far. For a name already there emplace changes
    // nothing and returns the earlier entry: with 901, 902, 901 the third record finds number 0
    // and the message says group 1.
    const auto [it, added] = g.index.emplace(name, static_cast<i32>(g.names.size()));
    if (!added) {
      throw Error(kExitInput, in.path() + ": record " + std::to_string(record) + ": group " +
                                  named(name, names) + " is listed already, as group " +
                                  std::to_string(it->second + 1));
    }
    g.names.push_back(name);
  }
  if (g.names.empty()) throw Error(kExitInput, in.path() + ": the group file lists no group");
  return g;
}

void assign_groups(Graph& graph, const GroupNames& groups, const std::string& pedigree_name,
                   const std::string& group_name, RecordWriter& console, const IdTable* names) {
  const i32 n = graph.n;
  const std::size_t un = static_cast<std::size_t>(n);
  const i32* ids = graph.ids();
  // Checked before the parent fields are looked at: a parent field with such an ID would match an
  // animal and a group at once.
  for (i32 i = 0; i < n; ++i) {
    if (const i32 g = group_of_parent(groups, ids[i]); g >= 0) {
      throw Error(kExitInput, pedigree_name + ": record " + std::to_string(i + 1) +
                                  ": the animal ID " + named(ids[i], names) + " is group " +
                                  std::to_string(g + 1) + " of " + group_name +
                                  ": a group is no animal, and a group name is no animal's ID");
    }
  }
  // The first parent's n entries come first, then the second's: with n = 5, the second parent of
  // the record at position 2 is at 1 * 5 + 2 = 7.
  graph.pgroup = allocate<i32>(console, "pedigree groups", count_product(2, un));
  std::vector<char> used(groups.names.size(), 0);
  for (std::size_t c = 0; c < 2; ++c) {
    const i32* known = graph.pdg.data() + c * un;
    // The parent fields in pdg0 start one column later than the parent positions in pdg, hence c +
    // 1.
    const i32* field = graph.pdg0.data() + (c + 1) * un;
    for (std::size_t i = 0; i < un; ++i) {
      // A parent that is a record of the pedigree has no group. Only an unknown one has its field
      // looked up, and a field that names no group gives -1 too.
      const i32 g = known[i] >= 0 ? -1 : group_of_parent(groups, field[i]);
      graph.pgroup[c * un + i] = g;
      if (g >= 0) used[static_cast<std::size_t>(g)] = 1;
    }
  }
  // A group counts as used when at least one unknown parent was assigned to it; the first unused
  // one in file order is reported.
  for (std::size_t g = 0; g < used.size(); ++g) {
    if (used[g]) continue;
    throw Error(kExitInput, group_name + ": record " + std::to_string(g + 1) + ": group " +
                                named(groups.names[g], names) +
                                " has no animal: no parent field of " + pedigree_name +
                                " names it");
  }
  graph.group_names = groups.names;
}

void check_genotyped_not_groups(const Graph& graph, const i32* genotyped, i32 animals,
                                const std::string& group_name, const IdTable* names) {
  if (graph.group_names.empty()) return;
  for (i32 k = 0; k < animals; ++k) {
    const auto it = std::find(graph.group_names.begin(), graph.group_names.end(), genotyped[k]);
    if (it == graph.group_names.end()) continue;
    throw Error(kExitInput, "genotyped animal " + std::to_string(k + 1) + " has the ID " +
                                named(genotyped[k], names) + ", which is group " +
                                std::to_string(it - graph.group_names.begin() + 1) + " of " +
                                group_name + ": a group is no animal");
  }
}

// Works on a table of records by groups, at most kBatch groups wide, so memory does not grow with
// the number of groups. With 40 groups the batches hold 16, 16 and 8.
std::vector<double> group_fractions(const Graph& graph, const i32* positions, std::size_t count) {
  const std::size_t un = static_cast<std::size_t>(graph.n);
  const std::size_t ng = graph.group_names.size();
  std::vector<double> out(count * ng, 0.0);
  if (ng == 0 || count == 0) return out;
  std::vector<double> q(un * std::min(ng, kBatch));
  for (std::size_t g0 = 0; g0 < ng; g0 += kBatch) {
    const std::size_t nb = std::min(kBatch, ng - g0);
    // The fractions are summed in place, so what the previous batch left must go first.
    std::fill(q.begin(), q.end(), 0.0);
    // Parents first: each record takes half of each parent's fractions, or half of its group's
    // unit vector.
    for (i32 t = 0; t < graph.n; ++t) {
      // order puts parents before offspring, so a parent's row is finished when it is read. A
      // record with an unknown parent of group 0 and a known parent having 0.5 from that group
      // gets 0.5 + 0.25 = 0.75.
      const i32 p = graph.order[static_cast<std::size_t>(t)];
      double* qp = q.data() + static_cast<std::size_t>(p) * nb;
      const i32 par[2] = {graph.sire()[p], graph.dam()[p]};
      const i32 grp[2] = {graph.sire_group(p), graph.dam_group(p)};
      for (int c = 0; c < 2; ++c) {
        if (par[c] >= 0) {
          const double* qs = q.data() + static_cast<std::size_t>(par[c]) * nb;
          for (std::size_t j = 0; j < nb; ++j) qp[j] += 0.5 * qs[j];
        } else if (grp[c] >= 0) {
          const std::size_t j = static_cast<std::size_t>(grp[c]);
          // A group outside this batch is passed over here and adds its half in its own batch.
          if (j >= g0 && j < g0 + nb) qp[j - g0] += 0.5;
        }
      }
    }
    for (std::size_t k = 0; k < count; ++k) {
      const double* qp = q.data() + static_cast<std::size_t>(positions[k]) * nb;
      // The work table keeps a record's groups together, while the result keeps a group's records
      // together, so the copy transposes.
      for (std::size_t j = 0; j < nb; ++j) out[k + (g0 + j) * count] = qp[j];
    }
  }
  return out;
}

}  // namespace relmat::pedigree

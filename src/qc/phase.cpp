#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <sstream>
#include <unordered_map>

#include "base/error.hpp"
#include "base/outfile.hpp"
#include "base/progress.hpp"
#include "genotype/markers.hpp"
#include "genotype/share.hpp"
#include "pedigree/pedigree.hpp"
#include "qc/qc.hpp"

namespace relmat::qc {

namespace {

using i64 = std::int64_t;

struct Keyword {
  const char* name;
  double genomevar::*field;
};
constexpr Keyword kThresholds[] = {
    {"$CALLRATE_LOCUS", &genomevar::callrate_locus},
    {"$CALLRATE_ANIMAL", &genomevar::callrate_animal},
    {"$HWE_PVALUE", &genomevar::hwe_pvalue},
    {"$MENDEL_LOCUS", &genomevar::mendel_locus},
    {"$MENDEL_PAIR", &genomevar::mendel_pair},
};

// The shortest text that reads back as v.
std::string number(double v) {
  char b[32];
  const auto r = std::to_chars(b, b + sizeof b, v);
  return std::string(b, r.ptr);
}

// The parent-offspring pairs of the genotyped animals (idtemp order), through each record's
// first genotyped animal, sire before dam; an animal that is no record has none.
std::vector<Pair> pedigree_pairs(const genomevar& g, const pedigree::Graph& graph) {
  const std::size_t n = static_cast<std::size_t>(g.nanimals);
  std::unordered_map<std::int32_t, std::int32_t> record;  // ID -> first record with it
  record.reserve(static_cast<std::size_t>(graph.n));
  for (std::int32_t p = graph.n; p-- > 0;) record[graph.ids()[p]] = p;
  std::vector<std::int32_t> pos(n, -1);
  std::vector<std::int32_t> animal(static_cast<std::size_t>(graph.n), -1);
  for (std::size_t k = n; k-- > 0;) {
    const auto it = record.find(g.idtemp[k]);
    if (it == record.end()) continue;
    pos[k] = it->second;
    animal[static_cast<std::size_t>(it->second)] = static_cast<std::int32_t>(k);
  }
  std::vector<Pair> pairs;
  for (std::size_t k = 0; k < n; ++k) {
    if (pos[k] < 0) continue;
    for (const std::int32_t parent : {graph.sire()[pos[k]], graph.dam()[pos[k]]}) {
      if (parent < 0) continue;
      const std::int32_t a = animal[static_cast<std::size_t>(parent)];
      if (a >= 0) pairs.push_back({a, static_cast<std::int32_t>(k)});
    }
  }
  return pairs;
}

void write_report(genomevar& g, genotype::Source& src, const Outcome& o,
                  const InputRegistry& inputs) {
  const std::vector<std::string> files = report_files(g);
  if (files.empty()) return;
  const std::size_t m = o.locus_filter.size(), n = o.animal_filter.size();
  std::string t;
  {
    OutFile out = OutFile::create_result(files[0], inputs);
    t = "# filter threshold unit before after\n";
    for (const Step& s : o.steps) {
      t += s.filter + ' ' + number(s.threshold) + ' ' + s.unit + ' ' + std::to_string(s.before) +
           ' ' + std::to_string(s.after) + '\n';
    }
    out.put(t);
    out.close();
  }
  {
    std::vector<std::size_t> removed;
    for (std::size_t l = 0; l < m; ++l) {
      if (o.locus_filter[l] != kKept) removed.push_back(l);
    }
    const std::vector<std::string> names = src.locus_names(removed);
    OutFile out = OutFile::create_result(files[1], inputs);
    out.put("# record name filter value\n");
    for (std::size_t i = 0; i < removed.size(); ++i) {
      const std::size_t l = removed[i];
      t = std::to_string(l + 1) + ' ' + names[i] + ' ';
      switch (o.locus_filter[l]) {
        case kCallRate:
          t += "callrate " + number(static_cast<double>(o.called[l]) / static_cast<double>(n));
          break;
        case kHwe:
          t += "hwe " + number(o.hwe_p[l]);
          break;
        default:
          t += "mendel " +
               number(static_cast<double>(o.conflicts[l]) / static_cast<double>(o.compared[l]));
      }
      t += '\n';
      out.put(t);
    }
    out.close();
  }
  {
    OutFile out = OutFile::create_result(files[2], inputs);
    out.put("# id filter value\n");
    for (std::size_t k = 0; k < n; ++k) {
      if (o.animal_filter[k] == kKept) continue;
      out.put(std::to_string(g.idtemp[k]) + " callrate " +
              number(static_cast<double>(o.animal_called[k]) / static_cast<double>(o.animal_loci)) +
              '\n');
    }
    out.close();
  }
  {
    OutFile out = OutFile::create_result(files[3], inputs);
    out.put("# parent offspring conflicts compared share flagged\n");
    for (std::size_t i = 0; i < o.pairs.size(); ++i) {
      const i64 c = o.pair_conflicts[i], k = o.pair_compared[i];
      out.put(std::to_string(g.idtemp[static_cast<std::size_t>(o.pairs[i].parent)]) + ' ' +
              std::to_string(g.idtemp[static_cast<std::size_t>(o.pairs[i].offspring)]) + ' ' +
              std::to_string(c) + ' ' + std::to_string(k) + ' ' +
              number(k > 0 ? static_cast<double>(c) / static_cast<double>(k) : 0.0) + ' ' +
              (o.flagged[i] ? '1' : '0') + '\n');
    }
    out.close();
  }
}

// What the phases after the QC see: the kept animals everywhere, this process's share of them
// in the store, the removed loci marked.
void keep(genomevar& g, const Outcome& o, Backend& be, RecordWriter& out, bool every_genotype) {
  const std::size_t n = static_cast<std::size_t>(g.nanimals);
  std::vector<std::int32_t> kept, at(n, -1);
  for (std::size_t k = 0; k < n; ++k) {
    if (o.animal_filter[k] != kKept) continue;
    at[k] = static_cast<std::int32_t>(kept.size());
    kept.push_back(static_cast<std::int32_t>(k));
  }
  const std::size_t nk = kept.size();
  Array<std::int32_t> ids = allocate<std::int32_t>(out, "idtemp", nk);
  Array<std::int32_t> idnum = allocate<std::int32_t>(out, "idnum", nk);
  for (std::size_t i = 0; i < nk; ++i) {
    ids[i] = g.idtemp[static_cast<std::size_t>(kept[i])];
    idnum[i] = g.idnum[static_cast<std::size_t>(kept[i])];
  }
  g.idtemp = std::move(ids);
  g.idnum = std::move(idnum);
  g.idnumcode = allocate<std::int32_t>(out, "idnumcode", nk);
  std::vector<std::int32_t> base;
  for (const std::int32_t k : g.basepos) {
    if (at[static_cast<std::size_t>(k)] >= 0) base.push_back(at[static_cast<std::size_t>(k)]);
  }
  g.basepos = allocate<std::int32_t>(out, "basepos", base.size());
  std::copy(base.begin(), base.end(), g.basepos.begin());
  g.nbase_found = static_cast<std::int32_t>(base.size());
  g.nanimals = static_cast<std::int32_t>(nk);

  const std::size_t m = o.locus_filter.size();
  g.qcdrop = allocate<std::uint8_t>(out, "qcdrop", m);
  for (std::size_t l = 0; l < m; ++l) g.qcdrop[l] = o.locus_filter[l] != kKept;

  // The share is that of the kept animals: asked for only now that their number is known.
  if (const std::optional<GenotypeShare> share =
          every_genotype ? std::nullopt : genotype_share(be, g.nanimals)) {
    std::vector<std::int32_t> mine(share->keep.size());
    for (std::size_t i = 0; i < mine.size(); ++i) {
      mine[i] = kept[static_cast<std::size_t>(share->keep[i])];
    }
    kept = std::move(mine);
  }
  g.xmk2.keep_animals(kept.data(), kept.size());
}

}  // namespace

void check_settings(const genomevar& g, const std::string& parfile) {
  for (const Keyword& k : kThresholds) {
    const double v = g.*k.field;
    if (!(v <= 1.0)) {
      throw Error(kExitInput, parfile + ": " + k.name + " " + number(v) +
                                  " is not a share (0 to 1; 0 turns the filter off)");
    }
  }
  if ((g.mendel_locus > 0.0 || g.mendel_pair > 0.0) && file_name(g.pdgfile) == kNoPedigreeFile) {
    throw Error(kExitInput, parfile +
                                ": $MENDEL_LOCUS and $MENDEL_PAIR compare genotyped parents with "
                                "their offspring: name the pedigree in $PEDIGREEFILE");
  }
}

std::vector<std::string> report_files(const genomevar& g) {
  const std::string prefix = file_name(g.qcfile);
  if (prefix.empty()) return {};
  return {prefix + ".txt", prefix + ".loci.txt", prefix + ".animals.txt", prefix + ".pairs.txt"};
}

void qc_phase(genomevar& g, genotype::Source& src, Backend& be, RecordWriter& out,
              std::ostream& warn, const InputRegistry& inputs, bool pedigree_read,
              bool every_genotype) {
  // The genotype pass of the run, moved before the pedigree phase: every animal on every process.
  read_genotypes(g, src, out, nullptr);
  progress::finish();

  // The pairs, from the pedigree the run reads anyway (its warnings are the pedigree phase's),
  // or read here for a Mendelian threshold.
  std::vector<Pair> pairs;
  if (pedigree_read || g.mendel_locus > 0.0 || g.mendel_pair > 0.0) {
    progress::note_phase("reading the pedigree for the genotype QC");
    if (!pedigree_read) count_pedigree(g);
    std::ostringstream later;
    const pedigree::Graph graph = pedigree::read_graph(g, out, pedigree_read ? later : warn);
    if (g.pedigree_in) g.pedigree_in->rewind();
    pairs = pedigree_pairs(g, graph);
  }

  progress::note_phase("genotype QC");
  const Outcome o = evaluate(g.xmk2, pairs, thresholds_of(g), be, out);
  if (be.first()) write_report(g, src, o, inputs);
  be.checkpoint();  // a report that could not be written stops every process here

  const i64 loci = o.steps[3].after, animals = o.steps[1].after;
  constexpr int kLabel = 51;
  out.blank();
  out.label("loci removed by the genotype QC", kLabel).integer(g.nloci0 - loci).end();
  out.label("animals removed by the genotype QC", kLabel).integer(g.nanimals - animals).end();
  out.label("parent-offspring pairs flagged", kLabel)
      .integer(o.steps[4].before - o.steps[4].after)
      .end();
  if ((loci == 0 && g.nloci0 > 0) || (animals == 0 && g.nanimals > 0)) {
    warn << "relmat: warning: the genotype QC removed every "
         << (animals == 0 && g.nanimals > 0 ? "animal" : "locus")
         << ": G is formed from no genotypes\n";
  }
  keep(g, o, be, out, every_genotype);
}

}  // namespace relmat::qc

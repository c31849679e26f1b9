/*
 * Applies the genotype QC to a run: evaluate() decides which loci and animals stay, and the code
 * here checks its settings, prepares its pairs and acts on its result. pedigree_pairs() turns the
 * pedigree into parent-offspring pairs, which qc_phase() hands to evaluate(); the Outcome then
 * goes to write_report() on the first process and to keep(), which cuts the genotype store down to
 * the kept animals. Animals are positions in ids throughout, until keep() renumbers them. The
 * report has to come before keep(), which takes the Outcome over.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <unordered_map>

#include "base/error.hpp"
#include "base/outfile.hpp"
#include "base/progress.hpp"
#include "genotype/markers.hpp"
#include "genotype/share.hpp"
#include "genotype/source.hpp"
#include "matrix/backend.hpp"
#include "pedigree/pedigree.hpp"
#include "qc/qc.hpp"

namespace relmat::qc {

namespace {

using i64 = std::int64_t;

// Ties a keyword to its member of settings, so that check_settings() tests every threshold in one
// loop and can name the offending keyword.
struct Keyword {
  const char* name;
  double settings::*field;
};
constexpr Keyword kThresholds[] = {
    {"$CALLRATE_LOCUS", &settings::callrate_locus},
    {"$CALLRATE_ANIMAL", &settings::callrate_animal},
    {"$HWE_PVALUE", &settings::hwe_pvalue},
    {"$MENDEL_LOCUS", &settings::mendel_locus},
    {"$MENDEL_PAIR", &settings::mendel_pair},
};

// The shortest text that reads back as v.
std::string number(double v) {
  // The shortest form of a double needs at most 24 characters, as in -2.2250738585072014e-308, so
  // the conversion cannot run out of room and its error code is not read. No terminator is
  // written: the length comes from r.ptr.
  char b[32];
  const auto r = std::to_chars(b, b + sizeof b, v);
  return std::string(b, r.ptr);
}

// The indices into files rely on the order in which report_files() lists the names. Counts in o
// are already summed over the processes, so one process can write everything.
void write_report(const settings& s, genotype::Source& src, std::span<const std::int32_t> ids,
                  const Outcome& o, const InputRegistry& inputs) {
  const std::vector<std::string> files = report_files(s);
  if (files.empty()) return;
  const std::size_t m = o.locus_filter.size(), n = o.animal_filter.size();
  std::string t;
  {
    OutFile out = OutFile::create_result(files[0], inputs);
    t = "# filter threshold unit before after\n";
    for (const Step& step : o.steps) {
      t += step.filter + ' ' + number(step.threshold) + ' ' + step.unit + ' ' +
           std::to_string(step.before) + ' ' + std::to_string(step.after) + '\n';
    }
    out.put(t);
    out.close();
  }
  {
    std::vector<std::size_t> removed;
    for (std::size_t l = 0; l < m; ++l) {
      if (o.locus_filter[l] != kKept) removed.push_back(l);
    }
    // One call fetches all the names; names[i] belongs to locus removed[i], not to locus i.
    const std::vector<std::string> names = src.locus_names(removed);
    OutFile out = OutFile::create_result(files[1], inputs);
    out.put("# record name filter value\n");
    for (std::size_t i = 0; i < removed.size(); ++i) {
      const std::size_t l = removed[i];
      t = std::to_string(l + 1) + ' ' + names[i] + ' ';
      switch (o.locus_filter[l]) {
        case kCallRate:
          // The divisor is all n animals, including those removed later, because the locus call
          // rate is tested before any animal is dropped.
          t += "callrate " + number(static_cast<double>(o.called[l]) / static_cast<double>(n));
          break;
        case kHwe:
          t += "hwe " + number(o.hwe_p[l]);
          break;
        // What remains is the Mendel filter. Its divisor is above zero, since a locus with nothing
        // compared has share 0 and cannot exceed a positive threshold.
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
      // The rate is over the loci that passed the locus call rate, before the HWE and Mendel
      // filters.
      out.put(std::to_string(ids[k]) + " callrate " +
              number(static_cast<double>(o.animal_called[k]) / static_cast<double>(o.animal_loci)) +
              '\n');
    }
    out.close();
  }
  {
    OutFile out = OutFile::create_result(files[3], inputs);
    out.put("# parent offspring conflicts compared share flagged\n");
    // Lists every pair of kept animals, flagged or not; a pair with a removed animal is absent
    // from o.pairs.
    for (std::size_t i = 0; i < o.pairs.size(); ++i) {
      const i64 c = o.pair_conflicts[i], k = o.pair_compared[i];
      out.put(std::to_string(ids[static_cast<std::size_t>(o.pairs[i].parent)]) + ' ' +
              std::to_string(ids[static_cast<std::size_t>(o.pairs[i].offspring)]) + ' ' +
              std::to_string(c) + ' ' + std::to_string(k) + ' ' +
              number(k > 0 ? static_cast<double>(c) / static_cast<double>(k) : 0.0) + ' ' +
              (o.flagged[i] ? '1' : '0') + '\n');
    }
    out.close();
  }
}

// The kept animals (their IDs allocated first, as the driver's idtemp they become), the kept
// base animals, this process's share of the kept animals in the store, the loci's filters.
Kept keep(genotype_store&& genotypes, std::span<const std::int32_t> ids,
          std::span<const std::int32_t> basepos, Outcome&& o, Backend& be, RecordWriter& out,
          bool every_genotype) {
  const std::size_t n = ids.size();
  Kept r;
  // Old position to position among the kept animals, -1 if removed: with the second of four
  // animals removed, at is 0, -1, 1, 2, and base positions 1 and 3 become the single position 2.
  std::vector<std::int32_t> at(n, -1);
  for (std::size_t k = 0; k < n; ++k) {
    if (o.animal_filter[k] != kKept) {
      r.removed_ids.push_back(ids[k]);
      continue;
    }
    at[k] = static_cast<std::int32_t>(r.positions.size());
    r.positions.push_back(static_cast<std::int32_t>(k));
  }
  const std::size_t nk = r.positions.size();
  r.ids = allocate<std::int32_t>(out, "idtemp", nk);
  for (std::size_t i = 0; i < nk; ++i) r.ids[i] = ids[static_cast<std::size_t>(r.positions[i])];
  for (const std::int32_t k : basepos) {
    if (at[static_cast<std::size_t>(k)] >= 0) r.basepos.push_back(at[static_cast<std::size_t>(k)]);
  }
  r.locus_filter = std::move(o.locus_filter);

  // The share is that of the kept animals: asked for only now that their number is known.
  if (const std::optional<GenotypeShare> share =
          every_genotype ? std::nullopt : genotype_share(be, static_cast<std::int64_t>(nk))) {
    // The share counts among the kept animals, while the store still holds all of them, so each
    // index goes through positions: with positions 0, 2, 3, a share of 1, 2 keeps store animals 2
    // and 3.
    std::vector<std::int32_t> mine(share->keep.size());
    for (std::size_t i = 0; i < mine.size(); ++i) {
      mine[i] = r.positions[static_cast<std::size_t>(share->keep[i])];
    }
    genotypes.keep_animals(mine.data(), mine.size());
  } else {
    genotypes.keep_animals(r.positions.data(), nk);
  }
  r.genotypes = std::move(genotypes);
  return r;
}

}  // namespace

// Matches ids to pedigree records and back, then gives one pair for each known parent that is
// itself in ids. Pairs hold positions in ids, ordered by offspring, sire before dam.
std::vector<Pair> pedigree_pairs(std::span<const std::int32_t> ids, const pedigree::Graph& graph) {
  const std::size_t n = ids.size();
  std::unordered_map<std::int32_t, std::int32_t> record;  // ID -> first record with it
  record.reserve(static_cast<std::size_t>(graph.n));
  // Runs backwards so that the first record of a repeated ID is written last and wins.
  for (std::int32_t p = graph.n; p-- > 0;) record[graph.ids()[p]] = p;
  std::vector<std::int32_t> pos(n, -1);
  std::vector<std::int32_t> animal(static_cast<std::size_t>(graph.n), -1);
  // Backwards for the same reason: of repeated IDs the first position stands as the parent, yet
  // each copy gets its pos and so its own pairs as offspring.
  for (std::size_t k = n; k-- > 0;) {
    const auto it = record.find(ids[k]);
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

void check_settings(const settings& s, const std::string& parfile) {
  for (const Keyword& k : kThresholds) {
    // The range test is written as a negation so that NaN, which fails every comparison, is
    // rejected too.
    const double v = s.*k.field;
    // A negative share would turn the filter off as 0 does, unseen.
    if (!(v >= 0.0 && v <= 1.0)) {
      throw Error(kExitInput, parfile + ": " + k.name + " " + number(v) +
                                  " is not a share (0 to 1; 0 turns the filter off)");
    }
  }
  if (needs_pedigree(s) && file_name(s.pdgfile) == kNoPedigreeFile) {
    throw Error(kExitInput, parfile +
                                ": $MENDEL_LOCUS and $MENDEL_PAIR compare genotyped parents with "
                                "their offspring: name the pedigree in $PEDIGREEFILE");
  }
}

std::vector<std::string> report_files(const settings& s) {
  const std::string prefix = file_name(s.qcfile);
  if (prefix.empty()) return {};
  return {prefix + ".txt", prefix + ".loci.txt", prefix + ".animals.txt", prefix + ".pairs.txt"};
}

// Every process has to call this, since evaluate() sums counts across them.
Kept qc_phase(const settings& s, genotype::Source& src, genotype_store genotypes,
              std::span<const std::int32_t> ids, std::span<const std::int32_t> basepos,
              const std::vector<Pair>& pairs, Backend& be, RecordWriter& out, std::ostream& warn,
              const InputRegistry& inputs, bool every_genotype) {
  progress::note_phase("genotype QC");
  Outcome o = evaluate(genotypes, pairs, thresholds_of(s), be, out);
  if (be.first()) write_report(s, src, ids, o, inputs);
  be.checkpoint();  // a report that could not be written stops every process here

  const i64 nloci0 = static_cast<i64>(o.locus_filter.size());
  const i64 nanimals = static_cast<i64>(ids.size());
  // evaluate() pushes its steps in a fixed order: locus call rate, animal call rate, HWE, Mendel
  // by locus, Mendel by pair. Each locus step starts from the survivors of the one before, so
  // steps[3].after is the final count: 1000 loci cut to 980, 975 and 970 give 30 removed.
  const i64 loci = o.steps[3].after, animals = o.steps[1].after;
  // Flagged pairs are only counted; neither of their animals is removed for it.
  const Removed removed{nloci0 - loci, nanimals - animals, o.steps[4].before - o.steps[4].after};
  constexpr int kLabel = 51;
  out.blank();
  out.label("loci removed by the genotype QC", kLabel).integer(removed.loci).end();
  out.label("animals removed by the genotype QC", kLabel).integer(removed.animals).end();
  out.label("parent-offspring pairs flagged", kLabel).integer(removed.pairs_flagged).end();
  // Input that was empty from the start gives no warning.
  if ((loci == 0 && nloci0 > 0) || (animals == 0 && nanimals > 0)) {
    warn << "relmat: warning: the genotype QC removed every "
         << (animals == 0 && nanimals > 0 ? "animal" : "locus")
         << ": G is formed from no genotypes\n";
  }
  Kept kept = keep(std::move(genotypes), ids, basepos, std::move(o), be, out, every_genotype);
  kept.removed = removed;
  return kept;
}

}  // namespace relmat::qc

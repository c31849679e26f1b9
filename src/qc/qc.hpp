// Genotype quality control before the coding: call rates, Hardy-Weinberg equilibrium and
// Mendelian conflicts over every genotyped animal, the animals and loci kept, and the report.
//
// The filters, each on what the ones before kept: locus call rate (over all animals), animal
// call rate (over the loci kept so far), the HWE exact test of Wigginton, Cutler and Abecasis
// (2005) (over the animals kept), the share of parent-offspring pairs in conflict at a locus.
// Then each pair is flagged by its share of conflicting loci over the loci kept; flagging
// removes nothing. A threshold of 0 (or less) is off; a value equal to a threshold passes.
// A genotype is called when both its alleles are present; its class is the coding's (the
// number of high-code alleles, markers.hpp locus_classes over all animals). A conflict is a
// pair of opposite homozygotes, both called.
//
// evaluate is collective over the backend: every process holds every animal's genotypes, works
// on its own range of loci and the reductions combine the counts, so every process ends with the
// same Outcome whatever the number of processes. The Mendelian check packs the genotypes of the
// animals in a pair to two bits a locus and counts with popcount.
//
// qc_phase is the run's QC phase (when enabled), on what the caller read for it: every animal's
// genotypes (on every process), their IDs and base positions, and the parent-offspring pairs of
// the pedigree when the run reads one (pedigree_pairs). It evaluates, writes the report files
// (first process) and the console summary, and returns what it keeps for every later phase: the
// caller puts that into the run's counts and the animals it holds. Input errors throw
// Error(kExitInput), report files that cannot be written Error(kExitOutput).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "base/inputs.hpp"
#include "base/memory.hpp"
#include "base/record.hpp"
#include "state/genotype_store.hpp"
#include "state/settings.hpp"

namespace relmat {
class Backend;  // matrix/backend.hpp
namespace genotype {
class Source;  // genotype/source.hpp
}
namespace pedigree {
struct Graph;  // pedigree/pedigree.hpp
}
}  // namespace relmat

namespace relmat::qc {

// Whether the run has a QC phase: a report prefix or any threshold above 0.
bool enabled(const settings& s);
// Whether a Mendelian threshold is on: the QC then needs the pedigree even when A is not.
bool needs_pedigree(const settings& s);
// Thresholds that are no share (outside 0 to 1, NaN), and a Mendelian threshold without a
// pedigree file, throw Error(kExitInput) naming `parfile` and the keyword.
void check_settings(const settings& s, const std::string& parfile);
// The report files of the run (none without $QCFILE): summary, loci, animals, pairs.
std::vector<std::string> report_files(const settings& s);

// The exact HWE p-value of Wigginton et al. (2005) from the counts of the three genotypes: the
// probability, given the allele counts, of a heterozygote count at most as likely as the one
// observed. 1 with no genotype; values below about 1e-300 come out as 0.
double hwe_pvalue(std::int64_t hom_low, std::int64_t het, std::int64_t hom_high);

struct Thresholds {
  double callrate_locus = 0.0, callrate_animal = 0.0, hwe = 0.0;
  double mendel_locus = 0.0, mendel_pair = 0.0;
};
Thresholds thresholds_of(const settings& s);

// A parent-offspring pair by the animals' store positions.
struct Pair {
  std::int32_t parent = 0, offspring = 0;
};

enum Filter : std::uint8_t { kKept = 0, kCallRate = 1, kHwe = 2, kMendel = 3 };

// Counts before and after one filter, for the summary.
struct Step {
  std::string filter;  // "callrate_locus", "callrate_animal", "hwe", "mendel_locus", "mendel_pair"
  double threshold = 0.0;
  std::string unit;  // "loci", "animals", "pairs"
  std::int64_t before = 0, after = 0;
};

struct Outcome {
  // Per locus (nloci0). called: animals called there, of all animals. The genotype counts over
  // the animals kept, at loci that reach the HWE step; hwe_p NaN where the test did not run.
  std::vector<std::int64_t> called, hom_low, het, hom_high;
  std::vector<double> hwe_p;
  // Pairs in conflict and pairs compared (both called), at loci that reach the Mendelian step
  // when $MENDEL_LOCUS is on, else 0.
  std::vector<std::int64_t> conflicts, compared;
  std::vector<std::uint8_t> locus_filter;  // Filter that removed the locus, kKept
  // Per animal: called genotypes at the loci the locus call rate kept (animal_loci of them).
  std::vector<std::int64_t> animal_called;
  std::int64_t animal_loci = 0;
  std::vector<std::uint8_t> animal_filter;
  // The pairs whose two animals are kept, in the order given, counted over the loci kept.
  std::vector<Pair> pairs;
  std::vector<std::int64_t> pair_conflicts, pair_compared;
  std::vector<std::uint8_t> flagged;
  std::vector<Step> steps;
};

// Collective. `st` holds every animal; `pairs` may name an animal twice.
Outcome evaluate(const genotype_store& st, const std::vector<Pair>& pairs, const Thresholds& t,
                 Backend& be, AllocationReporter& report);

// The parent-offspring pairs of the genotyped animals `ids` (marker-file order) in `graph`,
// through each record's first genotyped animal, sire before dam; an animal that is no record has
// none.
std::vector<Pair> pedigree_pairs(std::span<const std::int32_t> ids, const pedigree::Graph& graph);

// What the QC removed, for the console summary.
struct Removed {
  std::int64_t loci = 0, animals = 0, pairs_flagged = 0;
};

// What the QC keeps, in the order offered.
struct Kept {
  Array<std::int32_t> ids;              // the kept animals' IDs
  std::vector<std::int32_t> positions;  // their positions among the animals offered
  std::vector<std::int32_t> basepos;    // the kept base animals' positions among the kept
  // The kept animals' genotypes (this process's share of them unless every_genotype): the
  // store offered, narrowed in place.
  genotype_store genotypes;
  std::vector<std::uint8_t> locus_filter;  // per locus offered: kKept or the Filter that removed it
  Removed removed;
  // The removed animals' IDs, in the order offered: the animal call rate is the one filter of
  // animals, and later phases name it when an input asks for one of them.
  std::vector<std::int32_t> removed_ids;
};

// The QC phase of the run over `genotypes` (every animal's, taken over and returned narrowed),
// whose IDs are `ids`, with the locus names of `src` for the report; `basepos` are the base
// animals' positions, `pairs` those of pedigree_pairs (none without a pedigree). With
// `every_genotype` each process keeps every kept animal's genotypes, not its share. Collective over
// `be`.
Kept qc_phase(const settings& s, genotype::Source& src, genotype_store genotypes,
              std::span<const std::int32_t> ids, std::span<const std::int32_t> basepos,
              const std::vector<Pair>& pairs, Backend& be, RecordWriter& out, std::ostream& warn,
              const InputRegistry& inputs, bool every_genotype = false);

}  // namespace relmat::qc

// Allele coding and frequencies, and the compact centred marker matrix, over the genotypes of a
// source (genotype/source.hpp) in the run state.
//
// Input survey (before the pedigree phase): survey_genotypes sets nloci0, nanimals and idtemp
// from the source. find_base_animals (freqmethod = 10, after the base list is read) finds the
// base population once for every phase: each ID of idbase marks the first animal of idtemp that
// carries it (an ID no genotyped animal carries marks nobody, an ID listed twice marks its animal
// once); it sets basepos, in marker-file order, and nbase_found.
// marker_data_phase (timed by the driver) reads the genotypes into idnum and the one-byte
// genotype store xmk2, summarises every locus into mfreq (low and high code, p, q, use flag),
// sets nloci and idnumcode, and returns the coded genotypes (kernel/coded.hpp): the used loci as
// genotype classes (xclass, in the store's own memory) with their centred values (xcentred, and
// xvalue after the column factor; xfactor when the factor is common), sum2pq and mfreq, taken
// from the run state; the rest of xmk2 is released. Bad data throw Error(kExitInput) naming the
// file and record; warnings go to `warn` (standard error in a run). The console gets only
// allocation lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <utility>
#include <vector>

#include "base/record.hpp"
#include "genotype/source.hpp"
#include "kernel/coded.hpp"
#include "state/genomevar.hpp"

namespace relmat {

void survey_genotypes(genomevar& g, genotype::Source& src, RecordWriter& console,
                      std::ostream& warn);
void find_base_animals(genomevar& g, RecordWriter& console);
// After the survey, what the IDs (idtemp) of `source` (the source's animal file) say that the
// run would otherwise pass over in silence, on `warn`: an ID carried by more than one record
// when no pedigree ties records to animals (`pedigree` false: each record is an animal of its
// own in G), and an animal with ID 0 when `inverse` names an inverse text file, whose first
// record "0 0 log-determinant" then reads like one of its elements.
void warn_about_ids(const genomevar& g, const std::string& source, bool pedigree,
                    const std::string& inverse, std::ostream& warn);
kernel::CodedGenotypes marker_data_phase(genomevar& g, genotype::Source& src, RecordWriter& console,
                                         std::ostream& warn);
// After a genotype pass: G is keyed by its IDs (idnum), A was matched on the ID pass's (idtemp,
// while held). An animal whose ID differs throws Error(kExitInput): `path` changed while being
// read.
void check_ids_unchanged(const genomevar& g, const std::string& path);

// The genotypes one process of a distributed run keeps: the animals `keep` (positions in
// marker-file order, ascending) alone go into the store and the classes, in that order. Every
// animal is counted in the per-locus statistics by exactly one process: here the kept positions
// of the runs `counted` (store order, [first, first + count)). `min_max` and `sum` combine the
// processes' per-locus figures in place, the same on every process afterwards. Without a share
// the store holds and counts every animal.
struct GenotypeShare {
  std::vector<std::int32_t> keep;
  std::vector<std::pair<std::size_t, std::size_t>> counted;
  std::function<void(std::int32_t* low, std::int32_t* high, std::size_t n)> min_max;
  std::function<void(std::uint64_t* v, std::size_t n)> sum;
};

// The two halves of marker_data_phase: the genotype pass over the source (xmk2 and idnum, with
// the allocation of mfreq and idnumcode between and after them, so a run short of memory names
// the same array whatever the source; the IDs checked against idtemp), then the summary and
// coding, which release xmk2 and return the coded genotypes.
void read_genotypes(genomevar& g, genotype::Source& src, RecordWriter& console,
                    const GenotypeShare* share = nullptr);
kernel::CodedGenotypes code_markers(genomevar& g, RecordWriter& console, std::ostream& warn,
                                    const GenotypeShare* share = nullptr);

// The genotype classes (genotype_class) of the store's animals at locus l into cls (nanimals
// bytes), taking the smallest and largest non-zero code of those animals as the low and high
// code: what the coding gives a used locus when the store holds every animal.
void locus_classes(const genotype_store& st, std::size_t l, std::uint8_t* cls);

}  // namespace relmat

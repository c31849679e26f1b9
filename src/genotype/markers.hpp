// Allele coding and frequencies, and the compact centred marker matrix, over the genotypes of a
// source (genotype/source.hpp). Each step takes the settings and counts it reads and what the
// step before returned, and returns what it finds; the driver keeps what later phases read.
//
// Input survey (before the pedigree phase): survey_genotypes returns nloci0, nanimals and every
// animal's ID (idtemp). find_base_animals (freqmethod = 10, after the base list is read) finds the
// base population once for every phase: each ID of the base list marks the first animal of the
// survey's IDs that carries it (an ID no genotyped animal carries marks nobody, an ID listed
// twice marks its animal once); it returns their positions (basepos, marker-file order), whose
// number is nbase_found.
// read_genotypes (the genotype pass) returns the IDs again (idnum) and the two-bit genotype store
// (xmk2), with mfreq and idnumcode allocated for the coding. code_markers summarises every locus
// into mfreq (low and high code, p, q, use flag), fills idnumcode and returns the coded genotypes
// (kernel/coded.hpp): the used loci (k of them: nloci) as two-bit genotype classes (packed, in the
// store's own memory) with their centred values (xcentred, and xvalue after the column factor;
// xfactor when the factor is common), sum2pq and mfreq; the rest of the store is released. Bad
// data throw Error(kExitInput) naming the file and record; warnings go to `warn` (standard error
// in a run). The console gets only allocation lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/memory.hpp"
#include "base/record.hpp"
#include "genotype/source.hpp"
#include "kernel/coded.hpp"
#include "state/genotype_store.hpp"
#include "state/settings.hpp"

namespace relmat {

// The survey's counts and IDs, from the source.
genotype::Survey survey_genotypes(genotype::Source& src, RecordWriter& console, std::ostream& warn);
// The positions among `ids` (the survey's) of the animals the base list `idbase` names.
Array<std::int32_t> find_base_animals(std::span<const std::int32_t> ids,
                                      std::span<const std::int32_t> idbase, RecordWriter& console);
// After the survey, what the IDs `ids` of `source` (the source's animal file) say that the
// run would otherwise pass over in silence, on `warn`: an ID carried by more than one record
// when no pedigree ties records to animals (`pedigree` false: each record is an animal of its
// own in G); with a pedigree, the first ID met twice and its two records (the pedigree check
// stops the run on it with one console line that names neither); and an animal with ID 0 when
// `inverse` names an inverse text file, whose first record "0 0 log-determinant" then reads like
// one of its elements.
void warn_about_ids(std::span<const std::int32_t> ids, const std::string& source, bool pedigree,
                    const std::string& inverse, std::ostream& warn);
// After a genotype pass: G is keyed by its IDs (idnum), A was matched on the ID pass's (idtemp,
// while held: an empty idtemp is not compared). An animal whose ID differs throws
// Error(kExitInput): `path` changed while being read.
void check_ids_unchanged(std::span<const std::int32_t> idnum, std::span<const std::int32_t> idtemp,
                         const std::string& path);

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

// What the coding takes from the genotype pass (or from the genotype QC, which narrows it).
struct MarkerData {
  genotype_store xmk2;  // every genotype of the share's animals, at two bits
  // nloci0 x 5 and nanimals, allocated by the pass so that a run short of memory names the same
  // array whatever the source; the coding fills them.
  Array<double> mfreq;
  Array<std::int32_t> idnumcode;
};

// The genotype pass.
struct GenotypePass {
  Array<std::int32_t> idnum;  // nanimals IDs, checked against the survey's
  MarkerData data;
};

// What the coding returns.
struct Coding {
  kernel::CodedGenotypes coded;   // k: nloci, the loci the frequency filter kept
  Array<std::int32_t> idnumcode;  // nanimals: 0 = genotyped base animal, 1 = other
};

// The genotype pass over the source: xmk2, mfreq, idnum and idnumcode are allocated in this
// order, then filled from the source; the IDs are checked against `idtemp` (the survey's).
// Reads c.nloci0 and c.nanimals.
GenotypePass read_genotypes(const counts& c, genotype::Source& src,
                            std::span<const std::int32_t> idtemp, RecordWriter& console,
                            std::ostream& warn, const GenotypeShare* share = nullptr);
// The summary and coding of the pass's genotypes, with the base animals `basepos` (freqmethod
// 10) and the loci the genotype QC removed (`qcdrop`, 1 for each; empty without the QC). Reads
// c.nloci0 and c.nanimals, and minmaf, freqmethod, scalemethod and idbasefile.
Coding code_markers(const settings& s, const counts& c, MarkerData data,
                    std::span<const std::int32_t> basepos, std::span<const std::uint8_t> qcdrop,
                    RecordWriter& console, std::ostream& warn,
                    const GenotypeShare* share = nullptr);

// The genotype classes (genotype_class) of the store's animals at locus l into cls (nanimals
// bytes), taking the smallest and largest non-zero code of those animals as the low and high
// code: what the coding gives a used locus when the store holds every animal.
void locus_classes(const genotype_store& st, std::size_t l, std::uint8_t* cls);

}  // namespace relmat

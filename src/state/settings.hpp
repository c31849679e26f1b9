// The run's record of what it was asked and what it found, behind the run's own field names:
// settings (set once by the parameter file, never changed), counts (each set once, by the phase
// that finds it or by the driver from a phase's result; nanimals and nbase_found once more, from
// what the genotype QC keeps) and results (set from the phase that computes them). Stages take the
// settings they read as `const settings&`; the bulk arrays are handed between phases as typed
// values, not kept here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace relmat {

// File-name settings are texts of exactly this many characters, blank-padded.
inline constexpr std::size_t kFileNameLength = 150;

// The name a file is opened under: the text without its trailing blanks.
inline std::string file_name(const std::string& padded) {
  const std::size_t last = padded.find_last_not_of(' ');
  return last == std::string::npos ? std::string() : padded.substr(0, last + 1);
}

// $PEDIGREEFILE's default: the parameter file names no pedigree.
inline constexpr const char* kNoPedigreeFile = "pedigree file not availbale";

// Single-precision constants used widened to double.
inline constexpr double kDefaultMinmaf = 0.0010000000474974513;  // float(0.001)
inline constexpr double kDefaultDiagAdd = 0.009999999776482582;  // float(0.01)
inline constexpr double kIntegerBias = 0.10000000149011612;      // float(0.1)
inline constexpr double kSmallThreshold = 9.999999974752427e-7;  // float(1e-6)

struct settings {
  std::string mapfile, mkfile, pdgfile, idbasefile, gmatrixfile, igmatrixfile, amatrixfile;
  std::string diagfile;  // prefix of the diagnostics files; blank: no diagnostics
  // PLINK 1 fileset prefix (prefix.bed, .bim, .fam); empty when not given: the map and marker
  // files are then the genotype source (genotype/source.hpp).
  std::string plinkfile;
  // VCF or BCF file (plain, bgzipped or BCF); empty when not given. At most one of plinkfile and
  // vcffile is given.
  std::string vcffile;
  // Single-step matrices (ssgblup/): A-inverse, A22-inverse, tau G-inverse - omega A22-inverse
  // and H-inverse, each written when its out_ setting is 1.
  std::string ainvfile, a22invfile, ga22invfile, hinvfile;
  double tau = 1.0, omega = 1.0;
  std::int32_t out_ainv = 0, out_a22inv = 0, out_ga22inv = 0, out_hinv = 0;
  // Unknown parent groups (pedigree/groups.hpp): the group file (blank: no groups); Q's rows of
  // the genotyped animals written to qfile when out_qmatrix is 1; H⁻¹ with the QP transformation
  // of its genomic block when upg_qp is 1.
  std::string groupfile, qfile;
  std::int32_t out_qmatrix = 0, upg_qp = 0;
  // Metafounders (pedigree/metafounders.hpp): every group a metafounder when metafounders is 1;
  // Γ from gammafile (gamma_method 0) or estimated for one metafounder (1 naive, 2 moments).
  std::string gammafile;
  std::int32_t metafounders = 0, gamma_method = 0;
  // File of the APY core's animal IDs, one per record; blank: none (the core is chosen by size).
  std::string corefile;
  double minmaf = kDefaultMinmaf;
  double p_amatrix = 0.0;
  double diag_add = kDefaultDiagAdd;
  double g_add = 0.0;
  double diag_one = 0.0;
  std::int32_t freqmethod = 1;
  std::int32_t scalemethod = 1;
  std::int32_t agscale = 0;
  std::int32_t detneed = 0;
  std::int32_t out_g = 0;
  std::int32_t out_ig = 0;
  std::int32_t out_a = 0;
  std::int32_t out_format = 0;  // G and inverse files: 0 text, 1 binary float32, 2 binary float64
  // Genotype QC before the coding (qc/qc.hpp): the report prefix (blank: no report) and the
  // thresholds, each 0 for off: least call rates, least HWE p-value, largest Mendelian shares.
  std::string qcfile;
  double callrate_locus = 0.0, callrate_animal = 0.0, hwe_pvalue = 0.0;
  double mendel_locus = 0.0, mendel_pair = 0.0;
  std::int32_t apy_core = 0;  // APY core size; 0: the dense inverse (apy/apy.hpp)
  // 1: G_APY^-1 in the dense GCTA layout of $OUT_FORMAT 1 and 2, up to apy::kDenseAnimals animals;
  // else the block layout of its non-zeros.
  std::int32_t apy_dense = 0;
  // The JSON run summary (run/summary.hpp); blank: none. --summary FILE takes its place.
  std::string summaryfile;
  // The subset lists (genotype/subset.hpp): animal IDs kept / removed, loci kept / removed;
  // blank: no list.
  std::string keepfile, removefile, extractfile, excludefile;
  // IDs as text (state/id_table.hpp): 1 reads every ID of the run as a token, and the phases carry
  // the code table's codes; 0 keeps integer IDs.
  std::int32_t text_ids = 0;
  // The cross-reference (code, ID, genotyped, in the pedigree) and the pedigree animals'
  // inbreeding coefficients, each written when its out_ setting is 1.
  std::int32_t out_xref = 0, out_inbreeding = 0;
  std::string xreffile, inbreedingfile;
  // The records of every matrix file but the A file (sink/layouts.hpp): 0 the default layout,
  // 1 asreml, 2 wombat, 3 codes, 4 ids.
  std::int32_t out_layout = 0;
};

struct counts {
  std::int32_t nloci0 = 0;  // records of the map file
  // Animals read completely by the marker counting pass; after the genotype QC, those it kept.
  std::int32_t nanimals = 0;
  std::int32_t nloci = 0;  // loci kept by the minor-allele-frequency filter
  std::int32_t npdg = 0;   // pedigree records (0 when the pedigree is not read)
  std::int32_t nbase = 0;  // records of the base-population list
  // Elements of G below 0 right after the product: 64 bits, since a herd of 65,536 animals
  // has more than 2^31 elements.
  std::int64_t nneg = 0;
  // Genotyped animals found in the base list (each once; after the genotype QC, those it kept):
  // the size of the base blocks of A and G.
  std::int32_t nbase_found = 0;
};

struct results {
  double sum2pq = 0.0;  // the coding's (kernel::CodedGenotypes), copied for the report
  double gdiag = 0.0, adiag = 0.0, goff = 0.0, aoff = 0.0, breg = 0.0, aint = 0.0;
  double mdiag = 0.0;
};

}  // namespace relmat

// settings: what the parameter file sets, once, before anything runs (the run state's first
// record, state/genomevar.hpp), with the file-name helpers its texts need. A stage that reads
// only settings includes this header alone.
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

// Defaults of settings: single-precision constants widened to double.
inline constexpr double kDefaultMinmaf = 0.0010000000474974513;  // float(0.001)
inline constexpr double kDefaultDiagAdd = 0.009999999776482582;  // float(0.01)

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
};

}  // namespace relmat

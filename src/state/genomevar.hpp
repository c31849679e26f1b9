// genomevar: the run state shared by every phase, as four records behind the run's own field
// names: settings (set once by the parameter file, never changed), counts (each set once by the
// phase that finds it; nanimals and nbase_found set once more by the driver from what the genotype
// QC keeps, when it runs), results (set by the phase that computes them) and arrays (each belongs
// to the phase that allocates it and is released, reset, when its last user is done); plus the open
// input files. A stage may take only the records it reads. The genotyped animals are in marker-file
// order in every per-animal array and in rows and columns of every animal-by-animal matrix.
// Matrices are stored by columns (first index fastest), 0-based here: element (i, k) of an n-row
// matrix is at i + k*n.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/infile.hpp"
#include "base/memory.hpp"
#include "base/reader.hpp"
#include "state/genotype_class.hpp"
#include "state/genotype_store.hpp"
#include "state/settings.hpp"

namespace relmat {

// Single-precision constants used widened to double.
inline constexpr double kIntegerBias = 0.10000000149011612;      // float(0.1)
inline constexpr double kSmallThreshold = 9.999999974752427e-7;  // float(1e-6)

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
  double sum2pq = 0.0;
  // The column factor shared by every used locus (scalemethod 1 and 5), or 0.0 when the factors
  // differ by locus; set with xvalue.
  double xfactor = 0.0;
  double gdiag = 0.0, adiag = 0.0, goff = 0.0, aoff = 0.0, breg = 0.0, aint = 0.0;
  double mdiag = 0.0;
};

struct arrays {
  Array<std::int32_t> idtemp;     // nanimals IDs from the marker ID pass (until the pedigree phase)
  Array<std::int32_t> idnum;      // nanimals IDs from the genotype pass
  Array<std::int32_t> idnumcode;  // nanimals: 0 = genotyped base animal, 1 = other
  // nbase_found positions (0-based, ascending) of the genotyped base animals: found once, after
  // the base list is read (narrowed to the animals the genotype QC keeps), and used by the marker
  // phase, the pedigree phase and the adjustment.
  Array<std::int32_t> basepos;
  Array<std::int32_t> idbase;  // nbase base-population IDs in file order
  genotype_store xmk2;         // every genotype at one byte (genotype pass to coding)
  Array<double> mfreq;         // nloci0 x 5: low code, high code, p, q, use flag
  // The used loci as compact genotype classes instead of the nanimals x nloci double matrix:
  // xclass(k, j) in 0..5 (genotype_class) selects xvalue(c, j), the centred and scaled element
  // of that class. xclass takes over the memory of the genotype store, so it may be longer than
  // nanimals x nloci; only those elements are meaningful.
  Array<std::uint8_t> xclass;  // nanimals x nloci
  Array<double> xvalue;        // 6 x nloci
  Array<double> xcentred;      // 6 x nloci: xvalue before the column factor
  // Whole matrices for tools and tests that hold them on one process (the run itself holds G, A22
  // and the inverse through its matrix backend, matrix/backend.hpp).
  Array<double> gmatrix;  // nanimals x nanimals: G, adjusted in place, then its inverse
  Array<double> amat11;   // nanimals x nanimals: A among the genotyped animals
  // nanimals x 2: the positions (marker-file order) of the sire and the dam of every genotyped
  // animal when that parent is genotyped too, else -1 (pedigree phase; the diagnostics' use).
  Array<std::int32_t> gparent;
  // nloci0: 1 for a locus the genotype QC removed (the coding leaves it unused); empty without QC.
  Array<std::uint8_t> qcdrop;
};

// Input files, open from the input survey to the end of the run (the genotype source owns its
// own: genotype/source.hpp).
struct inputs {
  std::optional<FreeReader> pedigree_in, base_in;
};

struct genomevar : settings, counts, results, arrays, inputs {};

}  // namespace relmat

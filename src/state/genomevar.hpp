// genomevar: the run state, the records of state/settings.hpp (settings, counts, results) with
// the arrays that phases still leave here (each belongs to the phase that allocates it and is
// released, reset, when its last user is done) and the open pedigree and base files. The genotyped
// animals are in marker-file order in every per-animal array and in rows and columns of every
// animal-by-animal matrix. Matrices are stored by columns (first index fastest), 0-based here:
// element (i, k) of an n-row matrix is at i + k*n.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/infile.hpp"
#include "base/memory.hpp"
#include "base/reader.hpp"
#include "state/settings.hpp"

namespace relmat {

struct arrays {
  Array<std::int32_t> idtemp;  // nanimals IDs from the marker ID pass (until the genotype pass)
  Array<std::int32_t> idnum;   // nanimals IDs from the genotype pass
  // nbase_found positions (0-based, ascending) of the genotyped base animals: found once, after
  // the base list is read, and used by the marker phase, the pedigree phase and the adjustment.
  Array<std::int32_t> basepos;
  Array<std::int32_t> idbase;  // nbase base-population IDs in file order
  // nanimals x 2: the positions (marker-file order) of the sire and the dam of every genotyped
  // animal when that parent is genotyped too, else -1 (pedigree phase; the diagnostics' use).
  Array<std::int32_t> gparent;
};

// Input files, open from the input survey to the end of the run (the genotype source owns its
// own: genotype/source.hpp).
struct inputs {
  std::optional<FreeReader> pedigree_in, base_in;
};

struct genomevar : settings, counts, results, arrays, inputs {};

}  // namespace relmat

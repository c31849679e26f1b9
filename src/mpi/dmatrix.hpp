// The distributed stages of a run: the animal-by-animal matrices 2-D block-cyclic over the
// process grid, and the phases that form, adjust, invert and write them block by block.
//
// DistMatrix owns this process's blocks of an n x n matrix (column-major, leading dimension
// lld). No process ever holds the whole matrix. Functions marked collective must be called by
// every process of the grid in the same order, and start with an agreement (mpi::checkpoint),
// so that a process that failed on its own before them stops the others there; the others are
// local and never communicate. Printing goes to the console given, which only the first process
// shows.
#pragma once

#include <cstdint>
#include <string>

#include "base/memory.hpp"
#include "base/record.hpp"
#include "mpi/scalapack.hpp"
#include "grm/grm.hpp"
#include "pedigree/pedigree.hpp"
#include "pedigree/sparse_a.hpp"
#include "sink/gbin.hpp"
#include "state/genomevar.hpp"

namespace relmat::mpi {

// Rows and columns per block for n animals: 64, smaller for small herds so that every process
// gets blocks.
int block_size(std::int64_t n, const ProcessGrid& grid);

struct DistMatrix {
  const ProcessGrid* grid = nullptr;
  std::int64_t n = 0;
  int nb = 1;
  std::int64_t mr = 0, mc = 0;  // local rows and columns
  int lld = 1;
  Array<double> a;
  Descriptor desc{};

  std::int64_t row(std::int64_t lr) const {
    return local_to_global(lr, nb, grid->myrow(), grid->nprow());
  }
  std::int64_t col(std::int64_t lc) const {
    return local_to_global(lc, nb, grid->mycol(), grid->npcol());
  }
  double& at(std::int64_t lr, std::int64_t lc) {
    return a[static_cast<std::size_t>(lr + lc * lld)];
  }
  double at(std::int64_t lr, std::int64_t lc) const {
    return a[static_cast<std::size_t>(lr + lc * lld)];
  }
};

// Local: allocates this process's blocks (zero-filled); Error(kExitMemory) as allocate().
DistMatrix make_matrix(const ProcessGrid& grid, RecordWriter& console, const char* name,
                       std::int64_t n, int nb);

// Collective: nneg of the whole G (upper triangle counted twice off the diagonal).
std::int64_t count_negatives(const DistMatrix& gm);

// Local: this process's blocks of A among the genotyped animals, at record positions `pos`.
void a22_blocks(const pedigree::SparseA& a, const std::int32_t* pos, DistMatrix& am);

// Collective: the A file of all npdg records in pedigree-file order, each process writing the
// rows of its own share. Error(kExitOutput) on every process when it cannot be written.
void write_a_file(const ProcessGrid& grid, const std::string& path, const pedigree::Graph& graph,
                  const pedigree::SparseA& a);

// Collective: the adjustment of G in place with its records, as adjust_g (sums by reductions).
// `am` holds A22 when agscale > 0 or the blend is on.
void adjust_g(genomevar& g, DistMatrix& gm, const DistMatrix& am, RecordWriter& console);

// Collective: factorisation and inversion in place (upper triangle) with the log-determinant;
// false after the failure records, on every process.
// Collective: the first element of the upper triangle (diagonal included) that is NaN or
// infinite, in the storage order of the whole matrix, the same on every process.
grm::NonFinite first_nonfinite_upper(const DistMatrix& gm);

// A G or an inverse holding NaN or infinity fails as in the single-process path, with its reason
// in `cause` when given.
bool invert_g(const genomevar& g, DistMatrix& gm, RecordWriter& console, double& logdet,
              std::string* cause = nullptr);

// Collective: the G or inverse file from the upper triangle, keyed by g.idnum; `header` adds the
// leading 0, 0, logdet record.
void write_upper_file(const genomevar& g, const DistMatrix& gm, const std::string& path,
                      bool header, double logdet);

// Collective: the binary result `name` of $OUT_FORMAT 1 or 2 in the layout of sink/gbin.hpp
// from the upper triangle, each process writing its own elements; with `logdet` (the inverse)
// the .logdet record first.
void write_binary(const genomevar& g, const DistMatrix& gm, const std::string& name, Precision p,
                  const double* logdet);

}  // namespace relmat::mpi

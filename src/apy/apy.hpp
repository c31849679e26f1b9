// APY, the algorithm for proven and young: the inverse of G from a core of c animals, with every
// other (noncore) animal conditioned on the core alone, never forming the n x n G.
//
//   G_APY^-1 = [Gcc^-1 + P M^-1 P', -P M^-1; -M^-1 P', M^-1],  P = Gcc^-1 Gcn,
//   M diagonal, m_i = g_ii - g_ic Gcc^-1 g_ci;  log|G_APY| = log|Gcc| + sum log m_i.
//
// On when $APY_CORE (a size) or $COREFILE (the core's IDs) is given. The run then forms only G's
// core block Gcc, the core-by-noncore block Gcn and G's diagonal from the coded genotypes, with
// the product kernels of kernel/ (the exact integer product where it applies), adjusts them with
// the dense run's steps element by element (A's blocks from the pedigree when the steps need A;
// the means of the tuning from column sums over the loci), inverts as above and writes the
// inverse file: text records of its non-zeros, or the block layout (sink/writer.hpp). Gcn is
// never held: it is formed in panels of noncore animals, its signs counted (the report's negative
// elements precede the inversion) and each panel spilled to a scratch file beside the inverse
// file (8 c (n - c) bytes of disk, removed with the process); the inversion reads each panel
// back, adjusts and solves it, adds it into the core block and streams it to the file. Time
// O(c n loci + c^2 n); memory Gcc, its factor and inverse, a panel, M and the genotypes at two
// bits, read a panel at a time (the core's classes and a few thousand noncore animals' at one
// byte beside them; the text file and the single-step matrices keep the c x (n - c) block:
// keeps_cross). A core chosen by size
// is the pivoted Cholesky of the adjusted G: at each step the animal with the largest variance
// given those already chosen (the first in marker-file order on a tie). Its column of G comes from
// the genotypes, computed ahead in batches: when the pivot's is not at hand, one pass over the
// genotypes on the run's threads sums it with those of the 15 animals of largest variance left not
// yet at hand, each summed as it would be alone, so the core is that of one column at a time. About
// 1 column in 8 computed goes unused (family herds), and each costs n x loci look-ups; the factor
// is n x c doubles, its updates c^2 n / 2 products.
//
// The single-step matrices take G_APY^-1 whole (dense_inverse) where it fits beside A22^-1.
//
// Memory comes from allocate() (its name to the console, Error(kExitMemory)); bad settings and
// core files are Error(kExitInput). A G_APY that is not positive definite writes the dense run's
// failure records and returns false (the run stops with code 16). Over several processes every
// process keeps the whole core block and the genotypes of the core and of its noncore slice
// (genotype_share; every genotype where a step needs them all); the core block is factorised and
// inverted by the backend (ScaLAPACK), and the noncore animals are shared out in noncore order:
// each process forms, solves and writes its panels of Gcn and its part of M.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/inputs.hpp"
#include "base/memory.hpp"
#include "base/reader.hpp"
#include "base/record.hpp"
#include "genotype/markers.hpp"
#include "grm/adjustment.hpp"
#include "kernel/coded.hpp"
#include "matrix/backend.hpp"
#include "pedigree/phase.hpp"
#include "state/id_table.hpp"
#include "state/settings.hpp"

namespace relmat::apy {

class PanelSpill;  // apy.cpp: raw Gcn between form() and invert()

// Whether the settings ask for APY ($APY_CORE or $COREFILE).
bool on(const settings& s);

// What APY cannot run with, before anything is read: Error(kExitInput) naming the parameter file.
void check_settings(const settings& s, const std::string& parfile);

// What the genotype QC did to the animals, for the messages of a core it left short.
struct QcAnimals {
  std::int32_t offered = 0;               // the genotyped animals before the QC
  std::span<const std::int32_t> removed;  // the IDs it removed, all by the animal call rate
};

// The most animals whose G_APY^-1 $APY_DENSE 1 writes in the dense layout: n(n + 1)/2 < 2^30
// values, 4 GiB in float32.
inline constexpr std::int32_t kDenseAnimals = 46340;
// Whether the inverse file is the dense layout ($APY_DENSE 1 with $OUT_FORMAT 1, 2).
bool dense_layout(const settings& s);

// After the genotypes are counted, and again on the animals the QC keeps (`qc` then says what it
// did): Error(kExitInput) for $APY_CORE above the `nanimals` genotyped animals, and for the dense
// layout asked of more than kDenseAnimals, naming its size.
void check_core_size(const settings& s, std::int32_t nanimals, const std::string& parfile,
                     const QcAnimals* qc = nullptr);

// Where the single-step matrices take G_APY^-1 whole (`whole`: τG⁻¹ - ωA22⁻¹ or H⁻¹ asked
// for), before anything is built: G_APY^-1 of `nanimals` animals beside the blocks, refused as
// the dense run refuses the pair (Error(kExitMemory) after "allocate A22inv and gmatrix Failed");
// G_APY^-1 beside A22^-1 later is ssgblup::check_memory's. The core's size is $APY_CORE or the
// core file's records.
void check_memory(const settings& s, bool whole, std::int32_t nanimals, Backend& be,
                  AllocationReporter& report);

// Core positions (0-based, marker-file order, ascending) from the core file's IDs:
// Error(kExitInput) naming the file and the record for an ID that is not genotyped (or that the
// genotype QC removed, with `qc`), one listed twice, a record that is not an integer, and for a
// file with no ID. Records that hold more than their ID (IDs written on one line) add a warning
// to `warnings`, when given.
std::vector<std::int32_t> read_core_file(FreeReader& in, std::span<const std::int32_t> idnum,
                                         const QcAnimals* qc = nullptr,
                                         std::vector<std::string>* warnings = nullptr);

// Collective: over several processes, with a core file ($COREFILE) and no genotype QC (`qc`,
// whose own pass reads every genotype), the genotypes this process keeps:
// the core animals' and those of its slice of the noncore animals (noncore order, as form()
// shares them out), each counted in the per-locus statistics by one process (the core by the
// first). Nothing otherwise: every process keeps every genotype. The core file is read here
// against the survey's `ids` (text IDs through `table`), with read_core_file's errors.
std::optional<GenotypeShare> genotype_share(const settings& s, Backend& be,
                                            std::span<const std::int32_t> ids, bool qc,
                                            const IdTable* table = nullptr);

// The run's G blocks and, after invert(), the blocks of the inverse, with what the phases found
// for the run state. Positions are 0-based marker-file positions; core and noncore ascending.
struct Blocks {
  std::int64_t n = 0, c = 0, m = 0;
  std::vector<std::int32_t> core, noncore;
  // Set before form(): the positions the coded genotypes hold (ascending) when this process keeps
  // a share of them (genotype_share), empty when it keeps every animal.
  std::vector<std::int32_t> kept;
  // By position: the index in core (>= 0), or -1 - the index in noncore.
  std::vector<std::int64_t> slot;
  bool from_file = false;  // the core came from $COREFILE
  Array<double> gcc;       // c x c: Gcc, then Gcc^-1 + P M^-1 P' (whole, symmetric)
  // This process's noncore animals: noncore[lo .. hi) (all of them on one process).
  std::int64_t lo = 0, hi = 0;
  // Raw Gcn, formed once by form() a panel at a time and read back by invert(): a scratch file
  // beside the inverse file, gone from its folder once opened.
  std::shared_ptr<PanelSpill> spill;
  // Set before invert(): whether it keeps -P M^-1 in gcn (keeps_cross), and the inverse file's
  // name whose cross file the panels stream to ("" for none).
  bool keep_cross = false;
  std::string stream_to;
  Array<double> gcn;      // c x (hi - lo): -P M^-1, with keep_cross only
  Array<double> diag;     // n: G's diagonal by position
  Array<double> mvec;     // hi - lo: M (after invert)
  std::int64_t nneg = 0;  // G's elements below 0 after the product (form), over every process
  // The tuning's means and the fit (form), the mean adjusted diagonal (adjust), as the dense run
  // finds them.
  grm::Adjusted adjusted;
  double logdet = 1.0;  // log|G_APY| (detneed = 1), else 1.0 as the dense run writes
  // About the core file, for standard error.
  std::vector<std::string> warnings;
};

// The product phase: core, Gcc, Gcn and the diagonal (unadjusted), b.nneg over the elements
// formed; b.adjusted's means when agscale > 0 (over the genotyped base animals at `basepos` when
// agscale = 2) and its fit. `idnum` holds every genotyped animal's ID, by position. A's blocks,
// where the steps need A, come from the pedigree phase's source over the genotyped animals
// (`ped`, PhaseNeeds::blocks). The coded genotypes are freed on return. Returns false (records
// written, `cause` set) when the core cannot be chosen: G is singular within it.
bool form(const settings& s, std::span<const std::int32_t> idnum,
          std::span<const std::int32_t> basepos, kernel::CodedGenotypes coded, Backend& be,
          const pedigree::Pedigree& ped, RecordWriter& console, Blocks& b, std::string* cause,
          const QcAnimals* qc = nullptr, const IdTable* table = nullptr);
// The adjustment phase on the blocks, with the dense run's records (from the counts, nneg
// included, and the coding's sum2pq); sets b.adjusted.mdiag.
void adjust(const settings& s, const counts& k, double sum2pq, const pedigree::Pedigree& ped,
            RecordWriter& console, Blocks& b);
// Whether invert() must keep the core-by-noncore block whole: for the text file and the dense
// layout, whose rows interleave it with the core block, and for the single-step matrices
// (`whole`).
bool keeps_cross(const settings& s, bool whole);
// The inversion phase, setting b.logdet: Gcc factorised and inverted, then Gcn read back from
// form()'s spill, adjusted and solved a panel at a time and released, each panel streamed to the
// cross file of
// b.stream_to (the block layout) as it is done. False after the failure records (stop code 16),
// `cause` naming the animal (from `idnum`) or the step that failed; a cross file streamed
// before the failure is removed.
bool invert(const settings& set, const counts& k, std::span<const std::int32_t> idnum, Backend& be,
            const pedigree::Pedigree& ped, RecordWriter& console, Blocks& b, std::string* cause,
            const InputRegistry& inputs);
// The console section: core size, how it was chosen, the share of G's diagonal it explains, M.
void report(RecordWriter& console, Backend& be, const Blocks& b, double cpu_seconds);
// The inverse file ($OUT_FORMAT 0 or a layout: the records of the nonzero pattern; 1, 2: the
// block layout of sink/writer.hpp, or the dense one with $APY_DENSE 1), keyed by the `idnum` IDs;
// the block layout's cross file is invert()'s.
void write_inverse(const settings& s, std::span<const std::int32_t> idnum, Backend& be,
                   const Blocks& b, const InputRegistry& inputs, const IdTable* names = nullptr);

// Element (i, j) of G_APY^-1 from the blocks after invert(), where this process holds it.
double inverse_element(const Blocks& b, std::int64_t i, std::int64_t j);

// Collective: the whole G_APY^-1 into gm (make_matrix's layout, n = b.n), for the single-step
// matrices; the noncore columns travel between the processes a chunk of 8 MiB at a time.
void dense_inverse(const Blocks& b, Backend& be, Matrix& gm);

}  // namespace relmat::apy

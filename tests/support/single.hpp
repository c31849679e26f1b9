// The phases of a single-process run on whole matrices that the tests hold beside the run state
// (SingleRun: g.gmatrix, g.amat11), with the tests' own copies of the arrays and open files that
// the driver holds, through the local backend: tests build G and A22 by hand and check what each
// phase leaves there.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "base/inputs.hpp"
#include "base/memory.hpp"
#include "base/reader.hpp"
#include "base/record.hpp"
#include "genotype/markers.hpp"
#include "genotype/source.hpp"
#include "kernel/coded.hpp"
#include "pedigree/phase.hpp"
#include "sink/gbin.hpp"
#include "state/genomevar.hpp"

namespace relmat::test {

// The whole matrices of a run on one process, nanimals x nanimals each (the run itself holds G, A22
// and the inverse through its matrix backend, matrix/backend.hpp).
struct WholeMatrices {
  Array<double> gmatrix;  // G, adjusted in place, then its inverse
  Array<double> amat11;   // A among the genotyped animals
};

// What the driver holds beside the run state and hands on to the phases (run/driver.cpp), under
// its names: the genotyped animals' arrays, the base list and the open pedigree and base files.
struct DriverHeld {
  Array<std::int32_t> idtemp;   // the survey's IDs
  Array<std::int32_t> idnum;    // the genotype pass's IDs
  Array<std::int32_t> basepos;  // positions of the genotyped base animals
  Array<std::int32_t> idbase;   // the base-population IDs in file order
  Array<std::int32_t> gparent;  // nanimals x 2: genotyped sire and dam positions, else -1
  std::optional<FreeReader> pedigree_in, base_in;
};

// A run state with its whole matrices and what the driver holds: what the phases below work on.
struct SingleRun : genomevar, WholeMatrices, DriverHeld {};

// The marker steps as the run takes them, their results kept in g: the survey (nloci0, nanimals,
// idtemp) with the base animals when freqmethod is 10 (basepos, nbase_found, from idbase), then
// the genotype pass and the coding (idnum, nloci, sum2pq), which returns the coding.
void survey(SingleRun& g, genotype::Source& src, RecordWriter& console, std::ostream& warn);
void find_base_animals(SingleRun& g, RecordWriter& console);
Coding marker_phase(SingleRun& g, genotype::Source& src, RecordWriter& console, std::ostream& warn);

// G into g.gmatrix: its allocation, the product (freeing the coded genotypes) and nneg.
void allocate_g(SingleRun& g, AllocationReporter& report);
void form_g(SingleRun& g, kernel::CodedGenotypes coded, AllocationReporter& report);
void count_negatives(SingleRun& g);
void adjust_g(SingleRun& g, RecordWriter& console);
// The warnings of the inversion go to `warn`, or nowhere when it is null.
bool invert_g(SingleRun& g, RecordWriter& console, double& logdet, std::string* cause = nullptr,
              std::ostream* warn = nullptr);
// The pedigree phase's inputs from the run state and the driver's arrays and files, as the
// driver hands them on.
pedigree::PhaseInputs phase_inputs(SingleRun& g);
// The pedigree phase with A22 into g.amat11.
bool pedigree_phase(SingleRun& g, RecordWriter& console, std::ostream& warn,
                    const InputRegistry& inputs = InputRegistry());
void write_diagnostics(const SingleRun& g, std::ostream& warn, const InputRegistry& inputs);
void write_g_file(const SingleRun& g, const InputRegistry& inputs);
void write_inverse_file(const SingleRun& g, double logdet, const InputRegistry& inputs);
void write_g_binary(const SingleRun& g, const std::string& name, Precision p,
                    const InputRegistry& inputs);
void write_inverse_binary(const SingleRun& g, const std::string& name, Precision p, double logdet,
                          const InputRegistry& inputs);

}  // namespace relmat::test

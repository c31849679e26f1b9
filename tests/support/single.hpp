// The phases of a single-process run on whole matrices held in the run state (g.gmatrix,
// g.amat11), through the local backend: tests build G and A22 by hand and check what each phase
// leaves there.
#pragma once

#include <ostream>
#include <string>

#include "base/inputs.hpp"
#include "base/record.hpp"
#include "genotype/markers.hpp"
#include "genotype/source.hpp"
#include "kernel/coded.hpp"
#include "sink/gbin.hpp"
#include "state/genomevar.hpp"

namespace relmat::test {

// The marker steps as the run takes them, their results kept in g: the survey (nloci0, nanimals,
// idtemp) with the base animals when freqmethod is 10 (basepos, nbase_found, from idbase), then
// the genotype pass and the coding (idnum, nloci, sum2pq), which returns the coding.
void survey(genomevar& g, genotype::Source& src, RecordWriter& console, std::ostream& warn);
void find_base_animals(genomevar& g, RecordWriter& console);
Coding marker_phase(genomevar& g, genotype::Source& src, RecordWriter& console, std::ostream& warn);

// G into g.gmatrix: its allocation, the product (freeing the coded genotypes) and nneg.
void allocate_g(genomevar& g, AllocationReporter& report);
void form_g(genomevar& g, kernel::CodedGenotypes coded, AllocationReporter& report);
void count_negatives(genomevar& g);
void adjust_g(genomevar& g, RecordWriter& console);
// The warnings of the inversion go to `warn`, or nowhere when it is null.
bool invert_g(genomevar& g, RecordWriter& console, double& logdet, std::string* cause = nullptr,
              std::ostream* warn = nullptr);
// The pedigree phase with A22 into g.amat11.
bool pedigree_phase(genomevar& g, RecordWriter& console, std::ostream& warn,
                    const InputRegistry& inputs = InputRegistry());
void write_diagnostics(const genomevar& g, std::ostream& warn, const InputRegistry& inputs);
void write_g_file(const genomevar& g, const InputRegistry& inputs);
void write_inverse_file(const genomevar& g, double logdet, const InputRegistry& inputs);
void write_g_binary(const genomevar& g, const std::string& name, Precision p,
                    const InputRegistry& inputs);
void write_inverse_binary(const genomevar& g, const std::string& name, Precision p, double logdet,
                          const InputRegistry& inputs);

}  // namespace relmat::test

/*
 * Stands in for the G phases with bodies that leave the run state untouched.
 */
#include "grm/grm.hpp"

namespace relmat {
void allocate_g(genomevar&, RecordWriter&) {}
void form_g(genomevar&) {}
void count_negatives(genomevar&) {}
void adjust_g(genomevar&, RecordWriter&) {}
// Returns success without inverting; logdet is still set, so the caller reads a defined value.
bool invert_g(genomevar&, RecordWriter&, double& logdet) { logdet = 1.0; return true; }
void write_g_file(const genomevar&) {}
void write_inverse_file(const genomevar&, double) {}
}  // namespace relmat

#include "genotype/markers.hpp"

namespace relmat {
void open_marker_files(genomevar&) {}
void count_loci(genomevar&) {}
void count_animals(genomevar&, std::ostream&) {}
void read_ids(genomevar&, RecordWriter&) {}
void marker_data_phase(genomevar&, RecordWriter&, std::ostream&) {}
}  // namespace relmat

#include "pedigree/pedigree.hpp"

namespace relmat {
void count_pedigree(genomevar&) {}
void read_base_list(genomevar&, RecordWriter&) {}
bool pedigree_phase(genomevar&, RecordWriter&, std::ostream&) { return true; }
}  // namespace relmat

// The A file: A over every record of the pedigree, row by row in pedigree-file order, each
// element in the F6.3 field of base/format.hpp and a newline closing each row.
//
// One writer for any backend. When A is the tabular triangle (a backend that holds its matrices
// whole) the triangle streams to the file itself, a block of rows at a time. Otherwise every
// process takes its own share of the rows (records x rank / P to records x (rank + 1) / P),
// forms them from A's blocks (A is symmetric: row r is column r) and hands them to the backend's
// piece writer (Backend::write_pieces), which places them in the file. Collective; a buffer that
// cannot be had fails every process with Error(kExitMemory) before the file is opened, and a
// file that cannot be written fails them with Error(kExitOutput).
#pragma once

#include <cstdint>
#include <string>

#include "base/inputs.hpp"
#include "matrix/backend.hpp"
#include "pedigree/a_source.hpp"

namespace relmat::pedigree {

void write_a_file(Backend& be, const std::string& path, std::int32_t records, const ASource& a,
                  const InputRegistry& inputs);

}  // namespace relmat::pedigree

// The parameter file: two sections of keyword lines each followed by a value line.
//
// read_parameters sets the defaults, reads the file and fills the settings; it writes nothing on
// standard output, so a bad parameter file stops the run before the banner. Fatal problems throw
// Error(kExitInput) naming the file, the keyword and the line. A file that ends before
// "%PARSTART" keeps the file names read so far and every numeric default. What is skipped or cut
// as the format says but is likely a slip goes to `warnings`, one line each, for the caller to
// print on standard error: no numeric section, a "$" keyword line that is not a keyword of its
// section (a misspelling, a keyword of the other section), and a numeric value line holding more
// than its value (a decimal comma: "0,05" reads as 0).
#pragma once

#include <string>
#include <vector>

#include "base/reader.hpp"
#include "genotype/source.hpp"
#include "state/settings.hpp"

namespace relmat {

class RecordWriter;

void set_defaults(settings& g);
// Reads `in` from its start; appends to `warnings`.
void read_parameters(settings& g, FreeReader& in, std::vector<std::string>& warnings);
// The echo: twelve setting records, an empty-text record, seven file-name records (the map and
// marker records as the genotype source shows them).
void write_echo(const settings& g, const genotype::Source& src, RecordWriter& out);

}  // namespace relmat

// The parameter file: two sections of keyword lines each followed by a value line.
//
// read_parameters sets the defaults, reads the file and fills the settings of genomevar; it
// writes nothing on standard output, so a bad parameter file stops the run before the banner.
// Fatal problems throw Error(kExitInput) naming the file, the keyword and the line. A file that
// ends before "%PARSTART" keeps the file names read so far and every numeric default; that case
// is reported through `warning` (one line, the caller prints it on standard error).
#pragma once

#include <string>

#include "base/reader.hpp"
#include "state/genomevar.hpp"

namespace relmat {

class RecordWriter;

void set_defaults(genomevar& g);
// Reads `in` from its start; `warning` receives a message when there is no numeric section.
void read_parameters(genomevar& g, FreeReader& in, std::string& warning);
// The echo: twelve setting records, an empty-text record, seven file-name records.
void write_echo(const genomevar& g, RecordWriter& out);

}  // namespace relmat

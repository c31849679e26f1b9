/*
 * Writes the cross-reference by walking the codes from 1 to the table's size and formatting each
 * record straight into the output buffer.
 */
#include "state/id_files.hpp"

#include <charconv>

#include "base/outfile.hpp"

namespace relmat::ids {

void write_xref(const std::string& path, const IdTable& table, const InputRegistry& inputs) {
  OutFile out = OutFile::create_result(path, inputs, Packing::kGzipByName);
  for (std::int32_t c = 1; c <= table.size(); ++c) {
    const std::string_view id = table.id(c);
    // Besides the ID, a record needs at most 16 bytes: ten digits, three blanks, two flags and the
    // line end.
    char* p = out.reserve(id.size() + 24);
    char* e = std::to_chars(p, p + 11, c).ptr;
    *e++ = ' ';
    e = std::copy(id.begin(), id.end(), e);
    *e++ = ' ';
    *e++ = table.genotyped(c) ? '1' : '0';
    *e++ = ' ';
    *e++ = table.in_pedigree(c) ? '1' : '0';
    *e++ = '\n';
    out.commit(static_cast<std::size_t>(e - p));
  }
  out.close();
}

}  // namespace relmat::ids

// The code table's settings and its one file: whether a run builds the table, and the
// cross-reference ($OUT_XREF 1, $XREFFILE).
//
// Cross-reference: one record per animal of the table, in code order, "code ID genotyped
// pedigree" (the last two 0 or 1), blank-separated, LF-ended; the groups of the table last, each
// "code name 0 0" (no animal is neither genotyped nor in the pedigree). Written by the caller's
// first process; a file that cannot be written fully throws Error(kExitOutput) naming it.
#pragma once

#include <string>

#include "base/inputs.hpp"
#include "state/id_table.hpp"
#include "state/settings.hpp"

namespace relmat::ids {

// The cross-reference is written: asked for, or a layout whose records carry codes
// ($OUT_LAYOUT 1-3), which mean nothing without it.
inline bool xref_written(const settings& s) {
  return s.out_xref == 1 || (s.out_layout >= 1 && s.out_layout <= 3);
}
// Text IDs, or a result that names animals by code or original ID: the survey builds the code
// table.
inline bool table_wanted(const settings& s) {
  return s.text_ids == 1 || xref_written(s) || s.out_layout == 4;
}

void write_xref(const std::string& path, const IdTable& table, const InputRegistry& inputs);

}  // namespace relmat::ids

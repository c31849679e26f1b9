// RecordWriter: free-format output records on lines of at most 80 columns.
//
// One record = begin items ... end(). Rules: a record starts with a blank due; a text item gets
// one blank first when a blank is due and the remaining columns exceed its length; a text longer
// than the remaining columns is split across lines (the due blank only when at least 2 columns
// remain); numeric fields (int 12, real 24 columns) are never split: they start a new line when
// they do not fit; every item clears the due blank. Lines end with '\n'. Bytes go to an OutFile,
// so every write is checked there. As the console it hears of failed allocations and writes
// their record "allocate <name> Failed".
#pragma once

#include <cstdint>
#include <string_view>

#include "base/memory.hpp"
#include "base/outfile.hpp"

namespace relmat {

class RecordWriter : public AllocationReporter {
 public:
  static constexpr int kLineWidth = 80;
  explicit RecordWriter(OutFile& out) : out_(out) {}

  RecordWriter& text(std::string_view s);
  // `s` blank-padded (or cut) to exactly `width` characters.
  RecordWriter& label(std::string_view s, int width);
  RecordWriter& integer(std::int32_t v);
  // A count that may pass the 4-byte range: the same 12 columns, wider only when it needs more.
  RecordWriter& integer(std::int64_t v);
  RecordWriter& real(double v);
  void end();

  // Common one-item records.
  void line(std::string_view s) { text(s).end(); }
  void blank() { line(" "); }

  void allocation_failed(std::string_view name) override;

 private:
  void field(const char* p, int n);
  void new_line();

  OutFile& out_;
  char buf_[kLineWidth + 1];
  int col_ = 0;
  bool blank_due_ = true;
};

}  // namespace relmat

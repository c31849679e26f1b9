/*
 * Builds each output line in a fixed buffer and hands it to the OutFile one whole line at a time.
 * Text and numeric items append at the shared column and new_line() alone writes, so the last
 * items of a record stay in the buffer until end() closes it.
 */
#include "base/record.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/format.hpp"

namespace relmat {

void RecordWriter::allocation_failed(std::string_view name) {
  line("allocate " + std::string(name) + " Failed");
}

void RecordWriter::new_line() {
  buf_[col_] = '\n';
  out_.put(std::string_view(buf_, static_cast<std::size_t>(col_) + 1));
  col_ = 0;
  blank_due_ = true;
}

RecordWriter& RecordWriter::text(std::string_view s) {
  for (;;) {
    const int remaining = kLineWidth - col_;
    if (static_cast<std::size_t>(remaining) >= s.size()) {
      // On a fresh line a text of 79 characters gets its blank and one of 80 goes without, since
      // it needs every column.
      if (blank_due_ && static_cast<std::size_t>(remaining) > s.size()) buf_[col_++] = ' ';
      std::memcpy(buf_ + col_, s.data(), s.size());
      col_ += static_cast<int>(s.size());
      blank_due_ = false;
      return *this;
    }
    // A text of 100 characters on a fresh line goes out as a blank and 79 characters, then a blank
    // and the last 21.
    if (blank_due_ && remaining >= 2) buf_[col_++] = ' ';
    const std::size_t fit = static_cast<std::size_t>(kLineWidth - col_);
    std::memcpy(buf_ + col_, s.data(), fit);
    col_ += static_cast<int>(fit);
    s.remove_prefix(fit);
    new_line();
  }
}

RecordWriter& RecordWriter::label(std::string_view s, int width) {
  std::string padded(s.substr(0, static_cast<std::size_t>(width)));
  padded.resize(static_cast<std::size_t>(width), ' ');
  return text(padded);
}

void RecordWriter::field(const char* p, int n) {
  // The due blank is dropped here, not written: a number brings its own padding.
  if (kLineWidth - col_ < n) new_line();
  std::memcpy(buf_ + col_, p, static_cast<std::size_t>(n));
  col_ += n;
  blank_due_ = false;
}

RecordWriter& RecordWriter::integer(std::int32_t v) {
  char f[kInt12Width];
  format_int12(f, v);
  field(f, kInt12Width);
  return *this;
}

RecordWriter& RecordWriter::integer(std::int64_t v) {
  if (v >= INT32_MIN && v <= INT32_MAX) return integer(static_cast<std::int32_t>(v));
  char digits[24];
  const int n = static_cast<int>(std::to_chars(digits, digits + sizeof digits, v).ptr - digits);
  char f[24];
  const int width = std::max(kInt12Width, n);
  std::memset(f, ' ', static_cast<std::size_t>(width - n));
  std::memcpy(f + width - n, digits, static_cast<std::size_t>(n));
  field(f, width);
  return *this;
}

RecordWriter& RecordWriter::real(double v) {
  char f[kReal24Width];
  format_real24(f, v);
  field(f, kReal24Width);
  return *this;
}

void RecordWriter::end() { new_line(); }

}  // namespace relmat

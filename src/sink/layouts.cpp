// The records of sink/layouts.hpp: fixed widths from the run's code table, so that a record's
// place gives its byte offset on every process.
#include "sink/layouts.hpp"

#include <charconv>
#include <cstring>

#include "base/error.hpp"

namespace relmat::sink {

namespace {

using i32 = std::int32_t;
using i64 = std::int64_t;

// The shortest form that reads back as the same double: the longest, -d.dddddddddddddddde-xxx,
// is 24 characters, so the field's first column is always blank.
constexpr std::size_t kValueWidth = 25;

std::size_t digits(i32 v) {
  char b[16];
  return static_cast<std::size_t>(std::to_chars(b, b + sizeof b, v).ptr - b);
}

// `len` characters of s right-aligned in `width` columns at out.
void put_right(char* out, std::size_t width, const char* s, std::size_t len) {
  std::memset(out, ' ', width - len);
  std::memcpy(out + width - len, s, len);
}

void put_value(char* out, double v) {
  char b[32];
  const char* e = std::to_chars(b, b + sizeof b, v).ptr;
  put_right(out, kValueWidth, b, static_cast<std::size_t>(e - b));
}

const IdTable& table_of(const IdTable* t) {
  if (!t) throw Error(kExitInternal, "a record layout is written without the code table");
  return *t;
}

}  // namespace

const char* layout_name(i32 v) {
  switch (v) {
    case 1:
      return "asreml";
    case 2:
      return "wombat";
    case 3:
      return "codes";
    case 4:
      return "ids";
    default:
      return "default";
  }
}

Records::Records(Layout l, const IdTable* table) : l_(l), t_(table_of(table)) {
  code_width_ = digits(std::max<i32>(t_.size(), 1));
  if (l == Layout::kIds)
    for (i32 c = 1; c <= t_.size(); ++c) id_width_ = std::max(id_width_, t_.id(c).size());
  const std::size_t label = l == Layout::kIds ? id_width_ : code_width_;
  bytes_ = 2 * label + 1 + kValueWidth + 1;
}

std::string Records::header(const double* logdet) const {
  if (!logdet || (l_ != Layout::kAsreml && l_ != Layout::kWombat)) return {};
  std::string h = l_ == Layout::kAsreml ? "!LDET" : "";
  const std::size_t at = h.size();
  h.resize(at + kValueWidth + 1);
  put_value(h.data() + at, *logdet);
  h.back() = '\n';
  return h;
}

void Records::put(char* out, i32 r, i32 c, double v) const {
  if (l_ == Layout::kIds) {
    for (const i32 code : {r, c}) {
      const std::string_view id = t_.id(code);
      std::memcpy(out, id.data(), id.size());
      std::memset(out + id.size(), ' ', id_width_ + 1 - id.size());
      out += id_width_ + 1;
    }
  } else {
    char b[16];
    for (const i32 code : {r, c}) {
      const char* e = std::to_chars(b, b + sizeof b, code).ptr;
      put_right(out, code_width_, b, static_cast<std::size_t>(e - b));
      out[code_width_] = ' ';
      out += code_width_ + 1;
    }
  }
  // The value's field follows the second label's blank: its first column is always blank too.
  put_value(out - 1, v);
  out[kValueWidth - 1] = '\n';
}

CodeOrder code_order(const IdTable& t, const i32* ids, i64 n) {
  CodeOrder o;
  o.code.resize(static_cast<std::size_t>(n));
  o.row.resize(static_cast<std::size_t>(n));
  for (i64 k = 0; k < n; ++k) {
    const i32 c = t.code_of(ids[k]);
    if (c <= 0) {
      throw Error(kExitInternal, "animal " + std::to_string(ids[k]) +
                                     " of a matrix file is not in the code table");
    }
    o.code[static_cast<std::size_t>(k)] = c;
    o.row[static_cast<std::size_t>(k)] = k;
  }
  std::sort(o.row.begin(), o.row.end(), [&](i64 x, i64 y) {
    return o.code[static_cast<std::size_t>(x)] < o.code[static_cast<std::size_t>(y)];
  });
  return o;
}

// $OUT_LAYOUT: a layout, text only, and able to hold every file the run writes in it.
void check_settings(const settings& s, const std::string& parfile) {
  const std::int32_t l = s.out_layout;
  if (l < 0 || l > 4) {
    throw Error(kExitInput, parfile + ": $OUT_LAYOUT " + std::to_string(l) +
                                " is not a layout (0: the default, 1: asreml, 2: wombat, "
                                "3: codes, 4: ids)");
  }
  if (l == 0) return;
  const std::string named = "$OUT_LAYOUT " + std::to_string(l) + " (" + layout_name(l) + ")";
  if (s.out_format == 1 || s.out_format == 2) {
    throw Error(kExitInput, parfile + ": " + named + " writes text records and $OUT_FORMAT " +
                                std::to_string(s.out_format) +
                                " binary files: set one of them to 0");
  }
  if (l != 2) return;
  // wombat's first line is the log-determinant of the file's matrix: a file without one is
  // refused rather than given a guess.
  auto refuse = [&](const std::string& file, const char* why) {
    throw Error(kExitInput, parfile + ": " + named +
                                " opens every file with the log-determinant of its matrix, " +
                                "and " + file + " has none: " + why);
  };
  if (s.out_g == 1) refuse("the G file " + file_name(s.gmatrixfile), "it holds G, not an inverse");
  if (s.out_ig == 1 && s.detneed != 1)
    refuse("the inverse file " + file_name(s.igmatrixfile), "set $CAL_DET 1");
  if (s.out_ga22inv == 1)
    refuse("the file " + file_name(s.ga22invfile),
           "tau G-inverse - omega A22-inverse is the inverse of no matrix");
  // Group equations without metafounders make A*⁻¹ and H*⁻¹ singular: the inverse of no matrix.
  if (!file_name(s.groupfile).empty() && s.metafounders != 1) {
    const char* why =
        "unknown parent groups make it singular, the inverse of no matrix (metafounders, "
        "$METAFOUNDERS 1, keep it full rank)";
    if (s.out_ainv == 1) refuse("the A-inverse file " + file_name(s.ainvfile), why);
    if (s.out_hinv == 1) refuse("the H-inverse file " + file_name(s.hinvfile), why);
  }
  if (s.out_hinv == 1 && (s.omega != 1.0 || s.detneed != 1)) {
    refuse("the H-inverse file " + file_name(s.hinvfile),
           "log|H| is had with $OMEGA 1 and $CAL_DET 1 only");
  }
}

void unordered_record(const std::string& path, i32 row, i32 col) {
  throw Error(kExitInternal, path + ": the record of animals " + std::to_string(row) + " and " +
                                 std::to_string(col) +
                                 " has no place in the layout's triangle of code order");
}

std::vector<i64> shared_zeros(Backend& be, std::vector<i64> mine) {
  if (be.processes() == 1) return mine;
  const std::vector<char> all = be.gather(mine.data(), mine.size() * sizeof(i64));
  std::string text;
  if (be.first()) {
    std::vector<i64> z(all.size() / sizeof(i64));
    if (!z.empty()) std::memcpy(z.data(), all.data(), z.size() * sizeof(i64));
    std::sort(z.begin(), z.end());
    text.assign(reinterpret_cast<const char*>(z.data()), z.size() * sizeof(i64));
  }
  be.broadcast(text);
  std::vector<i64> z(text.size() / sizeof(i64));
  // No zeros: memcpy may not take the empty vector's null data.
  if (!z.empty()) std::memcpy(z.data(), text.data(), z.size() * sizeof(i64));
  return z;
}

}  // namespace relmat::sink

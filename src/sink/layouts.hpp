// The record layouts that mixed-model programs read ($OUT_LAYOUT 1 asreml, 2 wombat, 3 codes,
// 4 ids), as record sources of the one matrix-file writer (sink/writer.hpp).
//
// Every record of a file has one width, so each process writes its own records at places known in
// advance, as the default layout does: an integer code right-aligned in the width of the run's
// largest code, an ID left-aligned in the width of the run's longest ID, the value in the shortest
// form that reads back as the same double, right-aligned in 25 columns. The rows are labelled by
// the run's code table (state/id_table.hpp), handed to each writer, and written in code order: a
// file's rows are permuted, its matrix is read in place.
//
// Orders: asreml, the lower triangle by rows; the others, the upper triangle by rows (wombat's
// "column row" records are that). Dense files hold every element of their triangle; sparse ones
// their elements that are not 0, the zeros of a source found by one collective pass first.
// On one process a dense file's records are formatted by the threads of the budget. A file that
// cannot be written throws Error(kExitOutput) naming it; nothing here prints.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/inputs.hpp"
#include "base/progress.hpp"
#include "base/threads.hpp"
#include "matrix/backend.hpp"
#include "state/id_table.hpp"
#include "state/settings.hpp"

namespace relmat::sink {

// Every layout of a matrix file: $OUT_FORMAT's text and binary ones, then $OUT_LAYOUT's records.
enum class Layout { kText, kFloat32, kFloat64, kAsreml, kWombat, kCodes, kIds };
inline bool binary(Layout l) { return l == Layout::kFloat32 || l == Layout::kFloat64; }
// One of $OUT_LAYOUT's.
inline bool records(Layout l) { return l >= Layout::kAsreml; }
// $OUT_LAYOUT's name of value v ("asreml", ...; "default" for 0).
const char* layout_name(std::int32_t v);
// Throws Error(kExitInput) naming `parfile` for a $OUT_LAYOUT that is no layout, with a binary
// $OUT_FORMAT, or (wombat) with a file whose log-determinant the run does not have.
void check_settings(const settings& s, const std::string& parfile);

// One layout's records and header over the run's table.
class Records {
 public:
  // Throws Error(kExitInternal) without a table: a layout's rows are labelled by it.
  Records(Layout l, const IdTable* table);
  Layout layout() const { return l_; }
  // Record order: the lower triangle by rows (asreml), else the upper.
  bool lower() const { return l_ == Layout::kAsreml; }
  std::size_t bytes() const { return bytes_; }
  // The first line: asreml "!LDET value" with a log-determinant, wombat the value alone (the
  // caller refuses wombat without one); empty otherwise.
  std::string header(const double* logdet) const;
  // The record of the element at row code r, column code c (wombat: "c r" of the lower triangle
  // is "r c" of the upper one).
  void put(char* out, std::int32_t r, std::int32_t c, double v) const;
  const IdTable& table() const { return t_; }

 private:
  Layout l_;
  const IdTable& t_;
  std::size_t code_width_ = 1, id_width_ = 1, bytes_ = 0;
};

// The codes of n rows of run IDs, and the rows in code order.
struct CodeOrder {
  std::vector<std::int32_t> code;  // by row
  std::vector<std::int64_t> row;   // by rank: the row of the rank-th smallest code
};
CodeOrder code_order(const IdTable& t, const std::int32_t* ids, std::int64_t n);

// Collective: the dense file `path` of an n x n symmetric matrix over rows `ids`, from `e`, a type
// with bool held(i, j) const (this process writes element (i, j), i >= j) and double at(i, j)
// const (the element, read only where held).
template <class E>
void write_dense_records(Backend& be, const std::string& path, Layout l, std::int64_t n,
                         const std::int32_t* ids, const double* logdet, const E& e,
                         const InputRegistry& inputs, const IdTable* names);

// A record of a sparse matrix: its place among the file's records, its IDs and value.
struct SparseRecord {
  std::int64_t place = 0;
  std::int32_t row = 0, col = 0;
  double value = 0.0;
};
// Throws Error(kExitInternal): a sparse record (run IDs row, col) without codes or outside the
// layout's triangle.
[[noreturn]] void unordered_record(const std::string& path, std::int32_t row, std::int32_t col);
// The places of the exact zeros among every process's records, ascending, on every process.
std::vector<std::int64_t> shared_zeros(Backend& be, std::vector<std::int64_t> mine);

// Collective: the sparse file `path` from the sources make() returns, each a type S with
// bool next(SparseRecord&) giving this process's records at increasing places of the layout's order
// (lower() or not), rows and columns as run IDs; called twice, the first for the zeros.
template <class Make>
void write_sparse_records(Backend& be, const std::string& path, Layout l, Make make,
                          const double* logdet, const InputRegistry& inputs, const IdTable* names);

// `len` bytes appended to `bytes` for file offset `offset`, joined to the last piece when they
// touch; returns where to put them.
char* append_piece(std::vector<char>& bytes, std::vector<FilePiece>& pieces, std::int64_t offset,
                   std::size_t len);

// A file's first line, at offset 0: the first process puts it before its first record.
class Header {
 public:
  Header(std::string text, bool first) : text_(std::move(text)), pending_(first) {}
  std::int64_t bytes() const { return static_cast<std::int64_t>(text_.size()); }
  void lead(std::vector<char>& bytes, std::vector<FilePiece>& pieces) {
    if (pending_ && !text_.empty())
      std::copy(text_.begin(), text_.end(), append_piece(bytes, pieces, 0, text_.size()));
    pending_ = false;
  }

 private:
  std::string text_;
  bool pending_;
};

template <class E>
void write_dense_records(Backend& be, const std::string& path, Layout l, std::int64_t n,
                         const std::int32_t* ids, const double* logdet, const E& e,
                         const InputRegistry& inputs, const IdTable* names) {
  using i64 = std::int64_t;
  const Records rec(l, names);
  const CodeOrder o = code_order(rec.table(), ids, n);
  Header head(rec.header(logdet), be.first());
  const i64 base = head.bytes(), rb = static_cast<i64>(rec.bytes());
  const bool lower = rec.lower();
  // File row a holds the column ranks [from(a), to(a)]; records before it: a(a+1)/2 in the lower
  // triangle, a*n - a(a-1)/2 in the upper.
  const auto from = [&](i64 a) { return lower ? 0 : a; };
  const auto to = [&](i64 a) { return lower ? a : n - 1; };
  const auto first = [&](i64 a) { return lower ? a * (a + 1) / 2 : a * n - a * (a - 1) / 2; };
  // The record of file row a, column rank b, whose element (hi, lo) this process holds.
  const auto put = [&](char* out, i64 a, i64 b) {
    const i64 i = o.row[static_cast<std::size_t>(a)], j = o.row[static_cast<std::size_t>(b)];
    rec.put(out, o.code[static_cast<std::size_t>(i)], o.code[static_cast<std::size_t>(j)],
            e.at(std::max(i, j), std::min(i, j)));
  };
  i64 a = 0, b = 0;  // the next record: file row a, its column rank b
  if (be.local()) {
    // Every element is held: a round is a run of consecutive records, formatted by the threads
    // of the budget, each its own share.
    WorkerPool pool(thread_budget());
    const i64 total = n * (n + 1) / 2;
    i64 done = 0;
    be.write_pieces(
        path,
        [&](std::size_t budget, std::vector<char>& bytes, std::vector<FilePiece>& pieces) {
          head.lead(bytes, pieces);
          const i64 count = std::min(total - done, std::max<i64>(static_cast<i64>(budget) / rb, 1));
          char* out =
              append_piece(bytes, pieces, base + done * rb, static_cast<std::size_t>(count * rb));
          const int parts = static_cast<int>(std::min<i64>(pool.size(), count));
          pool.run(parts, [&](int t) {
            // The part's records [r, end) of the round; its first one's row found from the
            // round's first.
            i64 r = count * t / parts;
            const i64 end = count * (t + 1) / parts;
            i64 pa = a, pb = b + r;
            while (pb > to(pa)) pb -= to(pa) + 1, ++pa, pb += from(pa);
            for (char* p = out + r * rb; r < end; ++r, p += rb) {
              put(p, pa, pb);
              if (++pb > to(pa)) ++pa, pb = from(pa);
            }
          });
          done += count;
          for (i64 k = count; k > 0;) {
            const i64 step = std::min(k, to(a) + 1 - b);
            k -= step;
            b += step;
            if (b > to(a)) ++a, b = from(a);
          }
          progress::add(static_cast<std::uint64_t>(count));
          return done < total;
        },
        inputs, Packing::kGzipByName);
    return;
  }
  be.write_pieces(
      path,
      [&](std::size_t budget, std::vector<char>& bytes, std::vector<FilePiece>& pieces) {
        head.lead(bytes, pieces);
        for (; a < n; ++a, b = from(a)) {
          const i64 i = o.row[static_cast<std::size_t>(a)];
          for (; b <= to(a); ++b) {
            const i64 j = o.row[static_cast<std::size_t>(b)];
            if (!e.held(std::max(i, j), std::min(i, j))) continue;
            if (bytes.size() >= budget) return true;
            put(append_piece(bytes, pieces, base + (first(a) + b - from(a)) * rb, rec.bytes()), a,
                b);
          }
        }
        return false;
      },
      inputs, Packing::kGzipByName);
}

template <class Make>
void write_sparse_records(Backend& be, const std::string& path, Layout l, Make make,
                          const double* logdet, const InputRegistry& inputs, const IdTable* names) {
  using i64 = std::int64_t;
  const Records rec(l, names);
  SparseRecord r;
  std::vector<i64> zeros;
  {
    auto s = make();
    while (s.next(r))
      if (r.value == 0.0) zeros.push_back(r.place);
  }
  zeros = shared_zeros(be, std::move(zeros));
  Header head(rec.header(logdet), be.first());
  const i64 base = head.bytes(), rb = static_cast<i64>(rec.bytes());
  const IdTable& t = rec.table();
  auto s = make();
  std::size_t before = 0;  // zeros before the record's place
  be.write_pieces(
      path,
      [&](std::size_t budget, std::vector<char>& bytes, std::vector<FilePiece>& pieces) {
        head.lead(bytes, pieces);
        while (bytes.size() < budget) {
          if (!s.next(r)) return false;
          if (r.value == 0.0) continue;
          while (before < zeros.size() && zeros[before] < r.place) ++before;
          const i64 at = base + (r.place - static_cast<i64>(before)) * rb;
          const std::int32_t cr = t.code_of(r.row), cc = t.code_of(r.col);
          // The source's order is the layout's only where its rows are in code order.
          if (cr <= 0 || cc <= 0 || (rec.lower() ? cc > cr : cc < cr))
            unordered_record(path, r.row, r.col);
          rec.put(append_piece(bytes, pieces, at, rec.bytes()), cr, cc, r.value);
        }
        return true;
      },
      inputs, Packing::kGzipByName);
}

}  // namespace relmat::sink

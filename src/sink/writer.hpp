// The writer of the matrix result files: every record layout, the choice of layout by
// $OUT_FORMAT and $OUT_LAYOUT, and the files of each layout, for every record source. The
// layouts of $OUT_LAYOUT (asreml, wombat, codes, ids) are sink/layouts.hpp's records.
//
// Layouts: text records (two 12-column IDs and a 24-column value and a line feed; an inverse's
// file opens with the record 0, 0, log-determinant); the GCTA binary triangle of a dense matrix
// with its .id, and G's .N.bin or G-inverse's .logdet companions (sink/gbin.hpp); the binary
// triplets of a sparse matrix (int32 row ID, int32 column ID, float32 or float64 value); the block
// layout of an inverse whose noncore block is diagonal (APY: block_files below). Record sources:
// a dense symmetric Matrix (its upper triangle), a pattern of a dense matrix (its text file holds
// only the records in the pattern), rows of sparse records at places known in advance
// (ssgblup/sparse_file.hpp), and runs of values at places known in advance (write_values: the
// block layout's files, streamed as they are computed).
//
// Collective writers go through Backend::write_pieces, each process writing what it holds; on
// the one-process backend a dense Matrix streams through the threaded text formatter
// (sink/gfile.hpp) or the binary writer (sink/gbin.hpp) instead. Both write the same bytes. A file
// that cannot be written throws Error(kExitOutput) naming it; nothing is printed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "base/inputs.hpp"
#include "matrix/backend.hpp"
#include "matrix/matrix.hpp"
#include "sink/gbin.hpp"
#include "sink/layouts.hpp"
#include "state/id_table.hpp"

namespace relmat {

namespace sink {

// The layout asked of every matrix file: $OUT_LAYOUT's (1 asreml, 2 wombat, 3 codes, 4 ids)
// when it is one, else $OUT_FORMAT's (0 text, 1 float32, 2 float64). The settings' check refuses
// the two together.
Layout layout(std::int32_t out_format, std::int32_t out_layout = 0);
// The value type of a binary layout.
inline Precision precision(Layout l) {
  return l == Layout::kFloat64 ? Precision::kFloat64 : Precision::kFloat32;
}

// The text record; the IDs either as numbers or as their 12-column fields.
inline constexpr std::size_t kTextRecord = 2 * kInt12Width + kReal24Width + 1;
void put_text_record(char* out, std::int32_t id_i, std::int32_t id_j, double v);
// Inline: the G file's formatting threads put every record through it.
inline void put_text_record(char* out, const char* field_i, const char* field_j, double v) {
  std::memcpy(out, field_i, kInt12Width);
  std::memcpy(out + kInt12Width, field_j, kInt12Width);
  format_real24(out + 2 * kInt12Width, v);
  out[kTextRecord - 1] = '\n';
}
// The 12-column fields of `n` IDs, one after another.
std::vector<char> id_fields(const std::int32_t* ids, std::size_t n);
// The record 0, 0, logdet: an inverse's first text record and its whole .logdet file.
std::string logdet_record(double logdet);
// A line "ID<tab>ID\n" of a .id file at `out` (room for 24 bytes); its length.
std::size_t put_id_line(char* out, std::int32_t id);

// `count` values from `src` as float32 or float64 at `dst`.
void put_values(char* dst, Precision p, const double* src, std::int64_t count);

// A sparse binary triplet.
std::size_t triplet_bytes(Precision p);
void put_triplet(char* out, Precision p, std::int32_t row, std::int32_t col, double v);
// One record of a sparse source in `l`: text or triplet.
std::size_t sparse_record_bytes(Layout l);
void put_sparse_record(char* out, Layout l, std::int32_t row, std::int32_t col, double v);

// The files a dense result `name` writes in `l`: a binary `inverse` has no .N.bin, and the
// .logdet file with `logdet`.
std::vector<std::string> dense_files(const std::string& name, Layout l, bool inverse, bool logdet);

// Collective: the dense result `name` of the symmetric matrix m (its upper triangle) keyed by
// `ids`; with `nloci` (G) a binary one's .N.bin of every pair counted over that many loci (an
// inverse has none); with `logdet` G's inverse. With text IDs (`names` text) a binary result's
// .id file holds each animal's family ID (its ID where the genotype file has none) and ID, as the
// .fam has them.
void write_dense(Backend& be, const std::string& name, Layout l, const Matrix& m,
                 const std::int32_t* ids, const double* nloci, const double* logdet,
                 const InputRegistry& inputs, const IdTable* names = nullptr);

// Collective: a small file the first process writes whole.
void write_small(Backend& be, const std::string& path, const std::string& text,
                 const InputRegistry& inputs);
// Collective: the .N.bin file of an n x n binary result, every pair over `nloci` loci; each
// process writes an even share.
void write_counts(Backend& be, const std::string& path, std::int64_t n, Precision p, double nloci,
                  const InputRegistry& inputs);
// Collective: the .logdet file of a binary inverse `name` (nothing without `logdet`), and the
// .id file `path` of n animals.
void write_logdet(Backend& be, const std::string& name, const double* logdet,
                  const InputRegistry& inputs);
void write_ids(Backend& be, const std::string& path, const std::int32_t* ids, std::int64_t n,
               const InputRegistry& inputs, const IdTable* names = nullptr);
// The .id file's line of run ID `id`: "id<TAB>id", or with text IDs "FID<TAB>ID".
std::string id_line(std::int32_t id, const IdTable* names);

// A pattern of a symmetric n x n matrix, as a type P with
//   std::int64_t n() const;
//   std::int64_t count(i) const:       records of row i of the upper triangle in the text file;
//   std::int64_t column(i, k) const:   the column of the k-th (ascending from i);
//   bool holds(i, j) const:            this process writes element (i, j) (j >= i: of the text
//                                      file, j <= i: of the binary triangle);
//   double value(i, j) const:          the element, read only where held (0 outside the pattern).
// Collective: the dense result `name` of the pattern, `nloci` and `logdet` as write_dense's.
template <class P>
void write_pattern(Backend& be, const std::string& name, Layout l, const P& p,
                   const std::int32_t* ids, const double* nloci, const double* logdet,
                   const InputRegistry& inputs, const IdTable* names = nullptr);

// The block layout of an inverse of n animals, c of them core, whose noncore block is diagonal
// (APY), for a result `name`: no dense n x n layout, the non-zeros alone, values float32 or
// float64 as $OUT_FORMAT says, little-endian, no header; float32 files are named name.grm.apy.*
// (GCTA's sign of float32), float64 ones name.apy.*:
//   .apy.core.bin   the core block, its lower triangle by rows (c(c+1)/2 values), core order
//   .apy.cross.bin  the core-by-noncore block: each noncore animal's c values, noncore order
//   .apy.diag.bin   the noncore diagonal (n - c values), noncore order
//   .apy.id         "ID<tab>ID" lines: the c core animals, then the noncore ones
//   name.logdet     the log-determinant record, as the dense inverse's
struct BlockFiles {
  std::string core, cross, diag, id, logdet;
};
BlockFiles block_files(const std::string& name, Precision p);
std::vector<std::string> block_file_list(const std::string& name, Precision p);

// A run of values of a binary file: `count` doubles at `values`, from element `place` on.
struct ValueRun {
  std::int64_t place = 0, count = 0;
  const double* values = nullptr;
};
// Collective: the binary file `path` of values from `source`, a type S with bool next(ValueRun&)
// giving this process's runs at increasing places (false when done); a run's values stay valid
// until the next call, so that a source may compute each run into one buffer.
template <class S>
void write_values(Backend& be, const std::string& path, Precision p, S& source,
                  const InputRegistry& inputs) {
  const std::int64_t es = static_cast<std::int64_t>(gbin::element_bytes(p));
  ValueRun r;
  std::int64_t done = 0;
  bool have = false;
  be.write_pieces(
      path,
      [&](std::size_t budget, std::vector<char>& bytes, std::vector<FilePiece>& pieces) {
        while (bytes.size() < budget) {
          if (!have || done == r.count) {
            if (!source.next(r)) return false;
            have = true;
            done = 0;
          }
          const std::int64_t room =
              std::max<std::int64_t>(static_cast<std::int64_t>(budget - bytes.size()) / es, 1);
          const std::int64_t take = std::min(r.count - done, room);
          put_values(append_piece(bytes, pieces, (r.place + done) * es,
                                  static_cast<std::size_t>(take * es)),
                     p, r.values + done, take);
          done += take;
        }
        return true;
      },
      inputs, Packing::kPlain);
}

// Collective: the sparse file `path` (text records or triplets) from `source`, a type S with
// bool next(SparseRecord&) giving this process's records at increasing places, false when done.
template <class S>
void write_sparse(Backend& be, const std::string& path, Layout l, S& source,
                  const InputRegistry& inputs) {
  const std::size_t rec = sparse_record_bytes(l);
  SparseRecord r;
  be.write_pieces(
      path,
      [&](std::size_t budget, std::vector<char>& bytes, std::vector<FilePiece>& pieces) {
        bytes.reserve(budget + rec);
        while (bytes.size() < budget) {
          if (!source.next(r)) return false;
          put_sparse_record(
              append_piece(bytes, pieces, r.place * static_cast<std::int64_t>(rec), rec), l, r.row,
              r.col, r.value);
        }
        return true;
      },
      inputs, l == Layout::kText ? Packing::kGzipByName : Packing::kPlain);
}

template <class P>
void write_pattern(Backend& be, const std::string& name, Layout l, const P& p,
                   const std::int32_t* ids, const double* nloci, const double* logdet,
                   const InputRegistry& inputs, const IdTable* names) {
  using i64 = std::int64_t;
  const i64 n = p.n();
  if (records(l)) {
    // Every element, as the binary triangle holds them: 0 outside the pattern.
    struct Elements {
      const P& p;
      bool held(i64 i, i64 j) const { return p.holds(i, j); }
      double at(i64 i, i64 j) const { return p.value(i, j); }
    };
    write_dense_records(be, name, l, n, ids, logdet, Elements{p}, inputs, names);
    return;
  }
  if (l == Layout::kText) {
    // The place of each row's first record: after the header and the rows before it.
    std::vector<i64> first(static_cast<std::size_t>(n) + 1);
    first[0] = logdet ? 1 : 0;
    for (i64 i = 0; i < n; ++i)
      first[static_cast<std::size_t>(i) + 1] = first[static_cast<std::size_t>(i)] + p.count(i);
    bool header = logdet && be.first();
    i64 i = 0, k = 0;  // the next record: row i, its k-th
    be.write_pieces(
        name,
        [&](std::size_t budget, std::vector<char>& bytes, std::vector<FilePiece>& pieces) {
          if (header) {
            std::memcpy(append_piece(bytes, pieces, 0, kTextRecord), logdet_record(*logdet).data(),
                        kTextRecord);
            header = false;
          }
          for (; i < n; ++i, k = 0) {
            const i64 count = p.count(i);
            for (; k < count; ++k) {
              const i64 j = p.column(i, k);
              if (!p.holds(i, j)) continue;
              if (bytes.size() >= budget) return true;
              const i64 at = (first[static_cast<std::size_t>(i)] + k) * i64{kTextRecord};
              put_text_record(append_piece(bytes, pieces, at, kTextRecord), ids[i], ids[j],
                              p.value(i, j));
            }
          }
          return false;
        },
        inputs, Packing::kGzipByName);
    return;
  }
  const Precision prec = precision(l);
  const gbin::FileNames f = gbin::file_names(name, prec);
  write_logdet(be, name, logdet, inputs);
  const std::size_t es = gbin::element_bytes(prec);
  auto put = [&](char* dst, double v) {
    if (prec == Precision::kFloat32) {
      const float x = static_cast<float>(v);
      std::memcpy(dst, &x, 4);
    } else {
      std::memcpy(dst, &v, 8);
    }
  };
  // The lower triangle by rows; a row all held goes as one piece.
  i64 i = 0, j = 0;
  be.write_pieces(
      f.bin,
      [&](std::size_t budget, std::vector<char>& bytes, std::vector<FilePiece>& pieces) {
        for (; i < n; ++i, j = 0) {
          const i64 start =
              static_cast<i64>(gbin::lower_index(static_cast<std::uint64_t>(i), 0) * es);
          if (j == 0 && p.holds(i, 0) && p.holds(i, i)) {
            bool all = true;
            for (i64 k = 1; k < i && all; ++k) all = p.holds(i, k);
            if (all) {
              if (bytes.size() >= budget) return true;
              char* out = append_piece(bytes, pieces, start, static_cast<std::size_t>(i + 1) * es);
              for (i64 k = 0; k <= i; ++k)
                put(out + static_cast<std::size_t>(k) * es, p.value(i, k));
              continue;
            }
          }
          for (; j <= i; ++j) {
            if (!p.holds(i, j)) continue;
            if (bytes.size() >= budget) return true;
            put(append_piece(bytes, pieces, start + j * static_cast<i64>(es), es), p.value(i, j));
          }
        }
        return false;
      },
      inputs, Packing::kPlain);
  if (nloci) write_counts(be, f.count, n, prec, *nloci, inputs);
  write_ids(be, f.id, ids, n, inputs, names);
}

}  // namespace sink

}  // namespace relmat

// The records, the layout choice and the collective walks of sink/writer.hpp. A process writes
// its own elements at places known in advance (fixed-width records), in rounds of pieces; the
// one-process backend streams a dense matrix through its fast writers instead.
#include "sink/writer.hpp"

#include <algorithm>
#include <bit>
#include <charconv>

#include "sink/gfile.hpp"

namespace relmat::sink {

namespace {

using i32 = std::int32_t;
using i64 = std::int64_t;
using u64 = std::uint64_t;

static_assert(std::endian::native == std::endian::little, "a big-endian host must swap bytes");

template <class T>
void put_values(char* dst, const double* src, i64 count, i64 stride) {
  for (i64 k = 0; k < count; ++k) {
    const T v = static_cast<T>(src[k * stride]);
    std::memcpy(dst + k * static_cast<i64>(sizeof(T)), &v, sizeof(T));
  }
}

void put_values(char* dst, Precision p, const double* src, i64 count, i64 stride) {
  if (p == Precision::kFloat32) {
    put_values<float>(dst, src, count, stride);
  } else {
    put_values<double>(dst, src, count, stride);
  }
}

// A run of `count` elements of this process at consecutive places of a file from `place`
// (in records), the first at local (lr, lc), the next one `step` elements on in local storage.
struct Run {
  i64 place = 0, count = 0;
  i64 i = 0, j = 0;  // the first element's row and column
  i64 lr = 0, lc = 0;
};

// This process's runs of the text file's records, row by row: in each local row, one run per
// local column block from the diagonal on. Places increase along the walk.
class RowRuns {
 public:
  explicit RowRuns(const Matrix& m) : m_(m) {}
  bool next(Run& r) {
    for (; lr_ < m_.mr; ++lr_, lc_ = 0) {
      const i64 i = m_.row(lr_);
      while (lc_ < m_.mc) {
        const i64 width = std::min<i64>(m_.nb - lc_ % m_.nb, m_.mc - lc_);
        const i64 first = m_.col(lc_), last = first + width;  // global columns [first, last)
        const i64 start = std::max(first, i);
        const i64 lc0 = lc_ + (start - first);
        lc_ += width;
        if (start < last) {
          // Records before row i: i*n - i*(i-1)/2.
          r = {i * m_.n - i * (i - 1) / 2 + (start - i), last - start, i, start, lr_, lc0};
          return true;
        }
      }
    }
    return false;
  }

 private:
  const Matrix& m_;
  i64 lr_ = 0, lc_ = 0;
};

// This process's runs of the binary triangle (the lower one by rows is the upper by columns):
// in each local column, one run per local row block down to the diagonal.
class ColumnRuns {
 public:
  explicit ColumnRuns(const Matrix& m) : m_(m) {}
  bool next(Run& r) {
    for (; lc_ < m_.mc; ++lc_, lr_ = 0) {
      const i64 j = m_.col(lc_);
      if (lr_ < m_.mr) {
        const i64 height = std::min<i64>(m_.nb - lr_ % m_.nb, m_.mr - lr_);
        const i64 first = m_.row(lr_);
        if (first <= j) {
          r = {static_cast<i64>(gbin::lower_index(static_cast<u64>(j), static_cast<u64>(first))),
               std::min(first + height, j + 1) - first,
               first,
               j,
               lr_,
               lc_};
          lr_ += height;
          return true;
        }
        // The later blocks lie further below the diagonal.
      }
    }
    return false;
  }

 private:
  const Matrix& m_;
  i64 lc_ = 0, lr_ = 0;
};

// Collective: `path` from the runs of `walk`, each record `bytes` long at `base` + place * bytes,
// put(out, run, k, count) writing `count` records of the run from its k-th; `head` (may be empty)
// leads the first process's pieces at offset 0.
template <class Walk, class Put>
void write_runs(Backend& be, const std::string& path, Walk walk, i64 base, std::size_t bytes_each,
                const std::string& head, Put put, const InputRegistry& inputs, Packing packing) {
  bool lead = be.first() && !head.empty();
  Run run;
  i64 done = 0;
  bool have = false;
  be.write_pieces(
      path,
      [&](std::size_t budget, std::vector<char>& bytes, std::vector<FilePiece>& pieces) {
        if (lead) {
          std::memcpy(append_piece(bytes, pieces, 0, head.size()), head.data(), head.size());
          lead = false;
        }
        while (bytes.size() < budget) {
          if (!have || done == run.count) {
            if (!walk.next(run)) return false;
            have = true;
            done = 0;
          }
          const i64 room = static_cast<i64>((budget - bytes.size() + bytes_each - 1) / bytes_each);
          const i64 take = std::min(run.count - done, room);
          char* out =
              append_piece(bytes, pieces, base + (run.place + done) * static_cast<i64>(bytes_each),
                           static_cast<std::size_t>(take) * bytes_each);
          put(out, run, done, take);
          done += take;
        }
        return true;
      },
      inputs, packing);
}

}  // namespace

void put_values(char* dst, Precision p, const double* src, i64 count) {
  put_values(dst, p, src, count, 1);
}

BlockFiles block_files(const std::string& name, Precision p) {
  const std::string at = name + (p == Precision::kFloat32 ? ".grm.apy." : ".apy.");
  return {at + "core.bin", at + "cross.bin", at + "diag.bin", at + "id", name + ".logdet"};
}

std::vector<std::string> block_file_list(const std::string& name, Precision p) {
  const BlockFiles f = block_files(name, p);
  return {f.core, f.cross, f.diag, f.id, f.logdet};
}

Layout layout(i32 out_format, i32 out_layout) {
  if (out_layout >= 1 && out_layout <= 4) return static_cast<Layout>(out_layout + 2);
  return out_format == 1 ? Layout::kFloat32 : out_format == 2 ? Layout::kFloat64 : Layout::kText;
}

void put_text_record(char* out, i32 id_i, i32 id_j, double v) {
  char f[2 * kInt12Width];
  format_int12(f, id_i);
  format_int12(f + kInt12Width, id_j);
  put_text_record(out, f, f + kInt12Width, v);
}

std::vector<char> id_fields(const i32* ids, std::size_t n) {
  std::vector<char> f(n * kInt12Width);
  for (std::size_t i = 0; i < n; ++i) format_int12(f.data() + i * kInt12Width, ids[i]);
  return f;
}

std::string logdet_record(double logdet) {
  std::string r(kTextRecord, ' ');
  put_text_record(r.data(), 0, 0, logdet);
  return r;
}

std::size_t put_id_line(char* out, i32 id) {
  char* e = std::to_chars(out, out + 11, id).ptr;
  const std::size_t len = static_cast<std::size_t>(e - out);
  *e++ = '\t';
  std::memcpy(e, out, len);
  e[len] = '\n';
  return 2 * len + 2;
}

std::size_t triplet_bytes(Precision p) { return p == Precision::kFloat32 ? 12 : 16; }

void put_triplet(char* out, Precision p, i32 row, i32 col, double v) {
  std::memcpy(out, &row, 4);
  std::memcpy(out + 4, &col, 4);
  put_values(out + 8, p, &v, 1);
}

std::size_t sparse_record_bytes(Layout l) {
  return l == Layout::kText ? kTextRecord : triplet_bytes(precision(l));
}

void put_sparse_record(char* out, Layout l, i32 row, i32 col, double v) {
  if (l == Layout::kText) {
    put_text_record(out, row, col, v);
  } else {
    put_triplet(out, precision(l), row, col, v);
  }
}

std::vector<std::string> dense_files(const std::string& name, Layout l, bool inverse, bool logdet) {
  if (!binary(l)) return {name};
  return gbin::all_files(name, precision(l), inverse, logdet);
}

char* append_piece(std::vector<char>& bytes, std::vector<FilePiece>& pieces, i64 offset,
                   std::size_t len) {
  const i64 n = static_cast<i64>(len);
  if (!pieces.empty() && pieces.back().offset + pieces.back().length == offset) {
    pieces.back().length += n;
  } else {
    pieces.push_back({offset, n});
  }
  const std::size_t at = bytes.size();
  bytes.resize(at + len);
  return bytes.data() + at;
}

void write_small(Backend& be, const std::string& path, const std::string& text,
                 const InputRegistry& inputs) {
  std::size_t at = be.first() ? 0 : text.size();
  be.write_pieces(
      path,
      [&](std::size_t budget, std::vector<char>& bytes, std::vector<FilePiece>& pieces) {
        const std::size_t len = std::min(budget, text.size() - at);
        if (len > 0)
          std::memcpy(append_piece(bytes, pieces, static_cast<i64>(at), len), text.data() + at,
                      len);
        at += len;
        return at < text.size();
      },
      inputs, Packing::kPlain);
}

void write_counts(Backend& be, const std::string& path, i64 n, Precision p, double nloci,
                  const InputRegistry& inputs) {
  // Every element holds the loci used: each process writes an even share of the file.
  const i64 es = static_cast<i64>(gbin::element_bytes(p));
  const i64 total = static_cast<i64>(gbin::triangle_elements(static_cast<u64>(n)));
  const i64 procs = be.processes(), r = be.rank();
  i64 at = total * r / procs;
  const i64 hi = total * (r + 1) / procs;
  std::vector<char> block;
  be.write_pieces(
      path,
      [&](std::size_t budget, std::vector<char>& bytes, std::vector<FilePiece>& pieces) {
        const i64 take = std::min(hi - at, std::max<i64>(static_cast<i64>(budget) / es, 1));
        if (take > 0) {
          if (static_cast<i64>(block.size()) < take * es) {
            block.resize(static_cast<std::size_t>(take * es));
            const std::vector<double> used(static_cast<std::size_t>(take), nloci);
            put_values(block.data(), p, used.data(), take);
          }
          std::memcpy(append_piece(bytes, pieces, at * es, static_cast<std::size_t>(take * es)),
                      block.data(), static_cast<std::size_t>(take * es));
          at += take;
        }
        return at < hi;
      },
      inputs, Packing::kPlain);
}

void write_logdet(Backend& be, const std::string& name, const double* logdet,
                  const InputRegistry& inputs) {
  if (logdet) write_small(be, name + ".logdet", logdet_record(*logdet), inputs);
}

std::string id_line(i32 id, const IdTable* names) {
  if (!names || !names->text()) {
    char line[24];
    return std::string(line, put_id_line(line, id));
  }
  const i32 c = names->code_of(id);
  const std::string_view fid = names->fid(c), iid = names->id(c);
  std::string r(fid.empty() ? iid : fid);
  r += '\t';
  r += iid;
  r += '\n';
  return r;
}

void write_ids(Backend& be, const std::string& path, const i32* ids, i64 n,
               const InputRegistry& inputs, const IdTable* names) {
  std::string text;
  if (be.first()) {
    for (i64 k = 0; k < n; ++k) text += id_line(ids[k], names);
  }
  write_small(be, path, text, inputs);
}

void write_dense(Backend& be, const std::string& name, Layout l, const Matrix& m, const i32* ids,
                 const double* nloci, const double* logdet, const InputRegistry& inputs,
                 const IdTable* names) {
  const std::size_t n = static_cast<std::size_t>(std::max<i64>(m.n, 0));
  if (records(l)) {
    // Element (i, j), i >= j, is the upper triangle's (j, i).
    struct Elements {
      const Matrix& m;
      bool held(i64 i, i64 j) const { return m.holds(j, i); }
      double at(i64 i, i64 j) const { return m.global(j, i); }
    };
    write_dense_records(be, name, l, m.n, ids, logdet, Elements{m}, inputs, names);
    return;
  }
  if (be.local()) {
    // The one process holds the whole matrix: the streaming writers.
    if (l == Layout::kText) {
      write_upper_text(name, m.a.data(), n, ids, logdet, inputs);
    } else {
      write_binary_result(name, precision(l), m.a.data(), n, ids, nloci, logdet, inputs, names);
    }
    return;
  }
  if (l == Layout::kText) {
    const std::vector<char> fields = id_fields(ids, n);
    const std::string head = logdet ? logdet_record(*logdet) : std::string();
    write_runs(
        be, name, RowRuns(m), logdet ? i64{kTextRecord} : 0, kTextRecord, head,
        [&](char* out, const Run& r, i64 k, i64 count) {
          const char* fi = fields.data() + r.i * kInt12Width;
          for (i64 t = k; t < k + count; ++t, out += kTextRecord)
            put_text_record(out, fi, fields.data() + (r.j + t) * kInt12Width, m.at(r.lr, r.lc + t));
        },
        inputs, Packing::kGzipByName);
    return;
  }
  const Precision p = precision(l);
  const gbin::FileNames f = gbin::file_names(name, p);
  write_logdet(be, name, logdet, inputs);
  write_runs(
      be, f.bin, ColumnRuns(m), 0, gbin::element_bytes(p), std::string(),
      [&](char* out, const Run& r, i64 k, i64 count) {
        put_values(out, p, m.column(r.lc) + r.lr + k, count);
      },
      inputs, Packing::kPlain);
  if (nloci) write_counts(be, f.count, m.n, p, *nloci, inputs);
  write_ids(be, f.id, ids, m.n, inputs, names);
}

}  // namespace relmat::sink

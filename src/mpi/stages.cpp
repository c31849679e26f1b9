#include <mpi.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "base/error.hpp"
#include "base/format.hpp"
#include "mpi/collective.hpp"
#include "mpi/dmatrix.hpp"
#include "mpi/shared_file.hpp"
#include "grm/grm.hpp"

namespace relmat::mpi {

namespace {

using i32 = std::int32_t;
using i64 = std::int64_t;

// Bytes formatted per collective write.
constexpr i64 kWriteBytes = i64{4} << 20;
constexpr i64 kRecordBytes = 2 * kInt12Width + kReal24Width + 1;

double sum_over(MPI_Comm comm, double v) {
  checkpoint(comm);
  double s = 0.0;
  MPI_Allreduce(&v, &s, 1, MPI_DOUBLE, MPI_SUM, comm);
  return s;
}

}  // namespace

int block_size(i64 n, const ProcessGrid& grid) {
  const i64 p = std::max(grid.nprow(), grid.npcol());
  return static_cast<int>(std::clamp<i64>(n / (2 * p), 1, 64));
}

DistMatrix make_matrix(const ProcessGrid& grid, RecordWriter& console, const char* name, i64 n,
                       int nb) {
  DistMatrix m;
  m.grid = &grid;
  m.n = n;
  m.nb = nb;
  m.mr = numroc(n, nb, grid.myrow(), grid.nprow());
  m.mc = numroc(n, nb, grid.mycol(), grid.npcol());
  m.lld = static_cast<int>(std::max<i64>(m.mr, 1));
  m.a = allocate<double>(
      console, name,
      count_product(static_cast<std::uint64_t>(m.lld), static_cast<std::uint64_t>(m.mc)));
  m.desc = describe(grid, static_cast<int>(n), nb, m.lld);
  return m;
}

i64 count_negatives(const DistMatrix& gm) {
  i64 neg = 0;
  for (i64 lc = 0; lc < gm.mc; ++lc) {
    const i64 j = gm.col(lc);
    for (i64 lr = 0; lr < gm.mr; ++lr) {
      const i64 i = gm.row(lr);
      if (i <= j && gm.at(lr, lc) < 0.0) neg += i == j ? 1 : 2;
    }
  }
  i64 all = 0;
  checkpoint(gm.grid->comm());
  MPI_Allreduce(&neg, &all, 1, MPI_INT64_T, MPI_SUM, gm.grid->comm());
  return all;
}

void a22_blocks(const pedigree::SparseA& a, const i32* pos, DistMatrix& am) {
  if (am.mr == 0 || am.mc == 0) return;
  std::vector<i32> rows(static_cast<std::size_t>(am.mr)), cols(static_cast<std::size_t>(am.mc));
  for (i64 l = 0; l < am.mr; ++l) rows[static_cast<std::size_t>(l)] = pos[am.row(l)];
  for (i64 l = 0; l < am.mc; ++l) cols[static_cast<std::size_t>(l)] = pos[am.col(l)];
  a.block(rows.data(), am.mr, cols.data(), am.mc, am.a.data(), static_cast<std::size_t>(am.lld));
}

void write_a_file(const ProcessGrid& grid, const std::string& path, const pedigree::Graph& graph,
                  const pedigree::SparseA& a) {
  const i64 n = graph.n;
  const i64 width = i64{kF63Width} * n + 1;
  const i64 lo = n * grid.rank() / grid.size(), hi = n * (grid.rank() + 1) / grid.size();
  const i64 batch = pedigree::SparseA::kBatch;
  std::vector<i32> all;
  std::vector<double> vals;
  std::vector<char> text;
  std::string failure;
  try {
    all.resize(static_cast<std::size_t>(n));
    for (i64 p = 0; p < n; ++p) all[static_cast<std::size_t>(p)] = static_cast<i32>(p);
    vals.resize(static_cast<std::size_t>(n * batch));
    text.resize(static_cast<std::size_t>(width * batch));
  } catch (const std::bad_alloc&) {
    failure = "out of memory";
  }
  agree(grid.comm(), failure.empty() ? 0 : kExitMemory, failure);
  SharedFile out(grid.comm(), path);
  const i64 rounds = max_over(grid.comm(), (hi - lo + batch - 1) / batch);
  for (i64 r = 0; r < rounds; ++r) {
    const i64 r0 = lo + r * batch, r1 = std::min(hi, r0 + batch);
    std::vector<ByteRange> ranges;
    out.locally([&] {
      if (r0 >= r1) return;
      // Row r of A is column r: A is symmetric.
      a.block(all.data(), n, all.data() + r0, r1 - r0, vals.data(), static_cast<std::size_t>(n));
      for (i64 c = 0; c < r1 - r0; ++c) {
        char* line = text.data() + c * width;
        const double* v = vals.data() + c * n;
        for (i64 j = 0; j < n; ++j) format_f63(line + j * kF63Width, v[j]);
        line[width - 1] = '\n';
      }
      ranges.push_back({r0 * width, (r1 - r0) * width});
    });
    out.write(ranges, text.data());
  }
  out.close();
}

void adjust_g(genomevar& g, DistMatrix& gm, const DistMatrix& am, RecordWriter& console) {
  MPI_Comm comm = gm.grid->comm();
  const i64 n = gm.n;
  const bool map = g.agscale > 0;
  if (map) {
    // Sums over the whole matrix or the base block: diagonal and total of G and A.
    std::vector<char> base;
    i64 m = n;
    if (g.agscale == 2) {
      base.assign(static_cast<std::size_t>(n), 0);
      for (std::int32_t i : g.basepos) base[static_cast<std::size_t>(i)] = 1;
      m = static_cast<i64>(g.basepos.size());
    }
    double s[4] = {0.0, 0.0, 0.0, 0.0};  // G diagonal, G total, A diagonal, A total
    for (i64 lc = 0; lc < gm.mc; ++lc) {
      const i64 j = gm.col(lc);
      if (!base.empty() && !base[static_cast<std::size_t>(j)]) continue;
      for (i64 lr = 0; lr < gm.mr; ++lr) {
        const i64 i = gm.row(lr);
        if (!base.empty() && !base[static_cast<std::size_t>(i)]) continue;
        const double gv = gm.at(lr, lc), av = am.at(lr, lc);
        s[1] += gv;
        s[3] += av;
        if (i == j) {
          s[0] += gv;
          s[2] += av;
        }
      }
    }
    double t[4];
    checkpoint(comm);
    MPI_Allreduce(s, t, 4, MPI_DOUBLE, MPI_SUM, comm);
    const double dm = static_cast<double>(m), pairs = static_cast<double>(m * (m - 1));
    g.gdiag = t[0] / dm;
    g.adiag = t[2] / dm;
    g.goff = (t[1] - t[0]) / pairs;
    g.aoff = (t[3] - t[2]) / pairs;
    g.breg = (g.adiag - g.aoff) / (g.gdiag - g.goff);
    g.aint = g.adiag - g.gdiag * g.breg;
  }
  const bool blend = g.p_amatrix > kSmallThreshold;
  const bool add_diag = g.diag_add > kSmallThreshold;
  const bool add_all = g.g_add > kSmallThreshold;
  const double keep = 1.0 - g.p_amatrix;
  double dsum = 0.0;
  for (i64 lc = 0; lc < gm.mc; ++lc) {
    const i64 j = gm.col(lc);
    for (i64 lr = 0; lr < gm.mr; ++lr) {
      const i64 i = gm.row(lr);
      double v = gm.at(lr, lc);
      if (map) v = v * g.breg + g.aint;
      if (blend) v = v * keep + am.at(lr, lc) * g.p_amatrix;
      if (i == j && add_diag) v = v + g.diag_add;
      if (add_all) v = v + g.g_add;
      gm.at(lr, lc) = v;
      if (i == j) dsum += v;
    }
  }
  if (map) grm::report_means(g, console);
  g.mdiag = sum_over(comm, dsum) / static_cast<double>(g.nanimals);
  grm::report_statistics(g, console);
  if (g.diag_one > 0.0) {
    const double f = g.diag_one / g.mdiag;
    for (double& v : gm.a) v *= f;
    console.blank();
    console.text("G-matrix is rescaled so as mean of diagnonals=").real(g.diag_one).end();
  }
}

grm::NonFinite first_nonfinite_upper(const DistMatrix& gm) {
  // Each process offers its first one as 2 (col n + row) + (infinite), the smallest wins.
  std::int64_t mine = std::numeric_limits<std::int64_t>::max();
  for (i64 lc = 0; lc < gm.mc; ++lc) {
    const i64 j = gm.col(lc);
    for (i64 lr = 0; lr < gm.mr; ++lr) {
      const i64 i = gm.row(lr);
      const double v = gm.at(lr, lc);
      if (i > j || std::isfinite(v)) continue;
      mine = std::min<std::int64_t>(mine, 2 * (j * gm.n + i) + (std::isnan(v) ? 0 : 1));
    }
  }
  const std::int64_t first = -max_over(gm.grid->comm(), -mine);
  grm::NonFinite bad;
  if (first == std::numeric_limits<std::int64_t>::max()) return bad;
  bad.found = true;
  bad.nan = first % 2 == 0;
  bad.col = static_cast<std::size_t>(first / 2 / gm.n);
  bad.row = static_cast<std::size_t>(first / 2 % gm.n);
  return bad;
}

bool invert_g(const genomevar& g, DistMatrix& gm, RecordWriter& console, double& logdet,
              std::string* cause) {
  const int n = static_cast<int>(gm.n);
  logdet = 1.0;
  if (n == 0) return true;
  // PDPOTRF passes a NaN with status 0, as dpotrf does.
  if (const grm::NonFinite bad = first_nonfinite_upper(gm); bad.found) {
    if (cause) *cause = grm::nonfinite_cause(g, bad);
    grm::report_potrf_failure(console, static_cast<int>(bad.col) + 1);
    return false;
  }
  checkpoint(gm.grid->comm());
  if (const int s = pdpotrf_upper(n, gm.a.data(), gm.desc); s != 0) {
    grm::report_potrf_failure(console, s);
    return false;
  }
  if (g.detneed == 1) {
    double l = 0.0;
    for (i64 lc = 0; lc < gm.mc; ++lc) {
      const i64 j = gm.col(lc);
      for (i64 lr = 0; lr < gm.mr; ++lr) {
        if (gm.row(lr) == j) l += std::log(gm.at(lr, lc));
      }
    }
    l = sum_over(gm.grid->comm(), l);
    logdet = l + l;
    console.blank();
    console.label("log determinant of Gmatrix", grm::kLabelWidth).real(logdet).end();
  }
  checkpoint(gm.grid->comm());
  if (const int s = pdpotri_upper(n, gm.a.data(), gm.desc); s != 0) {
    grm::report_potri_failure(console, s);
    return false;
  }
  if (const grm::NonFinite bad = first_nonfinite_upper(gm); bad.found) {
    if (cause) {
      *cause = std::string("the inverse of G holds ") + (bad.nan ? "NaN" : "Infinity") +
               " from column " + std::to_string(bad.col + 1) +
               ": G is too close to 0 or to singular to invert in double precision";
    }
    grm::report_potri_failure(console, static_cast<int>(bad.col) + 1);
    return false;
  }
  return true;
}

namespace {

// Walks this process's upper-triangle records row by row: for each local row, the runs of
// records in each local column block from the diagonal on. Offsets increase along the walk.
struct RecordWalk {
  const DistMatrix& gm;
  i64 lr = 0, lc = 0;  // the next run starts at local column lc of local row lr
  bool next(i64& i, i64& j0, i64& lc0, i64& count) {
    for (; lr < gm.mr; ++lr, lc = 0) {
      i = gm.row(lr);
      while (lc < gm.mc) {
        const i64 width = std::min<i64>(gm.nb - lc % gm.nb, gm.mc - lc);
        const i64 first = gm.col(lc), last = first + width;  // global columns [first, last)
        const i64 start = std::max(first, i);
        lc0 = lc + (start - first);
        lc += width;
        if (start < last) {
          j0 = start;
          count = last - start;
          return true;
        }
      }
    }
    return false;
  }
};

}  // namespace

void write_upper_file(const genomevar& g, const DistMatrix& gm, const std::string& path,
                      bool header, double logdet) {
  const ProcessGrid& grid = *gm.grid;
  const i64 n = gm.n;
  const i64 base = header ? kRecordBytes : 0;
  std::vector<char> ids(static_cast<std::size_t>(n * kInt12Width));
  for (i64 i = 0; i < n; ++i) {
    format_int12(ids.data() + i * kInt12Width, g.idnum[static_cast<std::size_t>(i)]);
  }
  // Records before row i: i*n - i*(i-1)/2.
  auto record = [n](i64 i, i64 j) { return i * n - i * (i - 1) / 2 + (j - i); };
  i64 bytes = 0;
  {
    RecordWalk walk{gm};
    i64 i, j0, lc0, count;
    while (walk.next(i, j0, lc0, count)) bytes += count * kRecordBytes;
  }
  if (header && grid.rank() == 0) bytes += kRecordBytes;
  const i64 rounds = max_over(grid.comm(), (bytes + kWriteBytes - 1) / kWriteBytes);
  std::vector<char> buf(
      static_cast<std::size_t>(kWriteBytes + gm.nb * kRecordBytes + kRecordBytes));
  SharedFile out(grid.comm(), path);
  RecordWalk walk{gm};
  bool first = header && grid.rank() == 0;
  for (i64 r = 0; r < rounds; ++r) {
    std::vector<ByteRange> ranges;
    out.locally([&] {
      i64 used = 0;
      if (first) {
        format_int12(buf.data(), 0);
        format_int12(buf.data() + kInt12Width, 0);
        format_real24(buf.data() + 2 * kInt12Width, logdet);
        buf[kRecordBytes - 1] = '\n';
        ranges.push_back({0, kRecordBytes});
        used = kRecordBytes;
        first = false;
      }
      i64 i, j0, lc0, count;
      while (used < kWriteBytes && walk.next(i, j0, lc0, count)) {
        char* p = buf.data() + used;
        const char* id_i = ids.data() + i * kInt12Width;
        for (i64 k = 0; k < count; ++k, p += kRecordBytes) {
          std::memcpy(p, id_i, kInt12Width);
          std::memcpy(p + kInt12Width, ids.data() + (j0 + k) * kInt12Width, kInt12Width);
          format_real24(p + 2 * kInt12Width, gm.at(walk.lr, lc0 + k));
          p[kRecordBytes - 1] = '\n';
        }
        const i64 off = base + record(i, j0) * kRecordBytes;
        if (!ranges.empty() && ranges.back().offset + ranges.back().length == off) {
          ranges.back().length += count * kRecordBytes;
        } else {
          ranges.push_back({off, count * kRecordBytes});
        }
        used += count * kRecordBytes;
      }
    });
    out.write(ranges, buf.data());
  }
  out.close();
}

namespace {

// Walks this process's upper-triangle elements column by column: for each local column, the runs
// of rows in each local row block down to the diagonal. In the lower triangle by rows (the
// binary layout) these runs lie at increasing offsets along the walk.
struct ColumnWalk {
  const DistMatrix& gm;
  i64 lc = 0, lr = 0;  // the next run starts at local row lr of local column lc
  bool next(i64& j, i64& i0, i64& lr0, i64& count) {
    for (; lc < gm.mc; ++lc, lr = 0) {
      j = gm.col(lc);
      while (lr < gm.mr) {
        const i64 height = std::min<i64>(gm.nb - lr % gm.nb, gm.mr - lr);
        const i64 first = gm.row(lr);
        if (first > j) {
          lr = gm.mr;  // the later blocks lie further below the diagonal
          break;
        }
        lr0 = lr;
        lr += height;
        i0 = first;
        count = std::min(first + height, j + 1) - first;
        return true;
      }
    }
    return false;
  }
};

template <class T>
void put_values(char* dst, const double* src, i64 count) {
  for (i64 k = 0; k < count; ++k) {
    const T v = static_cast<T>(src[k]);
    std::memcpy(dst + k * static_cast<i64>(sizeof(T)), &v, sizeof(T));
  }
}

// A small text file that the first process writes whole.
void write_small(const ProcessGrid& grid, const std::string& path, const std::string& text) {
  SharedFile out(grid.comm(), path);
  std::vector<ByteRange> ranges;
  out.locally([&] {
    if (grid.rank() == 0 && !text.empty()) ranges.push_back({0, static_cast<i64>(text.size())});
  });
  out.write(ranges, text.data());
  out.close();
}

}  // namespace

void write_binary(const genomevar& g, const DistMatrix& gm, const std::string& name, Precision p,
                  const double* logdet) {
  const ProcessGrid& grid = *gm.grid;
  const i64 n = gm.n;
  const i64 es = static_cast<i64>(gbin::element_bytes(p));
  if (logdet) {
    std::string rec(kRecordBytes, ' ');
    format_int12(rec.data(), 0);
    format_int12(rec.data() + kInt12Width, 0);
    format_real24(rec.data() + 2 * kInt12Width, *logdet);
    rec[kRecordBytes - 1] = '\n';
    write_small(grid, name + ".logdet", rec);
  }
  const gbin::FileNames f = gbin::file_names(name, p);
  std::vector<char> buf(static_cast<std::size_t>(kWriteBytes + gm.nb * es));
  {
    i64 bytes = 0;
    {
      ColumnWalk walk{gm};
      i64 j, i0, lr0, count;
      while (walk.next(j, i0, lr0, count)) bytes += count * es;
    }
    const i64 rounds = max_over(grid.comm(), (bytes + kWriteBytes - 1) / kWriteBytes);
    SharedFile out(grid.comm(), f.bin);
    ColumnWalk walk{gm};
    for (i64 r = 0; r < rounds; ++r) {
      std::vector<ByteRange> ranges;
      out.locally([&] {
        i64 used = 0;
        i64 j, i0, lr0, count;
        while (used < kWriteBytes && walk.next(j, i0, lr0, count)) {
          const double* src = gm.a.data() + lr0 + (walk.lc) * static_cast<i64>(gm.lld);
          if (p == Precision::kFloat32) {
            put_values<float>(buf.data() + used, src, count);
          } else {
            put_values<double>(buf.data() + used, src, count);
          }
          const i64 off = static_cast<i64>(gbin::lower_index(static_cast<std::uint64_t>(j),
                                                             static_cast<std::uint64_t>(i0))) *
                          es;
          if (!ranges.empty() && ranges.back().offset + ranges.back().length == off) {
            ranges.back().length += count * es;
          } else {
            ranges.push_back({off, count * es});
          }
          used += count * es;
        }
      });
      out.write(ranges, buf.data());
    }
    out.close();
  }
  {
    // Every element holds the loci used: each process writes an even share of the file.
    const i64 total = static_cast<i64>(gbin::triangle_elements(static_cast<std::uint64_t>(n)));
    const i64 lo = total * grid.rank() / grid.size(), hi = total * (grid.rank() + 1) / grid.size();
    const i64 per = kWriteBytes / es;
    const std::vector<double> used(
        static_cast<std::size_t>(std::min(per, std::max<i64>(hi - lo, 1))),
        static_cast<double>(g.nloci));
    if (p == Precision::kFloat32) {
      put_values<float>(buf.data(), used.data(), static_cast<i64>(used.size()));
    } else {
      put_values<double>(buf.data(), used.data(), static_cast<i64>(used.size()));
    }
    const i64 rounds = max_over(grid.comm(), (hi - lo + per - 1) / per);
    SharedFile out(grid.comm(), f.count);
    for (i64 r = 0; r < rounds; ++r) {
      const i64 e0 = lo + r * per, e1 = std::min(hi, e0 + per);
      std::vector<ByteRange> ranges;
      out.locally([&] {
        if (e0 < e1) ranges.push_back({e0 * es, (e1 - e0) * es});
      });
      out.write(ranges, buf.data());
    }
    out.close();
  }
  std::string ids;
  if (grid.rank() == 0) {
    char line[24];
    for (i64 k = 0; k < n; ++k) {
      char* e = std::to_chars(line, line + 11, g.idnum[static_cast<std::size_t>(k)]).ptr;
      const std::size_t len = static_cast<std::size_t>(e - line);
      ids.append(line, len).append(1, '\t').append(line, len).append(1, '\n');
    }
  }
  write_small(grid, f.id, ids);
}

}  // namespace relmat::mpi

#include "mpi/stages.hpp"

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
#include "mpi/shared_file.hpp"
#include "pedigree/sparse_a.hpp"

namespace relmat::mpi {

namespace {

using i32 = std::int32_t;
using i64 = std::int64_t;

// Bytes formatted per collective write.
constexpr i64 kWriteBytes = i64{4} << 20;
constexpr i64 kRecordBytes = 2 * kInt12Width + kReal24Width + 1;

}  // namespace

namespace {

int block_size(i64 n, GridShape shape) {
  const i64 p = std::max(shape.nprow, shape.npcol);
  return static_cast<int>(std::clamp<i64>(n / (2 * p), 1, 64));
}

}  // namespace

int block_size(i64 n, const ProcessGrid& grid) {
  return block_size(n, GridShape{grid.nprow(), grid.npcol()});
}

namespace {

// This process's layout of an n x n matrix (no array).
Matrix layout_on(const ProcessGrid& grid, i64 n) {
  return matrix_layout(n, block_size(n, grid), grid.nprow(), grid.npcol(), grid.myrow(),
                       grid.mycol());
}

// The largest part any process of a P-process grid holds of an n x n matrix.
i64 largest_part(i64 n, int p) {
  const GridShape shape = square_grid(p);
  const i64 nb = block_size(n, shape);
  return std::max<i64>(numroc(n, nb, 0, shape.nprow), 1) * numroc(n, nb, 0, shape.npcol);
}

}  // namespace

void check_part_size(const ProcessGrid& grid, i64 n) {
  const i64 part = largest_part(n, grid.size());
  if (part <= kMaxPart) return;
  int p = grid.size();
  while (largest_part(n, p) > kMaxPart) ++p;
  throw Error(kExitMemory,
              "a " + std::to_string(n) + " x " + std::to_string(n) + " matrix over " +
                  std::to_string(grid.size()) + " processes leaves " + std::to_string(part) +
                  " elements to one process, more than the " + std::to_string(kMaxPart) +
                  " that ScaLAPACK's 32-bit local indexing can address; run on at least " +
                  std::to_string(p) + " processes");
}

Matrix make_matrix(const ProcessGrid& grid, AllocationReporter& report, const char* name, i64 n) {
  check_part_size(grid, n);
  Matrix m = layout_on(grid, n);
  m.desc = describe(grid, static_cast<int>(n), static_cast<int>(m.nb), static_cast<int>(m.lld));
  m.a = allocate<double>(
      report, name,
      count_product(static_cast<std::uint64_t>(m.lld), static_cast<std::uint64_t>(m.mc)));
  return m;
}

Matrix make_matrix(const ProcessGrid& grid, i64 n, Array<double> whole) {
  Matrix m = layout_on(grid, n);
  m.desc = describe(grid, static_cast<int>(n), static_cast<int>(m.nb), static_cast<int>(m.lld));
  m.a = std::move(whole);
  return m;
}

void write_a_file(const ProcessGrid& grid, const std::string& path, i32 records,
                  const pedigree::ASource& a) {
  const i64 n = records;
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
    failure = out_of_memory_message();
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

void write_pieces(const ProcessGrid& grid, const std::string& path, const PieceSource& source) {
  SharedFile out(grid.comm(), path);
  std::vector<char> bytes;
  std::vector<FilePiece> pieces;
  bool more = true;
  for (;;) {
    std::vector<ByteRange> ranges;
    bytes.clear();
    pieces.clear();
    const bool ok = out.locally([&] {
      if (more) more = source(static_cast<std::size_t>(kWriteBytes), bytes, pieces);
      for (const FilePiece& p : pieces) ranges.push_back({p.offset, p.length});
    });
    if (!ok) more = false;
    out.write(ranges, bytes.data());
    // No agreement here: a failed process has handed its failure to the file (abandon).
    int mine = more ? 1 : 0, any = 0;
    MPI_Allreduce(&mine, &any, 1, MPI_INT, MPI_MAX, grid.comm());
    if (any == 0) break;
  }
  out.close();
}

namespace {

// Walks this process's upper-triangle records row by row: for each local row, the runs of
// records in each local column block from the diagonal on. Offsets increase along the walk.
struct RecordWalk {
  const Matrix& gm;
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

void write_upper_file(const ProcessGrid& grid, const Matrix& gm, const std::int32_t* idnum,
                      const std::string& path, const double* logdet) {
  const bool header = logdet != nullptr;
  const i64 n = gm.n;
  const i64 base = header ? kRecordBytes : 0;
  std::vector<char> ids(static_cast<std::size_t>(n * kInt12Width));
  for (i64 i = 0; i < n; ++i) {
    format_int12(ids.data() + i * kInt12Width, idnum[i]);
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
        format_real24(buf.data() + 2 * kInt12Width, *logdet);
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
  const Matrix& gm;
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

void write_binary(const ProcessGrid& grid, const Matrix& gm, const std::int32_t* idnum,
                  double nloci, const std::string& name, Precision p, const double* logdet) {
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
        static_cast<std::size_t>(std::min(per, std::max<i64>(hi - lo, 1))), nloci);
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
      char* e = std::to_chars(line, line + 11, idnum[k]).ptr;
      const std::size_t len = static_cast<std::size_t>(e - line);
      ids.append(line, len).append(1, '\t').append(line, len).append(1, '\n');
    }
  }
  write_small(grid, f.id, ids);
}

}  // namespace relmat::mpi

#include "grm/product.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "base/error.hpp"
#include "base/progress.hpp"
#include "base/threads.hpp"
#include "kernel/block_product.hpp"
#include "kernel/product.hpp"
#include "state/genotype_class.hpp"

namespace relmat::grm {

namespace {

using i64 = std::int64_t;

// Bytes of one chunk of unpacked classes (rows and columns of this process's blocks).
constexpr std::size_t kChunkBytes = std::size_t{4} << 20;
// Animals per side of the integer product's tiles: a 1 MiB 32-bit tile and a 2 MiB tile of sums.
constexpr std::size_t kTile = 512;
// Loci per update of the double product.
constexpr std::size_t kDoubleLoci = 256;

// Genotypes with a missing allele at the used loci over all animals (the counted runs).
std::uint64_t count_missing(Backend& be, const kernel::CodedGenotypes& coded,
                            const GenotypeShare& share) {
  std::uint64_t m = 0;
  for (const auto& [first, count] : share.counted) m += coded.packed.missing(first, count);
  be.sum(&m, 1);
  return m;
}

// The path every process takes: integer only when all would choose it.
kernel::ProductPath agree_product_path(Backend& be, i64 nanimals,
                                       const kernel::CodedGenotypes& coded, std::uint64_t missing) {
  std::int64_t integer =
      kernel::choose_product_path(static_cast<std::uint64_t>(std::max<i64>(nanimals, 0)), coded.k,
                                  coded.xfactor,
                                  [missing] { return missing; }) == kernel::ProductPath::kInteger;
  be.min(&integer, 1);
  return integer ? kernel::ProductPath::kInteger : kernel::ProductPath::kDouble;
}

// This process's blocks of G from its packed share; local.
void form_local_g(const kernel::CodedGenotypes& coded, const GenotypeShare& share,
                  kernel::ProductPath path, int threads, AllocationReporter& report, Matrix& gm) {
  const kernel::PackedClasses& classes = coded.packed;
  const std::size_t mr = static_cast<std::size_t>(gm.mr), mc = static_cast<std::size_t>(gm.mc);
  const std::size_t nloci = coded.k;
  const std::size_t ld = static_cast<std::size_t>(gm.lld);
  if (mr == 0 || mc == 0) return;
  if (nloci == 0) {
    std::fill(gm.a.begin(), gm.a.end(), 0.0);
    return;
  }
  // Kept-animal positions of the local rows and columns, and back.
  const std::size_t nkept = share.keep.size();
  std::vector<std::int32_t> who(mr + mc), where_r(nkept, -1), where_c(nkept, -1);
  auto position = [&](i64 global) {
    const auto it = std::lower_bound(share.keep.begin(), share.keep.end(), global);
    return static_cast<std::int32_t>(it - share.keep.begin());
  };
  for (std::size_t l = 0; l < mr; ++l) {
    who[l] = position(gm.row(static_cast<i64>(l)));
    where_r[static_cast<std::size_t>(who[l])] = static_cast<std::int32_t>(l);
  }
  for (std::size_t l = 0; l < mc; ++l) {
    who[mr + l] = position(gm.col(static_cast<i64>(l)));
    where_c[static_cast<std::size_t>(who[mr + l])] = static_cast<std::int32_t>(l);
  }
  // On the grid's diagonal the columns are the rows' animals: unpacked once.
  bool same = mr == mc;
  for (std::size_t l = 0; same && l < mr; ++l) same = who[l] == who[mr + l];
  const std::size_t cols = same ? 0 : mr;  // where the columns' animals start
  const std::size_t m = same ? mr : mr + mc;
  const std::size_t chunk = std::clamp<std::size_t>(kChunkBytes / m, 64, 4096);

  // The chunk as the kernels' view: the rows (then the columns, off the diagonal) as its animals,
  // the chunk's loci as its loci, their values read in place.
  Array<std::uint8_t> chunk_classes =
      allocate<std::uint8_t>(report, "chunk of classes", m * std::min(chunk, nloci));
  kernel::Classes part;
  part.n = m;
  part.xclass = chunk_classes.data();
  part.xfactor = coded.xfactor;
  kernel::Tiling tiling;
  tiling.tile_rows = tiling.tile_cols = kTile;
  tiling.block_loci = kDoubleLoci;
  kernel::BlockProduct product(path, threads, report);
  const kernel::Block mine{0, mr, cols, mc, gm.a.data(), ld, false};
  for (std::size_t l0 = 0; l0 < nloci; l0 += chunk) {
    const std::size_t nl = std::min(chunk, nloci - l0);
    std::uint8_t* y = chunk_classes.data();
    for (std::size_t l = 0; l < nl; ++l) {
      classes.unpack(l0 + l, who.data(), mr, where_r.data(), y + l * m);
      if (!same) classes.unpack(l0 + l, who.data() + mr, mc, where_c.data(), y + l * m + mr);
    }
    part.k = nl;
    part.xvalue = coded.xvalue.data() + kClasses * l0;
    part.xcentred = coded.xcentred.data() + kClasses * l0;
    product.form(part, {&mine, 1}, tiling, l0 > 0);
  }
}

// Animals per side of the tiles stream_g sums: form_g's on one process.
constexpr std::size_t kStreamTile = 1024;

kernel::ProductPath local_path(const kernel::CodedGenotypes& coded) {
  return kernel::choose_product_path(coded.n, coded.k, coded.xfactor,
                                     [&coded] { return coded.packed.missing(0, coded.n); });
}

}  // namespace

bool streams(const kernel::CodedGenotypes& coded) {
  return local_path(coded) == kernel::ProductPath::kInteger;
}

void stream_g(const kernel::CodedGenotypes& coded, AllocationReporter& report, const GStrip& done,
              std::uint64_t strip_elements) {
  const std::size_t n = coded.n, k = coded.k;
  if (n == 0) return;
  const std::uint64_t budget =
      strip_elements > 0 ? strip_elements : count_product(2 * kStreamTile, n);
  // The strips' columns: whole tiles while rows x columns stays within the budget.
  std::vector<std::size_t> starts = {0};
  std::size_t widest = 0, largest = 0;
  while (starts.back() < n) {
    const std::size_t j0 = starts.back();
    std::size_t nj = std::min(kStreamTile, n - j0);
    while (j0 + nj < n) {
      const std::size_t wider = std::min(nj + kStreamTile, n - j0);
      if (static_cast<std::uint64_t>(j0 + wider) * wider > budget) break;
      nj = wider;
    }
    widest = std::max(widest, nj);
    largest = std::max<std::size_t>(largest, static_cast<std::uint64_t>(j0 + nj) * nj);
    starts.push_back(j0 + nj);
  }
  const std::size_t loci = std::min(kernel::panel_loci(n), std::max<std::size_t>(k, 1));
  const bool panels = k > loci;  // else one panel: the block product's own tiles
  const int threads = thread_budget();
  Array<std::uint8_t> panel = allocate<std::uint8_t>(report, "panel of classes", n * loci);
  // Padded off the power of two: the sparse terms walk the strip across its columns.
  Array<double> strip = allocate<double>(report, "strip of G", largest + count_product(8, widest));
  Array<std::int32_t> sums;
  if (panels) sums = allocate<std::int32_t>(report, "strip of sums", largest);
  Array<double> u = allocate<double>(report, "row sums", n);
  WorkerPool pool(threads);
  // The tiles of a strip: form_g's, on and above the diagonal, column tile by column tile.
  struct Tile {
    std::size_t i0, ni, j0, nj, at;
  };
  std::vector<Tile> tiles;
  for (std::size_t s = 0; s + 1 < starts.size(); ++s) {
    const std::size_t j0 = starts[s], nj = starts[s + 1] - j0, rows = j0 + nj, ld = rows + 8;
    double* g = strip.data();
    tiles.clear();
    std::size_t at = 0;
    for (std::size_t jt = j0; jt < rows; jt += kStreamTile) {
      const std::size_t njt = std::min(kStreamTile, rows - jt);
      for (std::size_t i0 = 0; i0 < jt + njt; i0 += kStreamTile) {
        tiles.push_back({i0, std::min(kStreamTile, jt + njt - i0), jt, njt, at});
        at += tiles.back().ni * njt;
      }
    }
    // Element (i, j) of the strip.
    auto place = [&](std::size_t i, std::size_t j) { return g + i + (j - j0) * ld; };
    if (panels) {
      for (std::size_t j = 0; j < nj; ++j) std::fill_n(g + j * ld, j0 + j + 1, 0.0);
      std::fill_n(u.data(), rows, 0.0);
    }
    double mumu = 0.0, s2 = 0.0;
    for (std::size_t l0 = 0; l0 == 0 || l0 < k; l0 += loci) {
      const std::size_t nl = std::min(loci, k - l0);
      const int parts =
          static_cast<int>(std::min<std::size_t>(pool.size(), std::max<std::size_t>(nl, 1)));
      pool.run(parts, [&](int p) {
        const std::size_t a = nl * static_cast<std::size_t>(p) / static_cast<std::size_t>(parts);
        const std::size_t b =
            nl * static_cast<std::size_t>(p + 1) / static_cast<std::size_t>(parts);
        coded.packed.unpack(0, rows, l0 + a, l0 + b, panel.data() + a * rows, rows);
      });
      const kernel::IntegerProduct product(coded.panel(panel.data(), rows, l0, nl), threads,
                                           report);
      if (!panels) {
        for (const Tile& t : tiles)
          product.block(t.i0, t.ni, t.j0, t.nj, place(t.i0, t.j0), ld, true);
        break;
      }
      for (const Tile& t : tiles)
        product.product_tile(t.i0, t.ni, t.j0, t.nj, sums.data() + t.at, l0 > 0);
      for (const Tile& t : tiles)
        product.add_sparse(t.i0, t.ni, t.j0, t.nj, place(t.i0, t.j0), ld, true, false);
      for (std::size_t i = 0; i < rows; ++i) u[i] += product.u()[i];
      mumu += product.mumu();
      s2 = product.s2();
    }
    // G = s^2 (Y Y' + mu' mu - u 1' - 1 u' + the sparse terms), as form_g finishes its tiles.
    if (panels) {
      const int parts = static_cast<int>(std::min<std::size_t>(pool.size(), tiles.size()));
      pool.run(parts, [&](int part) {
        for (std::size_t x = static_cast<std::size_t>(part); x < tiles.size();
             x += static_cast<std::size_t>(parts)) {
          const Tile& t = tiles[x];
          kernel::finish_tile(sums.data() + t.at, t.i0, t.ni, t.j0, t.nj, mumu, u.data(), s2,
                              place(t.i0, t.j0), ld);
        }
      });
    }
    const double done_share = static_cast<double>(rows) / static_cast<double>(n);
    progress::advance_to(
        static_cast<std::uint64_t>(done_share * done_share * static_cast<double>(k)));
    done(j0, nj, g, ld);
  }
}

ProductPlan prepare_product(Backend& be, kernel::CodedGenotypes& coded, const GenotypeShare* share,
                            std::int64_t nanimals) {
  if (be.holds_whole_matrices()) return {};
  if (!share) throw Error(kExitInternal, "a distributed product without a genotype share");
  const std::uint64_t missing = count_missing(be, coded, *share);
  return {share, agree_product_path(be, nanimals, coded, missing)};
}

kernel::ProductPath form_g(Backend& be, const ProductPlan& plan, kernel::CodedGenotypes coded,
                           Matrix& gm, AllocationReporter& report) {
  // A process that could not have its blocks stops the others before they form theirs.
  be.checkpoint();
  if (!plan.share) return kernel::form_g(coded, gm.a.data(), report);
  form_local_g(coded, *plan.share, plan.path, thread_budget(), report, gm);
  return plan.path;
}

}  // namespace relmat::grm

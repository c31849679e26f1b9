// G = Z Z' whole: the symmetric case of the block product (block_product.hpp), its upper triangle
// formed as one block and then mirrored into the lower.
//
// On the double path the nanimals x nloci double matrix Z is never formed: each block of loci is
// expanded from xclass/xvalue into one reused column-major buffer and added to the upper
// triangle of G by a symmetric rank-k update.
#include "kernel/product.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/memory.hpp"
#include "base/progress.hpp"
#include "base/threads.hpp"
#include "kernel/block_product.hpp"

namespace relmat::kernel {

// xclass holds codes 0..5 (the marker phase's contract), so the table look-up needs no check.
void expand_block(const Classes& x, std::size_t i0, std::size_t ni, std::size_t j0,
                  std::size_t count, double* buf) {
  const std::size_t n = x.n;
  for (std::size_t j = j0; j < j0 + count; ++j) {
    const double* v = x.xvalue + kClasses * j;
    const double table[6] = {v[0], v[1], v[2], v[3], v[4], v[5]};
    const std::uint8_t* cls = x.xclass + j * n + i0;
    double* col = buf + (j - j0) * ni;
    for (std::size_t k = 0; k < ni; ++k) col[k] = table[cls[k]];
  }
}

int product_block_loci(std::size_t nanimals) {
  // OpenBLAS works through k in panels of 256 (its Haswell blocking) and re-reads the upper
  // triangle of C for each panel even inside one call, so a block of a few whole panels costs
  // no extra traffic; what a block boundary adds is one call's start-up. 1024 loci measured
  // within noise of a single call on 5,000 x 50,000. Large herds get fewer loci per block so
  // the buffer stays near 64 MiB, in whole panels.
  constexpr std::size_t kPanel = 256, kMaxLoci = 1024, kBufferBytes = std::size_t{64} << 20;
  const std::size_t n = std::max<std::size_t>(nanimals, 1);
  const std::size_t fit = kBufferBytes / (n * sizeof(double)) / kPanel * kPanel;
  return static_cast<int>(std::clamp(fit, kPanel, kMaxLoci));
}

void form_g_blocked(const Classes& x, double* c, AllocationReporter& report, int block_loci) {
  Tiling t;
  t.block_loci = static_cast<std::size_t>(std::max(block_loci, 1));
  t.progress = true;
  BlockProduct product(ProductPath::kDouble, 1, report);
  const Block whole{0, x.n, 0, x.n, c, x.n, true};
  product.form(x, {&whole, 1}, t, false);
  mirror_upper(c, x.n);
}

void form_g_integer(const Classes& x, double* g, std::size_t tile, int threads,
                    AllocationReporter& report) {
  if (x.n == 0) return;
  Tiling t;
  t.tile_rows = t.tile_cols = tile;
  t.progress = true;
  BlockProduct product(ProductPath::kInteger, threads, report);
  const Block whole{0, x.n, 0, x.n, g, x.n, true};
  product.form(x, {&whole, 1}, t, false);
  mirror_upper(g, x.n);
}

void mirror_upper(double* a, std::size_t n) {
  // Tiles keep the strided reads of the upper triangle inside the cache.
  constexpr std::size_t kTile = 64;
  for (std::size_t c0 = 0; c0 < n; c0 += kTile) {
    const std::size_t c1 = std::min(n, c0 + kTile);
    for (std::size_t r0 = c0; r0 < n; r0 += kTile) {
      const std::size_t r1 = std::min(n, r0 + kTile);
      for (std::size_t c = c0; c < c1; ++c) {
        for (std::size_t r = std::max(r0, c + 1); r < r1; ++r) a[r + c * n] = a[c + r * n];
      }
    }
  }
}

ProductPath form_g(const Classes& x, double* g, AllocationReporter& report) {
  const ProductPath path = choose_product_path(x);
  if (path == ProductPath::kInteger) {
    // 1024 x 1024 tiles: a 4 MiB 32-bit tile, and few enough calls that oneDNN's packing of
    // each pair of tiles stays small beside the product.
    form_g_integer(x, g, 1024, thread_budget(), report);
  } else {
    form_g_blocked(x, g, report, product_block_loci(x.n));
  }
  return path;
}

namespace {
std::size_t g_panel_loci = 0;  // set by tests
}  // namespace

void set_panel_loci_for_tests(std::size_t loci) { g_panel_loci = loci; }

std::size_t panel_loci(std::size_t nanimals) {
  if (g_panel_loci > 0) return g_panel_loci;
  constexpr std::size_t kPanelBytes = std::size_t{32} << 20;
  const std::size_t block = static_cast<std::size_t>(product_block_loci(nanimals));
  const std::size_t fit = kPanelBytes / std::max<std::size_t>(nanimals, 1) / block * block;
  return std::max(fit, block);
}

namespace {

// The integer path over several panels: Y Y' summed exactly in one 32-bit tile per tile of G's
// upper triangle, the sparse terms of each panel added to G as it comes, u and mu' mu summed over
// the panels; the rank-one terms and s^2 once at the end.
class PanelSums {
 public:
  PanelSums(std::size_t n, AllocationReporter& report) : n_(n) {
    constexpr std::size_t kTile = 1024;  // as form_g's integer path
    std::size_t total = 0;
    for (std::size_t j0 = 0; j0 < n; j0 += kTile) {
      const std::size_t nj = std::min(kTile, n - j0), rows = j0 + nj;
      for (std::size_t i0 = 0; i0 < rows; i0 += kTile) {
        tiles_.push_back({i0, std::min(kTile, rows - i0), j0, nj, total});
        total += tiles_.back().ni * nj;
      }
    }
    acc_ = allocate<std::int32_t>(report, "integer tiles", total);
    u_ = allocate<double>(report, "row sums", n);
  }

  // Panel `first` or a later one, G's upper triangle (leading dimension n) zero before the first.
  void add(const IntegerProduct& p, bool first, double* g) {
    for (const Tile& t : tiles_) p.product_tile(t.i0, t.ni, t.j0, t.nj, acc_.data() + t.at, !first);
    for (const Tile& t : tiles_)
      p.add_sparse(t.i0, t.ni, t.j0, t.nj, g + t.i0 + t.j0 * n_, n_, true, false);
    for (std::size_t i = 0; i < n_; ++i) u_[i] += p.u()[i];
    mumu_ += p.mumu();
    s2_ = p.s2();
  }

  // G = s^2 (Y Y' + mu' mu - u 1' - 1 u' + the sparse terms) on and above the diagonal.
  void finish(double* g, WorkerPool& pool) const {
    const int parts = static_cast<int>(std::min<std::size_t>(pool.size(), tiles_.size()));
    pool.run(parts, [&](int part) {
      for (std::size_t x = static_cast<std::size_t>(part); x < tiles_.size();
           x += static_cast<std::size_t>(parts)) {
        const Tile& t = tiles_[x];
        finish_tile(acc_.data() + t.at, t.i0, t.ni, t.j0, t.nj, mumu_, u_.data(), s2_,
                    g + t.i0 + t.j0 * n_, n_);
      }
    });
  }

 private:
  struct Tile {
    std::size_t i0, ni, j0, nj, at;
  };
  std::size_t n_;
  std::vector<Tile> tiles_;
  Array<std::int32_t> acc_;
  Array<double> u_;
  double mumu_ = 0.0, s2_ = 0.0;
};

}  // namespace

ProductPath form_g(const CodedGenotypes& coded, double* g, AllocationReporter& report) {
  const std::size_t n = coded.n, k = coded.k;
  const ProductPath path =
      choose_product_path(n, k, coded.xfactor, [&coded, n] { return coded.packed.missing(0, n); });
  if (n == 0) return path;
  const std::size_t loci = std::min(panel_loci(n), std::max<std::size_t>(k, 1));
  Array<std::uint8_t> panel = allocate<std::uint8_t>(report, "panel of classes", n * loci);
  const int threads = thread_budget();
  // Threads for the unpacking only when there is much to unpack: a small run starts none.
  std::optional<WorkerPool> pool;
  if (k > loci || n * k >= (std::size_t{4} << 20)) pool.emplace(threads);
  Tiling t;
  t.tile_rows = t.tile_cols = 1024;  // as form_g's integer path
  t.block_loci = static_cast<std::size_t>(product_block_loci(n));
  t.progress = k <= loci;  // one panel: the product's own progress
  BlockProduct product(path, threads, report);
  const Block whole{0, n, 0, n, g, n, true};
  std::optional<PanelSums> sums;
  if (path == ProductPath::kInteger && k > loci) {
    sums.emplace(n, report);
    for (std::size_t j = 0; j < n; ++j) std::fill_n(g + j * n, j + 1, 0.0);
  }
  for (std::size_t l0 = 0; l0 == 0 || l0 < k; l0 += loci) {
    const std::size_t nl = std::min(loci, k - l0);
    // The panel's loci are shared by the threads, in runs of whole loci.
    if (!pool) {
      coded.packed.unpack(0, n, l0, l0 + nl, panel.data(), n);
    } else {
      const int parts =
          static_cast<int>(std::min<std::size_t>(pool->size(), std::max<std::size_t>(nl, 1)));
      pool->run(parts, [&](int p) {
        const std::size_t a = nl * static_cast<std::size_t>(p) / static_cast<std::size_t>(parts);
        const std::size_t b =
            nl * static_cast<std::size_t>(p + 1) / static_cast<std::size_t>(parts);
        coded.packed.unpack(0, n, l0 + a, l0 + b, panel.data() + a * n, n);
      });
    }
    const Classes view = coded.panel(panel.data(), n, l0, nl);
    if (sums) {
      sums->add(IntegerProduct(view, threads, report), l0 == 0, g);
    } else {
      product.form(view, {&whole, 1}, t, l0 > 0);
    }
    if (!t.progress) progress::advance_to(l0 + nl);
  }
  if (sums) sums->finish(g, *pool);
  mirror_upper(g, n);
  return path;
}

}  // namespace relmat::kernel

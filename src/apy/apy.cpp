// APY: the blocks of G from the genotypes, their adjustment, the inverse and its files.
#include "apy/apy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <unordered_map>

#include "base/error.hpp"
#include "base/format.hpp"
#include "base/outfile.hpp"
#include "base/threads.hpp"
#include "grm/adjustment.hpp"
#include "grm/grm.hpp"
#include "kernel/blas.hpp"
#include "kernel/block_product.hpp"
#include "kernel/columns.hpp"
#include "kernel/intproduct.hpp"
#include "kernel/product.hpp"
#include "matrix/matrix.hpp"
#include "sink/writer.hpp"

namespace relmat::apy {

namespace {

using i32 = std::int32_t;
using i64 = std::int64_t;
using u64 = std::uint64_t;

// A variance given the core below this share of the animal's own variance is rounding, not
// information: the animal is a copy of the core's (a clone, with no diagonal constant).
constexpr double kNoVariance = 1e-12;

// Columns of a block formed, adjusted or read from A at a time: a few MiB beside the blocks.
constexpr i64 kChunk = 1024;

std::string core_file_name(const settings& s) { return file_name(s.corefile); }

// The dense run's adjustment (grm/adjustment.hpp), from the tuning's means found so far; the
// factors go with them, as the dense run reports them.
using Steps = grm::Adjustment;

Steps steps_of(const settings& s, grm::Adjusted& found) {
  const Steps st = grm::adjustment_of(s, found.means);
  if (st.map) {
    found.breg = st.breg;
    found.aint = st.aint;
  }
  return st;
}

// The kernels read one byte a class: the two-bit classes are unpacked a panel at a time (of
// animals at every locus, or of loci for every animal) into a buffer of about this size, so that
// the one-byte n x loci array is never held. Each kernel sums an element in the same order on a
// panel as on the whole, so the values do not depend on the panels.
constexpr u64 kPanelBytes = u64{64} << 20;

// Noncore animals the products' view holds beside the core (CoreView): about this many bytes of
// classes, so that the integer path's sums of a view (a pass over its classes) are made again
// only every few panels.
constexpr u64 kGroupBytes = u64{256} << 20;

// Items of a panel (animals or loci) whose `per_item` classes fit kPanelBytes: at least 1, at
// most `total`.
std::size_t panel_items(std::size_t per_item, std::size_t total) {
  return std::min(total,
                  std::max<std::size_t>(1, kPanelBytes / std::max<std::size_t>(per_item, 1)));
}

// d[i] = G(i, i) for the coded animals, a panel of animals at a time (kernel::diagonal sums each
// animal over the loci in order).
void diagonal(const kernel::CodedGenotypes& coded, double* d, RecordWriter& console) {
  const std::size_t n = coded.n, k = coded.k, w = panel_items(k, n);
  Array<std::uint8_t> buf = allocate<std::uint8_t>(console, "apy classes", count_product(w, k));
  for (std::size_t a0 = 0; a0 < n; a0 += w) {
    const std::size_t nw = std::min(w, n - a0);
    coded.packed.unpack(a0, a0 + nw, 0, k, buf.data(), nw);
    kernel::diagonal(coded.panel(buf.data(), nw, 0, k), d + a0);
  }
}

// By coded row: whether this process counts the animal in sums over the processes, with a share
// (b.kept, b.core known): a noncore animal by its owner, the core by the first. Empty without.
std::vector<char> counted_here(const Blocks& b, Backend& be) {
  std::vector<char> mine;
  if (b.kept.empty()) return mine;
  std::vector<char> in_core(static_cast<std::size_t>(b.n), 0);
  for (i32 i : b.core) in_core[static_cast<std::size_t>(i)] = 1;
  mine.resize(b.kept.size());
  for (std::size_t r = 0; r < b.kept.size(); ++r) {
    mine[r] = !in_core[static_cast<std::size_t>(b.kept[r])] || be.first();
  }
  return mine;
}

// The sum of G over the animals marked in `in` (by position; null: all), as kernel::total sums
// it: each locus's class counts, then the square of their values' sum, added in locus order. The
// counts come a panel of loci at a time; with a share every process counts its own animals
// (counted_here) and the counts, integers, are summed over the processes, so the total is the
// same as from every genotype.
double total(const kernel::CodedGenotypes& coded, const Blocks& b, const std::vector<char>* in,
             Backend& be, RecordWriter& console) {
  const std::size_t n = coded.n, k = coded.k, w = panel_items(n, k);
  std::vector<char> mine = counted_here(b, be);  // by coded row, empty: every row
  if (in) {
    if (mine.empty()) mine.assign(n, 1);
    for (std::size_t r = 0; r < n; ++r) {
      const std::size_t p = b.kept.empty() ? r : static_cast<std::size_t>(b.kept[r]);
      mine[r] = mine[r] && (*in)[p];
    }
  }
  std::vector<u64> count(kClasses * k, 0);
  Array<std::uint8_t> buf = allocate<std::uint8_t>(console, "apy classes", count_product(n, w));
  for (std::size_t l0 = 0; l0 < k; l0 += w) {
    const std::size_t nl = std::min(w, k - l0);
    coded.packed.unpack(0, n, l0, l0 + nl, buf.data(), n);
    for (std::size_t l = 0; l < nl; ++l) {
      const std::uint8_t* cls = buf.data() + l * n;
      u64* c = count.data() + kClasses * (l0 + l);
      for (std::size_t i = 0; i < n; ++i) {
        if (mine.empty() || mine[i]) ++c[cls[i]];
      }
    }
  }
  if (!b.kept.empty()) be.sum(count.data(), count.size());
  double t = 0.0;
  for (std::size_t l = 0; l < k; ++l) {
    const double* v = coded.xvalue.data() + kClasses * l;
    double sl = 0.0;
    for (int c = 0; c < kClasses; ++c) sl += static_cast<double>(count[kClasses * l + c]) * v[c];
    t += sl * sl;
  }
  return t;
}

// A at the genotyped animals (rows by position, cols by position) into out (ld = nr).
void a_block(const pedigree::Pedigree& ped, const i32* rows, i64 nr, const i32* cols, i64 nc,
             double* out) {
  std::vector<i32> r(static_cast<std::size_t>(nr)), c(static_cast<std::size_t>(nc));
  for (i64 t = 0; t < nr; ++t) r[static_cast<std::size_t>(t)] = ped.pos[rows[t]];
  for (i64 t = 0; t < nc; ++t) c[static_cast<std::size_t>(t)] = ped.pos[cols[t]];
  ped.a()->block(r.data(), nr, c.data(), nc, out, static_cast<std::size_t>(std::max<i64>(nr, 1)));
}

// The tuning's means (grm/adjust.cpp, step 2) without G: its diagonal from `diag`, its total from
// the loci's column sums; A's sums column by column in storage order, as the dense run sums them.
grm::Means tuning_means(const settings& s, std::span<const i32> basepos,
                        const kernel::CodedGenotypes& coded, const Blocks& b, Backend& be,
                        const pedigree::Pedigree& ped, RecordWriter& console) {
  const i64 n = b.n;
  const double* diag = b.diag.data();
  std::vector<i32> who;
  std::vector<char> in;
  if (s.agscale == 2) {
    who.assign(basepos.begin(), basepos.end());
    in.assign(static_cast<std::size_t>(n), 0);
    for (i32 i : who) in[static_cast<std::size_t>(i)] = 1;
  } else {
    who.resize(static_cast<std::size_t>(n));
    for (i64 i = 0; i < n; ++i) who[static_cast<std::size_t>(i)] = static_cast<i32>(i);
  }
  const i64 m = static_cast<i64>(who.size());
  double gd = 0.0, ad = 0.0, at = 0.0;
  for (i32 i : who) gd += diag[i];
  const double gt = total(coded, b, in.empty() ? nullptr : &in, be, console);
  Array<double> buf = allocate<double>(
      console, "apy A block",
      count_product(static_cast<u64>(std::max<i64>(m, 1)), static_cast<u64>(std::min(m, kChunk))));
  for (i64 j0 = 0; j0 < m; j0 += kChunk) {
    const i64 nc = std::min(kChunk, m - j0);
    a_block(ped, who.data(), m, who.data() + j0, nc, buf.data());
    for (i64 c = 0; c < nc; ++c) {
      const double* col = buf.data() + c * m;
      for (i64 r = 0; r < m; ++r) at += col[r];
      ad += col[j0 + c];
    }
  }
  const double dm = static_cast<double>(m);
  const double pairs = static_cast<double>(m * (m - 1));
  grm::Means means;
  means.gdiag = gd / dm;
  means.adiag = ad / dm;
  means.goff = (gt - gd) / pairs;
  means.aoff = (at - ad) / pairs;
  return means;
}

// When the next pivot's raw column is not at hand, one pass over the genotypes computes it with
// those of the animals most likely to follow it: the kBatchColumns - 1 not chosen and not at hand
// with the largest d. Columns wait in kCacheColumns slots; a batch that needs room drops those of
// the smallest d. A column computed and never used is wasted. On a family herd of 5,000 x 10,000
// with a core of 1,000 (bench_apy.sh), batches of 16 computed 23%, 14% and 12% more columns than
// the core with 32, 64 and 128 slots, and 34% when a batch could only replace the 16 columns it
// chose from; batches of 8 computed 6% more but made twice the passes, each running the kernel's
// 16 columns at once half used.
constexpr i64 kBatchColumns = 16;
constexpr i64 kCacheColumns = 64;

// The columns computed ahead of their pivots: raw G(:, q) for up to `slots` animals q.
class ColumnCache {
 public:
  ColumnCache(const kernel::CodedGenotypes& coded, i64 slots, RecordWriter& console)
      : coded_(coded),
        n_(static_cast<i64>(coded.n)),
        batch_(std::min(kBatchColumns, slots)),
        cols_(allocate<double>(console, "apy core columns",
                               count_product(static_cast<u64>(n_), static_cast<u64>(slots)))),
        owner_(static_cast<std::size_t>(slots), -1),
        slot_(static_cast<std::size_t>(n_), -1),
        pool_(thread_budget()),
        scratch_(allocate<double>(console, "apy core columns",
                                  count_product(static_cast<u64>(pool_.size()),
                                                static_cast<u64>(kernel::kColumnScratchDoubles)))) {
    // Panels of at least 512 animals a thread, as the kernel shares them out; one panel, unpacked
    // once for every batch, when all the classes fit a group of the products' view.
    const std::size_t least = 512 * static_cast<std::size_t>(pool_.size());
    width_ = (std::max(panel_items(coded.k, coded.n), least) + 7) / 8 * 8;
    resident_ = count_product(coded.n, coded.k) <= kGroupBytes;
    if (resident_) width_ = std::max<std::size_t>(coded.n, 1);
    const u64 ld = static_cast<u64>(std::min<std::size_t>(width_, coded.n)) + kPad;
    view_ = allocate<std::uint8_t>(console, "apy classes", count_product(ld, coded.k));
    sums_ =
        allocate<double>(console, "apy core columns", count_product(ld, static_cast<u64>(batch_)));
    if (resident_) unpack(0, coded.n, kPad + coded.n);
  }

  // The raw column of pivot p, computed now in a batch when it is not at hand.
  const double* column(i64 p, const std::vector<double>& d, const std::vector<char>& chosen) {
    if (slot_[static_cast<std::size_t>(p)] < 0) refill(p, d, chosen);
    return cols_.data() + slot_[static_cast<std::size_t>(p)] * n_;
  }
  // The pivot's column is used up: its slot is free.
  void release(i64 p) {
    i64& s = slot_[static_cast<std::size_t>(p)];
    owner_[static_cast<std::size_t>(s)] = -1;
    s = -1;
  }

 private:
  void refill(i64 p, const std::vector<double>& d, const std::vector<char>& chosen) {
    // Larger d first, then the first by position; not a number last, so that the order is strict.
    auto key = [&](i32 i) {
      const double v = d[static_cast<std::size_t>(i)];
      return std::isnan(v) ? -std::numeric_limits<double>::infinity() : v;
    };
    auto before = [&](i32 a, i32 b) { return key(a) > key(b) || (key(a) == key(b) && a < b); };
    std::vector<i32> batch;
    for (i64 i = 0; i < n_; ++i) {
      if (i != p && !chosen[static_cast<std::size_t>(i)] &&
          slot_[static_cast<std::size_t>(i)] < 0) {
        batch.push_back(static_cast<i32>(i));
      }
    }
    const i64 take = std::min<i64>(batch_ - 1, static_cast<i64>(batch.size()));
    std::nth_element(batch.begin(), batch.begin() + take, batch.end(), before);
    batch.resize(static_cast<std::size_t>(take));
    batch.push_back(static_cast<i32>(p));
    std::vector<i64> free;
    std::vector<i32> held;
    for (std::size_t s = 0; s < owner_.size(); ++s) {
      if (owner_[s] < 0) {
        free.push_back(static_cast<i64>(s));
      } else {
        held.push_back(static_cast<i32>(owner_[s]));
      }
    }
    std::sort(held.begin(), held.end(), [&](i32 a, i32 b) { return before(b, a); });
    for (std::size_t e = 0; free.size() < batch.size(); ++e) {
      i64& s = slot_[static_cast<std::size_t>(held[e])];
      owner_[static_cast<std::size_t>(s)] = -1;
      free.push_back(s);
      s = -1;
    }
    std::vector<double*> out;
    for (std::size_t t = 0; t < batch.size(); ++t) {
      const i64 s = free[t];
      owner_[static_cast<std::size_t>(s)] = batch[t];
      slot_[static_cast<std::size_t>(batch[t])] = s;
      out.push_back(cols_.data() + s * n_);
    }
    compute(batch, out);
  }

  // kernel::columns a panel of animals at a time. A panel's view holds the candidates' classes
  // in its first kPad rows (0 past them) and the panel's animals after them, so that the panels
  // start on the kernel's groups of 8 animals as in the whole; an animal's sum reads only its own
  // classes and the candidates'.
  static constexpr std::size_t kPad = 16;
  static_assert(kBatchColumns <= static_cast<i64>(kPad) && kPad % 8 == 0);

  void compute(const std::vector<i32>& q, const std::vector<double*>& out) {
    const std::size_t n = coded_.n, k = coded_.k, nq = q.size();
    std::vector<i32> rows(nq);
    for (std::size_t b = 0; b < nq; ++b) rows[b] = static_cast<i32>(b);
    std::vector<double*> sums(nq);
    std::size_t placed = 0;  // the leading dimension the candidates' rows are placed with
    for (std::size_t a0 = 0; a0 < n; a0 += width_) {
      const std::size_t w = std::min(width_, n - a0), ld = kPad + w;
      if (ld != placed) {
        for (std::size_t l = 0; l < k; ++l) {
          std::uint8_t* dst = view_.data() + l * ld;
          for (std::size_t b = 0; b < nq; ++b) {
            dst[b] = coded_.packed.at(static_cast<std::size_t>(q[b]), l);
          }
          std::fill(dst + nq, dst + kPad, std::uint8_t{0});
        }
        placed = ld;
      }
      if (!resident_) unpack(a0, w, ld);
      for (std::size_t b = 0; b < nq; ++b) sums[b] = sums_.data() + b * ld;
      kernel::columns(coded_.panel(view_.data(), ld, 0, k), rows.data(), static_cast<i64>(nq),
                      sums.data(), pool_, scratch_.data());
      for (std::size_t b = 0; b < nq; ++b) std::copy_n(sums[b] + kPad, w, out[b] + a0);
    }
  }

  // Animals [a0, a0 + w) after the candidates' rows, the loci shared by the threads: the
  // unpacking is a pass over the genotypes as the kernel's is.
  void unpack(std::size_t a0, std::size_t w, std::size_t ld) {
    const std::size_t k = coded_.k;
    if (k == 0) return;
    const int parts =
        static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(pool_.size()), k));
    pool_.run(parts, [&](int p) {
      const std::size_t l0 = k * static_cast<std::size_t>(p) / static_cast<std::size_t>(parts);
      const std::size_t l1 = k * static_cast<std::size_t>(p + 1) / static_cast<std::size_t>(parts);
      coded_.packed.unpack(a0, a0 + w, l0, l1, view_.data() + kPad + l0 * ld, ld);
    });
  }

  const kernel::CodedGenotypes& coded_;
  i64 n_, batch_;
  Array<double> cols_;      // n x slots
  std::vector<i64> owner_;  // by slot: the animal whose column it holds, or -1
  std::vector<i64> slot_;   // by animal: its column's slot, or -1
  WorkerPool pool_;
  Array<double> scratch_;     // the threads' tables
  std::size_t width_ = 0;     // animals a panel
  bool resident_ = false;     // one panel, unpacked once
  Array<std::uint8_t> view_;  // (kPad + width_) x loci: a panel's classes
  Array<double> sums_;        // batch x (kPad + width_): the kernel's columns of a panel
};

// The pivoted Cholesky of the adjusted G (a positive rescale does not change the order): up to c
// animals; fewer when the largest variance left is not positive (G's rank, or not a number).
// Each pivot's raw column comes from the cache and is adjusted and updated here as it is used,
// so the order is that of one column at a time.
std::vector<i32> pivoted_core(const kernel::CodedGenotypes& coded, i64 c, const Steps& st,
                              const double* diag_adj, const pedigree::Pedigree& ped,
                              RecordWriter& console) {
  const i64 n = static_cast<i64>(coded.n);
  Array<double> l = allocate<double>(console, "apy core factor",
                                     count_product(static_cast<u64>(n), static_cast<u64>(c)));
  Array<double> col = allocate<double>(console, "apy core column", static_cast<u64>(n));
  Array<double> acol;
  if (st.needs_a()) acol = allocate<double>(console, "apy core column", static_cast<u64>(n));
  ColumnCache cache(coded, std::min(kCacheColumns, std::max<i64>(c, 1)), console);
  std::vector<double> d(diag_adj, diag_adj + n), lp(static_cast<std::size_t>(c));
  std::vector<char> chosen(static_cast<std::size_t>(n), 0);
  std::vector<i32> all(static_cast<std::size_t>(n));
  for (i64 i = 0; i < n; ++i) all[static_cast<std::size_t>(i)] = static_cast<i32>(i);
  std::vector<i32> core;
  double dmax = 0.0;
  for (double v : d) dmax = std::max(dmax, v);
  blas::fit_threads(console);
  for (i64 k = 0; k < c; ++k) {
    i64 p = -1;
    for (i64 i = 0; i < n; ++i) {
      if (!chosen[static_cast<std::size_t>(i)] && (p < 0 || d[i] > d[p])) p = i;
    }
    if (!(d[p] > kNoVariance * dmax)) break;
    const double* raw = cache.column(p, d, chosen);
    std::copy(raw, raw + n, col.data());
    cache.release(p);
    if (acol.size()) a_block(ped, all.data(), n, all.data() + p, 1, acol.data());
    for (i64 i = 0; i < n; ++i) col[i] = st.apply(col[i], acol.size() ? acol[i] : 0.0, i == p);
    if (k > 0) {
      for (i64 j = 0; j < k; ++j) lp[static_cast<std::size_t>(j)] = l[p + j * n];
      blas::gemv_n(static_cast<int>(n), static_cast<int>(k), -1.0, l.data(), static_cast<int>(n),
                   lp.data(), 1.0, col.data());
    }
    if (!(col[p] > kNoVariance * dmax)) break;
    const double s = std::sqrt(col[p]);
    double* lk = l.data() + k * n;
    for (i64 i = 0; i < n; ++i) {
      if (chosen[static_cast<std::size_t>(i)]) continue;
      lk[i] = col[i] / s;
      d[i] -= lk[i] * lk[i];
    }
    lk[p] = s;
    chosen[static_cast<std::size_t>(p)] = 1;
    core.push_back(static_cast<i32>(p));
  }
  std::sort(core.begin(), core.end());
  return core;
}

// The classes the products read, one byte a class: the core animals' in the first c rows of
// every locus, then a group of up to `width` of this process's noncore animals (noncore order),
// replaced group by group by load(). Gcc and each panel of Gcn are contiguous blocks of the view,
// and a block's elements read only its own animals' classes (the rest of the view, after a last
// group that is short, holds the group before: classes all the same). With a share (b.kept) the
// coded rows are the kept animals'.
class CoreView {
 public:
  CoreView(const kernel::CodedGenotypes& coded, const Blocks& b, i64 width, RecordWriter& console)
      : coded_(coded),
        c_(static_cast<std::size_t>(b.c)),
        ld_(c_ + static_cast<std::size_t>(width)),
        where_(coded.n, -1),
        pool_(thread_budget()) {
    classes_ = allocate<std::uint8_t>(console, "apy classes", count_product(ld_, coded.k));
    auto row = [&](i32 p) {
      return b.kept.empty() ? p
                            : static_cast<i32>(std::lower_bound(b.kept.begin(), b.kept.end(), p) -
                                               b.kept.begin());
    };
    std::vector<i32> core;
    core.reserve(c_);
    for (i32 i : b.core) core.push_back(row(i));
    put(core.data(), c_, 0);
    for (i64 t = b.lo; t < b.hi; ++t)
      noncore_.push_back(row(b.noncore[static_cast<std::size_t>(t)]));
  }

  // This process's noncore animals [t0, t1), t1 - t0 <= width, into the rows after the core.
  void load(i64 t0, i64 t1) { put(noncore_.data() + t0, static_cast<std::size_t>(t1 - t0), c_); }
  kernel::Classes classes() const { return coded_.panel(classes_.data(), ld_, 0, coded_.k); }

 private:
  // The coded rows who[0 .. m) into rows [at, at + m) of every locus, the loci shared by the
  // threads.
  void put(const i32* who, std::size_t m, std::size_t at) {
    const std::size_t k = coded_.k;
    if (m == 0 || k == 0) return;
    for (std::size_t i = 0; i < m; ++i)
      where_[static_cast<std::size_t>(who[i])] = static_cast<i32>(i);
    const int parts =
        static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(pool_.size()), k));
    pool_.run(parts, [&](int p) {
      const std::size_t l0 = k * static_cast<std::size_t>(p) / static_cast<std::size_t>(parts);
      const std::size_t l1 = k * static_cast<std::size_t>(p + 1) / static_cast<std::size_t>(parts);
      for (std::size_t l = l0; l < l1; ++l) {
        coded_.packed.unpack(l, who, m, where_.data(), classes_.data() + l * ld_ + at);
      }
    });
    for (std::size_t i = 0; i < m; ++i) where_[static_cast<std::size_t>(who[i])] = -1;
  }

  const kernel::CodedGenotypes& coded_;
  std::size_t c_, ld_;
  Array<std::uint8_t> classes_;  // ld_ x loci
  std::vector<i32> noncore_;     // the coded rows of this process's noncore animals
  std::vector<i32> where_;       // by coded row: its index in the rows being placed, or -1
  WorkerPool pool_;
};

// The product's tiling for Gcc and Gcn: the double path's loci an update as for the `n` coded
// animals, whatever the view's size, so that the BLAS calls are those of the whole.
kernel::Tiling panel_tiling(std::size_t n) {
  kernel::Tiling t;
  t.tile_cols = static_cast<std::size_t>(kChunk);
  t.block_loci = static_cast<std::size_t>(kernel::product_block_loci(n));
  return t;
}

// Raw Gcc (whole) from the view's core rows with the run's product path, its upper triangle
// then mirrored.
void form_gcc(const kernel::Classes& x, kernel::ProductPath path, std::size_t n, Blocks& b,
              RecordWriter& console) {
  const std::size_t c = static_cast<std::size_t>(b.c);
  if (c == 0 || x.k == 0) return;  // no locus: G is 0, as the allocation left it
  kernel::BlockProduct product(path, thread_budget(), console);
  const kernel::Block blocks[] = {{0, c, 0, c, b.gcc.data(), c, true}};
  product.form(x, blocks, panel_tiling(n), false);
  kernel::mirror_upper(b.gcc.data(), c);
}

}  // namespace

// Raw Gcn between the product and the inversion, panel by panel at known offsets: forming it
// again would cost the product twice, holding it 8 c (n - c) bytes. The file is removed from
// its folder as soon as it is open, so that it goes with the process on every path.
class PanelSpill {
 public:
  PanelSpill(const std::string& beside, int rank) {
    const std::filesystem::path at(beside);
    path_ =
        (at.parent_path() / ("." + at.filename().string() + ".relmat-apy-" + std::to_string(rank)))
            .string();
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) throw_errno(kExitOutput, path_, "cannot be created");
    ::unlink(path_.c_str());
  }
  ~PanelSpill() { ::close(fd_); }
  PanelSpill(const PanelSpill&) = delete;
  PanelSpill& operator=(const PanelSpill&) = delete;

  // `count` doubles at element `at` of the file.
  void write(i64 at, const double* v, i64 count) {
    move(at, const_cast<double*>(v), count, true);  // pwrite only reads it
  }
  void read(i64 at, double* v, i64 count) { move(at, v, count, false); }

 private:
  void move(i64 at, double* v, i64 count, bool out) {
    char* p = reinterpret_cast<char*>(v);
    for (i64 left = count * 8, off = at * 8; left > 0;) {
      const ssize_t k = out ? ::pwrite(fd_, p, static_cast<std::size_t>(left), off)
                            : ::pread(fd_, p, static_cast<std::size_t>(left), off);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        if (k == 0) errno = out ? ENOSPC : EIO;
        throw_errno(kExitOutput, path_, out ? "write failed" : "read failed");
      }
      p += k;
      off += k;
      left -= k;
    }
  }

  std::string path_;
  int fd_ = -1;
};

namespace {

// Raw Gcn a panel of noncore animals at a time from a CoreView's classes (one group): the one
// place the panels read the genotypes. The integer path keeps one product object (its
// missing-genotype lists) for the group's panels; the double path expands the loci of the
// view's animals for each panel. Panels of kChunk columns form what one product of the whole
// block would.
class PanelProduct {
 public:
  PanelProduct(const kernel::Classes& x, i64 c, kernel::ProductPath path, std::size_t n,
               RecordWriter& console)
      : x_(x), c_(static_cast<std::size_t>(c)), path_(path), tiling_(panel_tiling(n)) {
    if (x.k == 0 || c == 0) return;
    if (path_ == kernel::ProductPath::kInteger) {
      integer_.emplace(x, thread_budget(), console);
    } else {
      double_.emplace(path_, thread_budget(), console);
    }
  }
  // The view holds the next group: the integer path's lists and sums are made again.
  void reload(RecordWriter& console) {
    if (integer_) {
      integer_.reset();
      integer_.emplace(x_, thread_budget(), console);
    }
  }
  // G(core, the group's noncore t) for t0 <= t < t0 + w into out (c x w, leading dimension c).
  void form(i64 t0, i64 w, double* out) {
    const std::size_t j0 = c_ + static_cast<std::size_t>(t0), nj = static_cast<std::size_t>(w);
    if (integer_) {
      integer_->block(0, c_, j0, nj, out, c_, false);
    } else if (double_) {
      const kernel::Block blocks[] = {{0, c_, j0, nj, out, c_, false}};
      double_->form(x_, blocks, tiling_, false);
    } else {
      std::fill_n(out, c_ * nj, 0.0);
    }
  }

 private:
  kernel::Classes x_;
  std::size_t c_;
  kernel::ProductPath path_;
  kernel::Tiling tiling_;
  std::optional<kernel::IntegerProduct> integer_;
  std::optional<kernel::BlockProduct> double_;
};

constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();

// The first of a NaN or infinite element v at (r, col) of G, coded 2 (col n + r) + (v infinite).
void look(std::int64_t& first, const Blocks& b, double v, i64 r, i64 col) {
  if (!std::isfinite(v)) first = std::min(first, 2 * (col * b.n + r) + (std::isnan(v) ? 0 : 1));
}

// Columns [t0, t0 + w) of this process's noncore animals, in `a` (c x w).
void look_panel(std::int64_t& first, const Blocks& b, const double* a, i64 t0, i64 w) {
  for (i64 j = 0; j < w; ++j) {
    const i64 col = b.noncore[static_cast<std::size_t>(b.lo + t0 + j)];
    for (i64 i = 0; i < b.c; ++i) look(first, b, a[i + j * b.c], b.core[i], col);
  }
}

// The first NaN or infinite element of the diagonal and the core block, coded as look's.
std::int64_t first_nonfinite_core(const Blocks& b) {
  std::int64_t first = kNone;
  for (i64 i = 0; i < b.n; ++i) look(first, b, b.diag[i], i, i);
  for (i64 j = 0; j < b.c; ++j) {
    for (i64 i = 0; i < b.c; ++i) look(first, b, b.gcc[i + j * b.c], b.core[i], b.core[j]);
  }
  return first;
}

// Collective: the first of every process's `first` (look's code) as a position pair of G.
grm::NonFinite first_nonfinite(const Blocks& b, Backend& be, std::int64_t first) {
  be.min(&first, 1);
  grm::NonFinite bad;
  if (first == kNone) return bad;
  bad.found = true;
  bad.nan = first % 2 == 0;
  bad.col = static_cast<std::size_t>(first / 2 / b.n);
  bad.row = static_cast<std::size_t>(first / 2 % b.n);
  return bad;
}

// A c x c matrix as the backend holds it: on one process `whole` itself (taken over, so that Gcc
// is never held twice), else this process's blocks copied from `whole`, which every process holds.
Matrix to_backend(Backend& be, RecordWriter& console, Array<double>& whole, i64 c) {
  if (be.processes() == 1) return be.adopt_matrix(std::move(whole), c);
  Matrix m = be.make_matrix(console, "apy Gcc block", c);
  for_each_run(m, [&](i64 j, i64 i0, double* p, i64 len, i64, i64) {
    std::memcpy(p, whole.data() + i0 + j * c, static_cast<std::size_t>(len) * sizeof(double));
  });
  return m;
}

// The upper triangle of `m` back into `whole` on every process: on one process m's own storage
// (taken over, as to_backend gave it), else gathered with the lower left 0.
void from_backend(Backend& be, Matrix& m, Array<double>& whole, i64 c) {
  if (be.processes() == 1) {
    whole = std::move(m.a);
    return;
  }
  std::fill(whole.begin(), whole.end(), 0.0);
  for_each_upper_run(m, [&](i64 j, i64 i0, const double* p, i64 len, i64, i64) {
    std::memcpy(whole.data() + i0 + j * c, p, static_cast<std::size_t>(len) * sizeof(double));
  });
  be.sum(whole.data(), whole.size());
}

}  // namespace

bool on(const settings& s) { return s.apy_core != 0 || !core_file_name(s).empty(); }

std::optional<GenotypeShare> genotype_share(const settings& s, Backend& be,
                                            std::span<const i32> ids, bool qc,
                                            const IdTable* table) {
  // A core by size and the QC's own pass read every genotype; the tuning's total over G sums
  // each process's class counts.
  if (be.holds_whole_matrices() || core_file_name(s).empty() || qc) {
    return std::nullopt;
  }
  FreeReader in(core_file_name(s));
  if (table && table->text()) in.code_ids(table->genotyped_coder("core"));
  const std::vector<i32> core = read_core_file(in, ids);
  const i64 n = static_cast<i64>(ids.size()), m = n - static_cast<i64>(core.size());
  const i64 lo = m * be.rank() / be.processes(), hi = m * (be.rank() + 1) / be.processes();
  std::vector<char> in_core(static_cast<std::size_t>(n), 0);
  for (i32 i : core) in_core[static_cast<std::size_t>(i)] = 1;
  GenotypeShare sh;
  i64 t = 0;  // noncore index
  for (i64 p = 0; p < n; ++p) {
    const bool core_animal = in_core[static_cast<std::size_t>(p)] != 0;
    const bool mine = !core_animal && t >= lo && t < hi;
    if (!core_animal) ++t;
    if (!core_animal && !mine) continue;
    // Counted once: the core by the first process, a noncore animal by its owner.
    if (mine || be.first()) {
      const std::size_t at = sh.keep.size();
      if (!sh.counted.empty() && sh.counted.back().first + sh.counted.back().second == at) {
        ++sh.counted.back().second;
      } else {
        sh.counted.emplace_back(at, 1);
      }
    }
    sh.keep.push_back(static_cast<i32>(p));
  }
  sh.min_max = [&be](i32* low, i32* high, std::size_t count) {
    be.min(low, count);
    be.max(high, count);
  };
  sh.sum = [&be](std::uint64_t* v, std::size_t count) { be.sum(v, count); };
  return sh;
}

void check_settings(const settings& s, const std::string& parfile) {
  if (!on(s)) return;
  auto refuse = [&](const std::string& why) { throw Error(kExitInput, parfile + ": " + why); };
  if (s.apy_core != 0 && !core_file_name(s).empty()) {
    refuse("$APY_CORE and $COREFILE both set the APY core; give one of them");
  }
  if (s.apy_core < 0) {
    refuse("$APY_CORE " + std::to_string(s.apy_core) +
           " is not a core size (0: no APY, c > 0: a core of c animals)");
  }
  if (s.out_ig <= 0) {
    refuse(
        "APY ($APY_CORE or $COREFILE) builds the inverse of G only: set $OUT_IGMATRIX 1 "
        "(or 2 to invert without writing it)");
  }
  if (s.out_g == 1) {
    refuse(
        "$OUT_GMATRIX 1 writes the whole G, which APY ($APY_CORE or $COREFILE) never forms; "
        "run without APY to write G");
  }
  if (!file_name(s.diagfile).empty()) {
    refuse("$DIAGFILE needs the whole G, which APY ($APY_CORE or $COREFILE) never forms");
  }
}

bool dense_layout(const settings& s) {
  return s.apy_dense == 1 && sink::layout(s.out_format) != sink::Layout::kText;
}

void check_core_size(const settings& s, i32 nanimals, const std::string& parfile,
                     const QcAnimals* qc) {
  if (on(s) && s.out_ig == 1 && dense_layout(s) && nanimals > kDenseAnimals) {
    const u64 n = static_cast<u64>(nanimals);
    const u64 values = n * (n + 1) / 2;
    const u64 bytes = values * gbin::element_bytes(sink::precision(sink::layout(s.out_format)));
    throw Error(kExitInput,
                parfile + ": $APY_DENSE 1 asks for G_APY^-1 of " + std::to_string(nanimals) +
                    " animals in the dense layout: " + std::to_string(values) + " values, " +
                    std::to_string(bytes) + " bytes, nearly all of them 0; it is written up to " +
                    std::to_string(kDenseAnimals) +
                    " animals: leave $APY_DENSE out for the block layout of the non-zeros");
  }
  if (s.apy_core > nanimals) {
    throw Error(kExitInput, parfile + ": $APY_CORE " + std::to_string(s.apy_core) +
                                " is larger than the " + std::to_string(nanimals) +
                                " genotyped animals (a core of every animal is the dense inverse)" +
                                (qc ? ": the genotype QC kept " + std::to_string(nanimals) +
                                          " of " + std::to_string(qc->offered) + " animals"
                                    : std::string()));
  }
}

namespace {

// The noncore columns that dense_inverse gathers at a time: about 8 Mi doubles.
i64 gather_columns(i64 c, i64 m) {
  return std::max<i64>(1, std::min<i64>(m, (std::int64_t{8} << 20) / (c + 1)));
}

// The core file's records that are integers, up to the first that is not: what read_core_file
// will take, or fewer when it refuses the file. 0 for a file that cannot be read (its reading
// says why later).
i64 core_file_records(const std::string& name, bool text) {
  try {
    FreeReader in(name);
    i64 k = 0;
    for (;;) {
      in.begin();
      i32 id = 0;
      std::string_view tok;
      if ((text ? in.token(tok) : in.int32(id)) != FreeReader::kOk) break;
      in.end();
      ++k;
    }
    return k;
  } catch (const Error&) {
    return 0;
  }
}

}  // namespace

void check_memory(const settings& s, bool whole, i32 nanimals, Backend& be,
                  AllocationReporter& report) {
  if (!on(s) || !whole) return;
  const u64 n = static_cast<u64>(std::max(nanimals, 0));
  const i64 c = std::min<i64>(
      static_cast<i64>(n), s.apy_core > 0 ? static_cast<i64>(s.apy_core)
                                          : core_file_records(core_file_name(s), s.text_ids == 1));
  const u64 p = static_cast<u64>(be.processes());
  const u64 m = n - static_cast<u64>(c), uc = static_cast<u64>(c);
  const u64 part = (count_product(n, n) + p - 1) / p, share = (m + p - 1) / p;
  // The blocks (Gcc whole on every process, this process's Gcn and M, G's diagonal) and the
  // gathering buffer, beside G_APY^-1. G_APY^-1 beside A22^-1 later is ssgblup::check_memory's,
  // which runs whenever this does.
  const u64 beside_blocks =
      count_product(uc, uc) + count_product(uc, share) + n + share +
      count_product(uc + 1, static_cast<u64>(gather_columns(c, static_cast<i64>(m)))) + part;
  check_allocatable(report, "A22inv and gmatrix", beside_blocks, sizeof(double));
}

std::vector<i32> read_core_file(FreeReader& in, std::span<const i32> idnum, const QcAnimals* qc,
                                std::vector<std::string>* warnings) {
  const i32 n = static_cast<i32>(idnum.size());
  std::unordered_map<i32, i32> first;  // ID -> first position with it
  first.reserve(static_cast<std::size_t>(n));
  for (i32 k = 0; k < n; ++k) first.emplace(idnum[static_cast<std::size_t>(k)], k);
  std::unordered_map<i32, i64> listed;  // position -> record
  std::vector<i32> core;
  // Records holding more than their ID: IDs on one line make a core of the first alone.
  i64 crowded = 0;
  std::string first_crowded;
  for (i64 rec = 1;; ++rec) {
    in.begin();
    i32 id = 0;
    const FreeReader::Status s = in.int32(id);
    if (s == FreeReader::kEof) {
      in.end();
      break;
    }
    const std::string where = in.path() + ": record " + std::to_string(rec) + ": ";
    if (s != FreeReader::kOk) {
      throw Error(kExitInput,
                  where + "'" + in.last_token() +
                      "' is not an animal ID (a core record starts with an integer ID)");
    }
    if (!in.rest_of_line_blank() && crowded++ == 0) {
      first_crowded = in.path() + ": line " + std::to_string(in.line()) + ": record " +
                      std::to_string(rec) + " holds more than one value; only its first, ID " +
                      std::to_string(id) + ", is read (a core file holds one ID per line)";
    }
    in.end();
    const auto f = first.find(id);
    if (f == first.end()) {
      if (qc && std::find(qc->removed.begin(), qc->removed.end(), id) != qc->removed.end()) {
        throw Error(kExitInput, where + "animal " + std::to_string(id) +
                                    " was removed by the genotype QC (animal call rate, "
                                    "$CALLRATE_ANIMAL): the core holds the animals it keeps only");
      }
      throw Error(kExitInput, where + "animal " + std::to_string(id) +
                                  " is not genotyped: the core holds genotyped animals only");
    }
    const auto [at, added] = listed.emplace(f->second, rec);
    if (!added) {
      throw Error(kExitInput, where + "animal " + std::to_string(id) +
                                  " is listed twice (first in record " +
                                  std::to_string(at->second) + ")");
    }
    core.push_back(f->second);
  }
  if (core.empty()) throw Error(kExitInput, in.path() + ": holds no core animal ID");
  if (crowded > 0 && warnings) {
    warnings->push_back(first_crowded + "; " + std::to_string(crowded) + " of its " +
                        std::to_string(core.size()) + " records hold more than one value");
  }
  std::sort(core.begin(), core.end());
  return core;
}

bool form(const settings& s, std::span<const i32> idnum, std::span<const i32> basepos,
          kernel::CodedGenotypes coded, Backend& be, const pedigree::Pedigree& ped,
          RecordWriter& console, Blocks& b, std::string* cause, const QcAnimals* qc,
          const IdTable* table) {
  b.n = static_cast<i64>(idnum.size());
  if (!core_file_name(s).empty()) {
    FreeReader in(core_file_name(s));
    if (table && table->text()) in.code_ids(table->genotyped_coder("core"));
    b.core = read_core_file(in, idnum, qc, &b.warnings);
    b.from_file = true;
  }
  b.diag = allocate<double>(console, "apy diagonal", static_cast<u64>(b.n));
  if (b.kept.empty()) {
    diagonal(coded, b.diag.data(), console);
  } else {
    // Each kept animal's from its own genotypes, summed over the processes from the one that
    // counts it (the first for the core), 0 elsewhere: the same values on every process.
    std::vector<double> mine(coded.n);
    diagonal(coded, mine.data(), console);
    const std::vector<char> counted = counted_here(b, be);
    std::fill(b.diag.begin(), b.diag.end(), 0.0);
    for (std::size_t k = 0; k < b.kept.size(); ++k) {
      if (counted[k]) b.diag[b.kept[k]] = mine[k];
    }
    be.sum(b.diag.data(), b.diag.size());
  }
  if (s.agscale == 1 || s.agscale == 2) {
    b.adjusted.means = tuning_means(s, basepos, coded, b, be, ped, console);
  }
  const Steps st = steps_of(s, b.adjusted);
  if (!b.from_file) {
    std::vector<double> d(b.diag.begin(), b.diag.end());
    for (i64 i = 0; i < b.n; ++i) {
      double a = 0.0;
      if (st.needs_a()) {
        const i32 p = static_cast<i32>(i);
        a_block(ped, &p, 1, &p, 1, &a);
      }
      d[static_cast<std::size_t>(i)] = st.apply(d[static_cast<std::size_t>(i)], a, true);
    }
    b.core = pivoted_core(coded, s.apy_core, st, d.data(), ped, console);
    // Every process chose alike from the same genotypes; the first's choice is taken all the
    // same, so that a BLAS rounding apart cannot split them.
    std::string bytes(reinterpret_cast<const char*>(b.core.data()), b.core.size() * sizeof(i32));
    be.broadcast(bytes);
    b.core.resize(bytes.size() / sizeof(i32));
    std::memcpy(b.core.data(), bytes.data(), bytes.size());
    if (static_cast<i64>(b.core.size()) < s.apy_core) {
      const i64 k = static_cast<i64>(b.core.size());
      if (cause) {
        *cause = "G has rank " + std::to_string(k) + " below the APY core of " +
                 std::to_string(s.apy_core) + ": no animal has variance left given the " +
                 std::to_string(k) + " chosen; take a core of at most " + std::to_string(k);
      }
      grm::report_potrf_failure(console, static_cast<int>(k + 1));
      return false;
    }
  }
  b.c = static_cast<i64>(b.core.size());
  b.m = b.n - b.c;
  b.slot.assign(static_cast<std::size_t>(b.n), 0);
  {
    std::vector<char> in(static_cast<std::size_t>(b.n), 0);
    for (i32 i : b.core) in[static_cast<std::size_t>(i)] = 1;
    for (i64 i = 0; i < b.n; ++i) {
      if (!in[static_cast<std::size_t>(i)]) b.noncore.push_back(static_cast<i32>(i));
    }
    for (std::size_t t = 0; t < b.core.size(); ++t) b.slot[b.core[t]] = static_cast<i64>(t);
    for (std::size_t t = 0; t < b.noncore.size(); ++t)
      b.slot[b.noncore[t]] = -1 - static_cast<i64>(t);
  }
  b.gcc = allocate<double>(console, "apy Gcc",
                           count_product(static_cast<u64>(b.c), static_cast<u64>(b.c)));
  // This process's share of the noncore animals, in noncore order.
  const i64 r = be.rank(), procs = be.processes();
  b.lo = b.m * r / procs;
  b.hi = b.m * (r + 1) / procs;
  // The product path as for the whole of the coded genotypes, whatever the view holds.
  const kernel::ProductPath path = kernel::choose_product_path(
      coded.n, coded.k, coded.xfactor, [&coded] { return coded.packed.missing(0, coded.n); });
  const i64 mine = b.hi - b.lo, w = std::min(kChunk, mine);
  // Noncore animals a group: whole panels of kChunk, about kGroupBytes of classes.
  const i64 group = std::min(
      mine, std::max<i64>(1, static_cast<i64>(kGroupBytes / std::max<u64>(coded.k, 1)) / kChunk) *
                kChunk);
  CoreView view(coded, b, group, console);
  view.load(0, group);
  form_gcc(view.classes(), path, coded.n, b, console);
  // The core's diagonal as the product formed it, so that a core of every animal is the dense G.
  for (i64 t = 0; t < b.c; ++t) b.diag[b.core[t]] = b.gcc[t + t * b.c];

  // nneg over the elements formed: G's upper triangle holds each off-diagonal pair twice.
  // Every process holds Gcc: the first counts it.
  i64 neg = 0;
  for (i64 j = 0; j < b.c && be.first(); ++j) {
    for (i64 i = 0; i <= j; ++i) {
      if (b.gcc[i + j * b.c] < 0.0) neg += i == j ? 1 : 2;
    }
  }
  // Gcn is not held: its panels are counted and spilled for invert().
  {
    // Beside the inverse file, whose folder the run has checked; in the working folder when none
    // is written.
    b.spill =
        std::make_shared<PanelSpill>(s.out_ig == 1 ? file_name(s.igmatrixfile) : "apy", be.rank());
    PanelProduct panels(view.classes(), b.c, path, coded.n, console);
    Array<double> buf = allocate<double>(console, "apy Gcn panel",
                                         count_product(static_cast<u64>(b.c), static_cast<u64>(w)));
    for (i64 g0 = 0; g0 < mine; g0 += group) {
      const i64 g1 = std::min(mine, g0 + group);
      if (g0 > 0) {
        view.load(g0, g1);
        panels.reload(console);
      }
      for (i64 t0 = g0; t0 < g1; t0 += w) {
        const i64 nj = std::min(w, g1 - t0);
        panels.form(t0 - g0, nj, buf.data());
        for (i64 e = 0; e < nj * b.c; ++e) neg += buf[e] < 0.0 ? 2 : 0;
        b.spill->write(t0 * b.c, buf.data(), nj * b.c);
      }
    }
  }
  for (i64 t = b.lo; t < b.hi; ++t) neg += b.diag[b.noncore[t]] < 0.0 ? 1 : 0;
  b.nneg = be.sum(neg);
  return true;
}

void adjust(const settings& s, const counts& k, double sum2pq, const pedigree::Pedigree& ped,
            RecordWriter& console, Blocks& b) {
  const Steps st = steps_of(s, b.adjusted);
  const i64 c = b.c;
  // Gcn is adjusted panel by panel as invert() forms it.
  if (st.changes_g()) {
    Array<double> abuf;
    if (st.needs_a()) {
      abuf = allocate<double>(console, "apy A block",
                              count_product(static_cast<u64>(std::max<i64>(c, 1)),
                                            static_cast<u64>(std::min(c, kChunk))));
    }
    for (i64 j0 = 0; j0 < c; j0 += kChunk) {
      const i64 nj = std::min(kChunk, c - j0);
      if (abuf.size()) a_block(ped, b.core.data(), c, b.core.data() + j0, nj, abuf.data());
      for (i64 j = j0; j < j0 + nj; ++j) {
        double* col = b.gcc.data() + j * c;
        const double* acol = abuf.size() ? abuf.data() + (j - j0) * c : nullptr;
        for (i64 i = 0; i < c; ++i) col[i] = st.apply(col[i], acol ? acol[i] : 0.0, i == j);
      }
    }
    for (i64 i = 0; i < b.n; ++i) {
      double a = 0.0;
      if (st.needs_a()) {
        const i32 p = static_cast<i32>(i);
        a_block(ped, &p, 1, &p, 1, &a);
      }
      b.diag[i] = st.apply(b.diag[i], a, true);
    }
  }
  double dsum = 0.0;
  for (i64 i = 0; i < b.n; ++i) dsum += b.diag[i];
  b.adjusted.mdiag = grm::mean_diagonal(dsum, k.nanimals);
  grm::report_adjustment(s, k, sum2pq, b.adjusted, console);
  if (st.rescales()) {
    const double f = st.rescale_factor(b.adjusted.mdiag);
    for (double& v : b.gcc) v *= f;
    for (double& v : b.diag) v *= f;
  }
}

namespace {

// This process's noncore panels of G_APY^-1, solved one at a time (run order, kChunk columns
// each), as a value source of the block layout's cross file: each panel's raw Gcn, read back from
// form()'s spill, is adjusted, solved (W = U^-T Gcn gives M; P = U^-1 W), added as P M^-1 P' into
// the core block's target and turned into -P M^-1, its run of values. Stops at the first animal
// with no variance left or element that is not finite (failed(), look's code): the panels after it
// are not read.
class Panels {
 public:
  Panels(const settings& s, const pedigree::Pedigree& ped, Blocks& b, const double* uf,
         double* target, bool keep, RecordWriter& console)
      : b_(b),
        ped_(ped),
        st_(grm::adjustment_of(s, b.adjusted.means)),
        f_(st_.rescales() ? st_.rescale_factor(b.adjusted.mdiag) : 1.0),
        uf_(uf),
        target_(target),
        keep_(keep),
        m_(b.hi - b.lo),
        w_(std::min(kChunk, m_)) {
    const u64 c = static_cast<u64>(b.c), w = static_cast<u64>(w_);
    buf_ = allocate<double>(console, "apy Gcn panel", count_product(c, w));
    scaled_ = allocate<double>(console, "apy update block", count_product(c, w));
    if (st_.needs_a()) abuf_ = allocate<double>(console, "apy A block", count_product(c, w));
    if (keep_) b.gcn = allocate<double>(console, "apy Gcn", count_product(c, static_cast<u64>(m_)));
    b.mvec = allocate<double>(console, "apy M", static_cast<u64>(m_));
  }

  bool next(sink::ValueRun& r) {
    if (t_ >= m_ || nonfinite_ != kNone || failed_ != kNone) return false;
    const i64 c = b_.c, w = std::min(w_, m_ - t_);
    const int ic = static_cast<int>(c), ld = std::max(1, ic);
    double* a = buf_.data();
    b_.spill->read(t_ * c, a, c * w);
    if (st_.changes_g()) {
      if (abuf_.size()) {
        a_block(ped_, b_.core.data(), c, b_.noncore.data() + b_.lo + t_, w, abuf_.data());
      }
      for (i64 e = 0; e < c * w; ++e) a[e] = st_.apply(a[e], abuf_.size() ? abuf_[e] : 0.0, false);
      if (st_.rescales()) {
        for (i64 e = 0; e < c * w; ++e) a[e] *= f_;
      }
    }
    look_panel(nonfinite_, b_, a, t_, w);
    if (nonfinite_ != kNone) return false;
    // W = U^-T Gcn: m_j = g_jj - |w_j|^2.
    blas::trsm_upper_left(true, ic, static_cast<int>(w), uf_, ld, a, ld);
    for (i64 j = 0; j < w; ++j) {
      const double* col = a + j * c;
      double s = 0.0;
      for (i64 i = 0; i < c; ++i) s += col[i] * col[i];
      const double gjj = b_.diag[b_.noncore[static_cast<std::size_t>(b_.lo + t_ + j)]];
      const double mj = gjj - s;
      if (!(mj > kNoVariance * gjj)) {
        failed_ = b_.lo + t_ + j;
        return false;
      }
      b_.mvec[static_cast<std::size_t>(t_ + j)] = mj;
    }
    // P = U^-1 W = Gcc^-1 Gcn; + P M^-1 P' as a rank-k update of P M^-1/2.
    blas::trsm_upper_left(false, ic, static_cast<int>(w), uf_, ld, a, ld);
    for (i64 j = 0; j < w; ++j) {
      const double f = 1.0 / std::sqrt(b_.mvec[static_cast<std::size_t>(t_ + j)]);
      for (i64 i = 0; i < c; ++i) scaled_[i + j * c] = a[i + j * c] * f;
    }
    blas::syrk_upper(ic, static_cast<int>(w), 1.0, scaled_.data(), ld, 1.0, target_, ld);
    for (i64 j = 0; j < w; ++j) {
      const double f = -1.0 / b_.mvec[static_cast<std::size_t>(t_ + j)];
      for (i64 i = 0; i < c; ++i) a[i + j * c] *= f;
    }
    look_panel(inverse_nonfinite_, b_, a, t_, w);
    if (keep_) std::copy_n(a, c * w, b_.gcn.data() + t_ * c);
    r = {(b_.lo + t_) * c, c * w, a};
    t_ += w;
    return true;
  }

  std::int64_t failed() const { return failed_; }        // noncore index, or kNone
  std::int64_t nonfinite() const { return nonfinite_; }  // of G, look's code, or kNone
  std::int64_t inverse_nonfinite() const { return inverse_nonfinite_; }  // of -P M^-1

 private:
  Blocks& b_;
  const pedigree::Pedigree& ped_;
  Steps st_;
  double f_;  // the rescale of $DIAG_ONE, 1 without it
  const double* uf_;
  double* target_;
  bool keep_;
  i64 m_, w_;
  i64 t_ = 0;  // the next panel's first column, in this process's noncore animals
  Array<double> buf_, scaled_, abuf_;
  std::int64_t failed_ = kNone, nonfinite_ = kNone, inverse_nonfinite_ = kNone;
};

}  // namespace

bool keeps_cross(const settings& s, bool whole) {
  return whole ||
         (s.out_ig == 1 && (sink::layout(s.out_format) == sink::Layout::kText || dense_layout(s)));
}

bool invert(const settings& set, const counts& k, std::span<const i32> idnum, Backend& be,
            const pedigree::Pedigree& ped, RecordWriter& console, Blocks& b, std::string* cause,
            const InputRegistry& inputs) {
  const i64 c = b.c;
  b.logdet = 1.0;
  if (const grm::NonFinite bad = first_nonfinite(b, be, first_nonfinite_core(b)); bad.found) {
    if (cause) *cause = grm::nonfinite_cause(set, k, b.adjusted, bad);
    grm::report_potrf_failure(console, static_cast<int>(bad.col) + 1);
    return false;
  }
  blas::fit_threads(console);
  // The core block factorised and inverted by the backend (ScaLAPACK over several processes);
  // every process takes the factor and the inverse back whole for its noncore panels.
  Matrix core = to_backend(be, console, b.gcc, c);
  if (const int s = be.factorise(core); s != 0) {
    if (cause) *cause = "the APY core block of G is not positive definite";
    grm::report_potrf_failure(console, s);
    return false;
  }
  from_backend(be, core, b.gcc, c);
  // The factor stays beside Gcc^-1 for the panels' solves.
  Array<double> uf = allocate<double>(console, "apy Gcc factor",
                                      count_product(static_cast<u64>(c), static_cast<u64>(c)));
  std::copy(b.gcc.begin(), b.gcc.end(), uf.begin());
  if (be.processes() == 1) core = to_backend(be, console, b.gcc, c);
  if (const int s = be.invert_factor(core); s != 0) {
    grm::report_potri_failure(console, s);
    return false;
  }
  from_backend(be, core, b.gcc, c);
  core = Matrix();
  // P M^-1 P' goes straight into Gcc^-1: a sum apart, added after, would round differently. Over
  // several processes, each holding Gcc^-1, the first adds its panels' share into it, the others
  // into zeros, and the blocks are summed: no c x c array apart.
  const bool shares = be.processes() > 1;
  if (shares && !be.first()) std::fill(b.gcc.begin(), b.gcc.end(), 0.0);
  const std::string cross =
      b.stream_to.empty()
          ? std::string()
          : sink::block_files(b.stream_to, sink::precision(sink::layout(set.out_format))).cross;
  // Of the panels: G's first element not finite, the first animal with no variance left, the
  // inverse's first element not finite; look's codes and a noncore index, or kNone.
  std::int64_t failed[3];
  {
    Panels panels(set, ped, b, uf.data(), b.gcc.data(), b.keep_cross, console);
    if (cross.empty()) {
      sink::ValueRun r;
      while (panels.next(r)) {
      }
    } else {
      sink::write_values(be, cross, sink::precision(sink::layout(set.out_format)), panels, inputs);
    }
    failed[0] = panels.nonfinite();
    failed[1] = panels.failed();
    failed[2] = panels.inverse_nonfinite();
    be.min(failed, 3);
    if (failed[0] != kNone || failed[1] != kNone) {
      // The cross file holds the panels up to the failure: not a result.
      if (!cross.empty() && be.first()) std::remove(cross.c_str());
      if (failed[0] != kNone) {
        const grm::NonFinite bad = first_nonfinite(b, be, failed[0]);
        if (cause) *cause = grm::nonfinite_cause(set, k, b.adjusted, bad);
        grm::report_potrf_failure(console, static_cast<int>(bad.col) + 1);
        return false;
      }
      if (cause) {
        *cause =
            "animal " +
            std::to_string(
                idnum[static_cast<std::size_t>(b.noncore[static_cast<std::size_t>(failed[1])])]) +
            " has no variance left given the APY core: G_APY is not positive definite";
      }
      grm::report_potrf_failure(console, static_cast<int>(c + failed[1] + 1));
      return false;
    }
  }
  b.spill.reset();
  if (set.detneed == 1) {
    double l = 0.0;
    for (i64 i = 0; i < c; ++i) l += std::log(uf[i + i * c]);
    double lm = 0.0;
    for (double v : b.mvec) lm += std::log(v);
    b.logdet = l + l + be.sum(lm);
    grm::report_logdet(console, b.logdet);
  }
  uf = Array<double>();
  if (shares) be.sum(b.gcc.data(), b.gcc.size());
  kernel::mirror_upper(b.gcc.data(), static_cast<std::size_t>(c));
  const std::int64_t first = std::min(first_nonfinite_core(b), failed[2]);
  if (const grm::NonFinite bad = first_nonfinite(b, be, first); bad.found) {
    if (!cross.empty() && be.first()) std::remove(cross.c_str());
    if (cause) {
      *cause = std::string("the inverse of G_APY holds ") + (bad.nan ? "NaN" : "Infinity") +
               grm::kBeyondDouble;
    }
    grm::report_potri_failure(console, static_cast<int>(bad.col) + 1);
    return false;
  }
  return true;
}

namespace {

// Whether this process holds element (i, j) of G_APY^-1 (j a column of row i): the first
// process the core block, the owner of a noncore animal its row and column.
bool holds(const Blocks& b, bool first, i64 i, i64 j) {
  const i64 si = b.slot[static_cast<std::size_t>(i)], sj = b.slot[static_cast<std::size_t>(j)];
  if (si >= 0 && sj >= 0) return first;
  const i64 t = si < 0 ? -1 - si : -1 - sj;
  return t >= b.lo && t < b.hi;
}

}  // namespace

double inverse_element(const Blocks& b, i64 i, i64 j) {
  const i64 si = b.slot[static_cast<std::size_t>(i)], sj = b.slot[static_cast<std::size_t>(j)];
  if (si >= 0 && sj >= 0) return b.gcc[si + sj * b.c];
  if (si >= 0) return b.gcn[si + (-1 - sj - b.lo) * b.c];
  if (sj >= 0) return b.gcn[sj + (-1 - si - b.lo) * b.c];
  return i == j ? 1.0 / b.mvec[static_cast<std::size_t>(-1 - si - b.lo)] : 0.0;
}

void dense_inverse(const Blocks& b, Backend& be, Matrix& gm) {
  // What every process holds: the core block, and the noncore block's zeros off the diagonal.
  std::vector<std::pair<i64, i64>> cols, rows;  // (noncore index, local column / row)
  for (i64 lr = 0; lr < gm.mr; ++lr) {
    const i64 s = b.slot[static_cast<std::size_t>(gm.row(lr))];
    if (s < 0) rows.emplace_back(-1 - s, lr);
  }
  for (i64 lc = 0; lc < gm.mc; ++lc) {
    const i64 j = gm.col(lc);
    const i64 sj = b.slot[static_cast<std::size_t>(j)];
    if (sj < 0) cols.emplace_back(-1 - sj, lc);
    double* col = gm.column(lc);
    for (i64 lr = 0; lr < gm.mr; ++lr) {
      const i64 si = b.slot[static_cast<std::size_t>(gm.row(lr))];
      col[lr] = si >= 0 && sj >= 0 ? b.gcc[si + sj * b.c] : 0.0;
    }
  }
  std::sort(cols.begin(), cols.end());
  std::sort(rows.begin(), rows.end());
  // The noncore columns (-P M^-1 and M^-1) from the processes that hold them, a chunk at a time,
  // summed over the processes: each adds the columns of its own noncore animals.
  const i64 width = b.c + 1;
  const i64 chunk = gather_columns(b.c, b.m);
  std::vector<double> buf(static_cast<std::size_t>(width * chunk));
  auto col_at = cols.begin();
  auto row_at = rows.begin();
  for (i64 k0 = 0; k0 < b.m; k0 += chunk) {
    const i64 k1 = std::min(b.m, k0 + chunk);
    std::fill(buf.begin(), buf.end(), 0.0);
    for (i64 k = std::max(k0, b.lo); k < std::min(k1, b.hi); ++k) {
      double* to = buf.data() + (k - k0) * width;
      std::copy_n(b.gcn.data() + (k - b.lo) * b.c, b.c, to);
      to[b.c] = 1.0 / b.mvec[static_cast<std::size_t>(k - b.lo)];
    }
    be.sum(buf.data(), static_cast<std::size_t>(width * (k1 - k0)));
    for (; col_at != cols.end() && col_at->first < k1; ++col_at) {
      const double* from = buf.data() + (col_at->first - k0) * width;
      const i64 j = gm.col(col_at->second);
      double* col = gm.column(col_at->second);
      for (i64 lr = 0; lr < gm.mr; ++lr) {
        const i64 i = gm.row(lr);
        const i64 si = b.slot[static_cast<std::size_t>(i)];
        if (si >= 0) col[lr] = from[si];
        if (i == j) col[lr] = from[b.c];
      }
    }
    for (; row_at != rows.end() && row_at->first < k1; ++row_at) {
      const double* from = buf.data() + (row_at->first - k0) * width;
      for (i64 lc = 0; lc < gm.mc; ++lc) {
        const i64 sj = b.slot[static_cast<std::size_t>(gm.col(lc))];
        if (sj >= 0) gm.column(lc)[row_at->second] = from[sj];
      }
    }
  }
}

void report(RecordWriter& console, Backend& be, const Blocks& b, double cpu_seconds) {
  double msum = 0.0, mmin = std::numeric_limits<double>::infinity(), mmax = -mmin, dsum = 0.0;
  for (double v : b.mvec) {
    msum += v;
    mmin = std::min(mmin, v);
    mmax = std::max(mmax, v);
  }
  msum = be.sum(msum);
  be.min(&mmin, 1);
  be.max(&mmax, 1);
  if (b.m == 0) mmin = mmax = 0.0;
  for (double v : b.diag) dsum += v;
  console.blank();
  console.line("APY inverse of G (algorithm for proven and young)");
  console.label("APY core size", grm::kLabelWidth).integer(b.c).end();
  console.label("APY noncore animals", grm::kLabelWidth).integer(b.m).end();
  console.label("APY core chosen by", grm::kLabelWidth)
      .text(b.from_file ? "core file" : "pivoted Cholesky")
      .end();
  console.label("APY share of G diagonal explained by core", grm::kLabelWidth)
      .real(dsum != 0.0 ? 1.0 - msum / dsum : 0.0)
      .end();
  console.label("APY minimum of M", grm::kLabelWidth).real(mmin).end();
  console.label("APY mean of M", grm::kLabelWidth)
      .real(b.m > 0 ? msum / static_cast<double>(b.m) : 0.0)
      .end();
  console.label("APY maximum of M", grm::kLabelWidth).real(mmax).end();
  console.blank();
  console.text("Time used for APY").real(cpu_seconds).end();
}

namespace {

// G_APY^-1 as the writer's pattern: a core animal's row holds every column from its own; a
// noncore animal's its diagonal and the core animals after it (the noncore block is diagonal).
// A noncore animal's row of the binary triangle is its owner's whole, zeros included.
class InversePattern {
 public:
  InversePattern(const Blocks& b, bool first) : b_(b), first_(first), core_after_(b.n) {
    for (i64 i = 0; i < b.n; ++i) {
      core_after_[static_cast<std::size_t>(i)] =
          std::upper_bound(b.core.begin(), b.core.end(), static_cast<i32>(i)) - b.core.begin();
    }
  }
  i64 n() const { return b_.n; }
  i64 count(i64 i) const {
    return core(i) ? b_.n - i : 1 + b_.c - core_after_[static_cast<std::size_t>(i)];
  }
  i64 column(i64 i, i64 k) const {
    if (core(i)) return i + k;
    return k == 0 ? i
                  : b_.core[static_cast<std::size_t>(core_after_[static_cast<std::size_t>(i)] + k -
                                                     1)];
  }
  bool holds(i64 i, i64 j) const {
    return j < i && !core(i) ? apy::holds(b_, first_, i, i) : apy::holds(b_, first_, i, j);
  }
  double value(i64 i, i64 j) const { return inverse_element(b_, i, j); }

 private:
  bool core(i64 i) const { return b_.slot[static_cast<std::size_t>(i)] >= 0; }

  const Blocks& b_;
  bool first_;
  std::vector<i64> core_after_;  // by row: the index in core of the first core animal after it
};

}  // namespace

namespace {

// The block layout's runs of values: the core block's triangle by rows (the first process), or
// this process's part of the noncore diagonal, M^-1.
class CoreRows {
 public:
  CoreRows(const Blocks& b, bool first) : b_(b), i_(first ? 0 : b.c) {}
  bool next(sink::ValueRun& r) {
    if (i_ >= b_.c) return false;
    // Row i of the lower triangle is column i of the symmetric block down to its diagonal.
    r = {i_ * (i_ + 1) / 2, i_ + 1, b_.gcc.data() + i_ * b_.c};
    ++i_;
    return true;
  }

 private:
  const Blocks& b_;
  i64 i_;
};

class NoncoreDiagonal {
 public:
  explicit NoncoreDiagonal(const Blocks& b) : b_(b), inv_(b.mvec.size()) {
    for (std::size_t t = 0; t < inv_.size(); ++t) inv_[t] = 1.0 / b.mvec[t];
  }
  bool next(sink::ValueRun& r) {
    if (done_ || inv_.empty()) return false;
    r = {b_.lo, static_cast<i64>(inv_.size()), inv_.data()};
    done_ = true;
    return true;
  }

 private:
  const Blocks& b_;
  std::vector<double> inv_;
  bool done_ = false;
};

}  // namespace

void write_inverse(const settings& s, std::span<const i32> idnum, Backend& be, const Blocks& b,
                   const InputRegistry& inputs, const IdTable* names) {
  const std::string name = file_name(s.igmatrixfile);
  const sink::Layout l = sink::layout(s.out_format, s.out_layout);
  if (!sink::binary(l) || dense_layout(s)) {
    // Without $CAL_DET 1 the default layout's header holds 1.0; a layout's has none.
    const bool known = !sink::records(l) || s.detneed == 1;
    sink::write_pattern(be, name, l, InversePattern(b, be.first()), idnum.data(), nullptr,
                        known ? &b.logdet : nullptr, inputs, names);
    return;
  }
  // The block layout: the cross file came out of invert() as its panels were computed.
  const Precision p = sink::precision(l);
  const sink::BlockFiles f = sink::block_files(name, p);
  CoreRows rows(b, be.first());
  sink::write_values(be, f.core, p, rows, inputs);
  NoncoreDiagonal diag(b);
  sink::write_values(be, f.diag, p, diag, inputs);
  std::vector<i32> ids;
  ids.reserve(static_cast<std::size_t>(b.n));
  for (i32 i : b.core) ids.push_back(idnum[static_cast<std::size_t>(i)]);
  for (i32 i : b.noncore) ids.push_back(idnum[static_cast<std::size_t>(i)]);
  sink::write_ids(be, f.id, ids.data(), b.n, inputs, names);
  sink::write_logdet(be, name, &b.logdet, inputs);
}

}  // namespace relmat::apy

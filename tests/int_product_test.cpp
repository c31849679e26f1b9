// The exact integer product against the double product: the same G within 1e-12 of its largest
// element, on genotypes read through the marker phase, and the choice between the two paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/memory.hpp"
#include "base/threads.hpp"
#include "genotype/markers.hpp"
#include "genotype/text_source.hpp"
#include "grm/grm.hpp"
#include "grm/product.hpp"
#include "kernel/block_product.hpp"
#include "kernel/intproduct.hpp"
#include "kernel/product.hpp"
#include "run/params.hpp"
#include "support/single.hpp"
#include "support/test_support.hpp"

namespace relmat {
namespace {

using test::allocate_g;
using test::form_g;

using kernel::ProductPath;

struct Data {
  int nanimals, nloci;
  double missing;  // share of alleles given as 0 (so genotypes with one or two missing alleles)
  unsigned seed;
};

// Codes 1 and 2 at random frequencies; locus 0 also carries a third code (2, 3, 4), locus 1 is
// monomorphic (code 1 only, missing alleles included), locus 2 has every code missing.
std::string marker_text(const Data& d) {
  std::mt19937 rng(d.seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> freq(static_cast<std::size_t>(d.nloci));
  for (double& f : freq) f = 0.05 + 0.9 * u(rng);
  std::ostringstream out;
  for (int k = 0; k < d.nanimals; ++k) {
    out << 1001 + k;
    for (int l = 0; l < d.nloci; ++l) {
      for (int a = 0; a < 2; ++a) {
        int code = u(rng) < freq[static_cast<std::size_t>(l)] ? 1 : 2;
        if (l == 0) code = code == 1 ? 2 : (u(rng) < 0.3 ? 3 : 4);
        if (l == 1) code = 1;
        if (l == 2 || u(rng) < d.missing) code = 0;
        out << ' ' << code;
      }
    }
    out << '\n';
  }
  return out.str();
}

struct MarkerRun {
  test::CapturedConsole captured;
  std::ostringstream warn;
  test::SingleRun g;
  kernel::CodedGenotypes x;
  std::vector<std::uint8_t> cls;  // x's classes unpacked, for the kernels' own views

  MarkerRun(const Data& d, const std::string& marker, int freqmethod, int scalemethod) {
    set_defaults(g);
    // The monomorphic loci are used, except where their 2pq of 0 would divide (scalemethod 2).
    g.minmaf = scalemethod == 2 ? kDefaultMinmaf : 0.0;
    g.freqmethod = freqmethod;
    g.scalemethod = scalemethod;
    std::string map;
    for (int l = 0; l < d.nloci; ++l) map += "snp" + std::to_string(l) + "\n";
    genotype::TextSource src(FreeReader::from_string(map, "map.dat"),
                             FreeReader::from_string(marker, "marker.dat"));
    if (freqmethod == 10) {  // every other animal is a base animal
      std::vector<std::int32_t> ids;
      for (int k = 0; k < d.nanimals; k += 2) ids.push_back(1001 + k);
      g.nbase = static_cast<std::int32_t>(ids.size());
      g.idbasefile = "idbase.txt";
      g.idbase = test::array_of(ids);
    }
    test::survey(g, src, captured.out, warn);
    x = std::move(test::marker_phase(g, src, captured.out, warn).coded);
    cls.resize(x.n * x.k);
    x.packed.unpack(0, x.n, 0, x.k, cls.data(), x.n);
    allocate_g(g, captured.out);
  }
  kernel::Classes view() const { return x.panel(cls.data(), x.n, 0, x.k); }
  std::vector<double> gmatrix() const { return {g.gmatrix.begin(), g.gmatrix.end()}; }
};

// Restores the run-time choice however a test ends.
struct ForcedPath {
  explicit ForcedPath(ProductPath p) { kernel::force_product_path(p); }
  ~ForcedPath() { kernel::force_product_path(ProductPath::kAuto); }
};

std::vector<double> g_by(ProductPath path, const Data& d, const std::string& marker, int freqmethod,
                         int scalemethod) {
  ForcedPath forced(path);
  MarkerRun r(d, marker, freqmethod, scalemethod);
  EXPECT_EQ(kernel::choose_product_path(r.view()), path);
  form_g(r.g, std::move(r.x), r.captured.out);
  EXPECT_TRUE(r.x.packed.empty());
  return r.gmatrix();
}

struct Case {
  const char* name;
  Data data;
  int freqmethod, scalemethod;
};

TEST(IntegerProduct, AgreesWithTheDoubleProduct) {
  const Case cases[] = {
      {"no missing genotypes", {1000, 120, 0.0, 1}, 1, 1},
      {"5% missing alleles", {1000, 120, 0.05, 2}, 1, 1},
      {"50% missing alleles", {200, 90, 0.5, 3}, 1, 1},
      {"one animal", {1, 40, 0.05, 4}, 1, 1},
      {"two animals", {2, 40, 0.05, 5}, 1, 1},
      {"63 animals", {63, 70, 0.05, 6}, 1, 1},
      {"64 animals", {64, 70, 0.05, 7}, 1, 1},
      {"65 animals", {65, 70, 0.05, 8}, 1, 1},
      {"freqmethod 0: no centring", {65, 70, 0.05, 9}, 0, 1},
      {"freqmethod 5: centred on one", {300, 70, 0.05, 10}, 5, 1},
      {"freqmethod 10: base-population q", {300, 70, 0.05, 11}, 10, 1},
      {"scalemethod 5", {300, 70, 0.05, 12}, 1, 5},
      {"scalemethod 5, freqmethod 0, 50% missing", {70, 40, 0.5, 13}, 0, 5},
      // The sparse terms take the loci in chunks of 2048 and the animals in groups of 128.
      {"loci over three chunks, groups of 128", {260, 4500, 0.05, 14}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string marker = marker_text(c.data);
    const std::vector<double> want =
        g_by(ProductPath::kDouble, c.data, marker, c.freqmethod, c.scalemethod);
    const std::vector<double> got =
        g_by(ProductPath::kInteger, c.data, marker, c.freqmethod, c.scalemethod);
    // Small tiles on two threads: block edges inside the herd, and the sparse terms split.
    std::vector<double> tiled;
    {
      MarkerRun r(c.data, marker, c.freqmethod, c.scalemethod);
      kernel::form_g_integer(r.view(), r.g.gmatrix.data(), 64, 2, r.captured.out);
      tiled = r.gmatrix();
    }
    // Panels of 16 loci unpacked from the two-bit classes, added up, on either path.
    std::vector<double> panels[2];
    {
      kernel::set_panel_loci_for_tests(16);
      panels[0] = g_by(ProductPath::kDouble, c.data, marker, c.freqmethod, c.scalemethod);
      panels[1] = g_by(ProductPath::kInteger, c.data, marker, c.freqmethod, c.scalemethod);
      kernel::set_panel_loci_for_tests(0);
    }
    const std::size_t n = static_cast<std::size_t>(c.data.nanimals);
    ASSERT_EQ(got.size(), n * n);
    ASSERT_EQ(tiled.size(), n * n);
    for (const std::vector<double>& p : panels) ASSERT_EQ(p.size(), n * n);
    double largest = 0.0;
    for (double v : want) largest = std::max(largest, std::abs(v));
    ASSERT_GT(largest, 0.0);
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = i + j * n;
        ASSERT_NEAR(got[at], want[at], 1e-12 * largest) << "G(" << i << ", " << j << ")";
        ASSERT_NEAR(tiled[at], want[at], 1e-12 * largest) << "tiled G(" << i << ", " << j << ")";
        for (const std::vector<double>& p : panels) {
          ASSERT_NEAR(p[at], want[at], 1e-12 * largest) << "G by panels (" << i << ", " << j << ")";
          ASSERT_EQ(p[at], p[j + i * n]) << "G by panels not symmetric at " << i << ", " << j;
        }
        ASSERT_EQ(got[at], got[j + i * n]) << "not symmetric at " << i << ", " << j;
        ASSERT_EQ(tiled[at], tiled[j + i * n]) << "tiled not symmetric at " << i << ", " << j;
      }
    }
  }
}

// G streamed strip by strip holds form_g's elements bit for bit, with strip edges inside the
// triangle and over one panel of loci or several.
TEST(StreamG, StripsHoldTheHeldProductBitForBit) {
  const struct {
    const char* name;
    Data data;
    std::size_t panel_loci;             // 0: one panel
    std::vector<std::uint64_t> strips;  // elements a strip (0: stream_g's own)
  } cases[] = {
      {"fewer animals than a tile", {70, 50, 0.05, 31}, 16, {0, 1}},
      // A tile a strip; a tile, then the rest; two tiles, then the rest.
      {"three tiles, one panel", {2100, 30, 0.05, 32}, 0, {1, 3000000, 0}},
      {"three tiles, panels of 16 loci, 50% missing alleles",
       {2100, 40, 0.5, 33},
       16,
       {1, 3000000, 0}},
  };
  ForcedPath forced(ProductPath::kInteger);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kernel::set_panel_loci_for_tests(c.panel_loci);
    const std::string marker = marker_text(c.data);
    const std::size_t n = static_cast<std::size_t>(c.data.nanimals);
    MarkerRun held(c.data, marker, 1, 1);
    form_g(held.g, std::move(held.x), held.captured.out);
    for (std::uint64_t w : c.strips) {
      SCOPED_TRACE(testing::Message() << "strips of " << w << " elements");
      MarkerRun r(c.data, marker, 1, 1);
      ASSERT_TRUE(grm::streams(r.x));
      std::size_t next = 0;
      grm::stream_g(
          r.x, r.captured.out,
          [&](std::size_t j0, std::size_t nj, double* strip, std::size_t ld) {
            ASSERT_EQ(j0, next);
            next = j0 + nj;
            for (std::size_t t = 0; t < nj; ++t) {
              const std::size_t j = j0 + t;
              for (std::size_t i = 0; i <= j; ++i) {
                const double want = held.g.gmatrix[i + j * n], got = strip[i + t * ld];
                ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0)
                    << "G(" << i << ", " << j << "): " << got << " against " << want;
              }
            }
          },
          w);
      EXPECT_EQ(next, n);
      // The genotypes stay the caller's.
      EXPECT_EQ(r.x.packed.loci(), static_cast<std::size_t>(c.data.nloci));
    }
  }
  kernel::set_panel_loci_for_tests(0);
}

TEST(IntegerProduct, BlocksOfAnyRectangle) {
  // The blocks a distributed run would ask for, below the diagonal and across it included.
  const Data d{150, 60, 0.05, 21};
  const std::string marker = marker_text(d);
  const std::vector<double> want = g_by(ProductPath::kDouble, d, marker, 1, 1);
  MarkerRun r(d, marker, 1, 1);
  const kernel::IntegerProduct product(r.view(), 2, r.captured.out);
  double largest = 0.0;
  for (double v : want) largest = std::max(largest, std::abs(v));
  struct Rect {
    std::size_t i0, ni, j0, nj;
  } rects[] = {{0, 150, 0, 150}, {100, 50, 0, 30}, {7, 1, 149, 1}, {40, 77, 20, 100}};
  const std::size_t n = 150;
  for (const Rect& b : rects) {
    SCOPED_TRACE(testing::Message() << b.i0 << "+" << b.ni << " x " << b.j0 << "+" << b.nj);
    std::vector<double> c(b.ni * b.nj);
    product.block(b.i0, b.ni, b.j0, b.nj, c.data(), b.ni, false);
    for (std::size_t j = 0; j < b.nj; ++j) {
      for (std::size_t i = 0; i < b.ni; ++i) {
        ASSERT_NEAR(c[i + j * b.ni], want[(b.i0 + i) + (b.j0 + j) * n], 1e-12 * largest)
            << i << ", " << j;
      }
    }
  }
}

// The block product on both paths: tiles, blocks off and across the diagonal, rows that stop at
// the diagonal, and the loci taken in two chunks whose second adds to the first.
TEST(BlockProduct, EveryTilingAndChunkingGivesGsElements) {
  const Data d{150, 60, 0.05, 22};
  const std::string marker = marker_text(d);
  const std::vector<double> want = g_by(ProductPath::kDouble, d, marker, 1, 1);
  MarkerRun r(d, marker, 1, 1);
  double largest = 0.0;
  for (double v : want) largest = std::max(largest, std::abs(v));
  const std::size_t n = 150, k = 60;
  struct Case {
    const char* what;
    std::size_t i0, ni, j0, nj;
    bool upper;
    std::size_t tile_rows, tile_cols, loci, split;  // split: loci of the first chunk, 0 for one
  } cases[] = {
      {"upper triangle in square tiles", 0, 150, 0, 150, true, 64, 64, 16, 0},
      {"upper triangle, rows whole per column tile", 0, 90, 0, 90, true, 0, 32, 60, 0},
      {"rectangle across the diagonal", 40, 77, 20, 100, false, 32, 48, 7, 0},
      {"block right of the diagonal", 0, 50, 100, 50, false, 0, 0, 256, 0},
      {"two chunks of loci", 10, 60, 30, 90, false, 32, 32, 16, 25},
      {"two chunks, upper triangle", 0, 150, 0, 150, true, 64, 64, 8, 41},
  };
  for (const ProductPath path : {ProductPath::kDouble, ProductPath::kInteger}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << (path == ProductPath::kInteger ? "integer: " : "double: ") << c.what);
      std::vector<double> out(c.ni * c.nj, std::numeric_limits<double>::quiet_NaN());
      const kernel::Block b{c.i0, c.ni, c.j0, c.nj, out.data(), c.ni, c.upper};
      kernel::Tiling t;
      t.tile_rows = c.tile_rows;
      t.tile_cols = c.tile_cols;
      t.block_loci = c.loci;
      kernel::BlockProduct product(path, 2, r.captured.out);
      const kernel::Classes all = r.view();
      if (c.split == 0) {
        product.form(all, {&b, 1}, t, false);
      } else {
        kernel::Classes first = all, second = all;
        first.k = c.split;
        second.k = k - c.split;
        second.xclass += n * c.split;
        second.xvalue += kClasses * c.split;
        second.xcentred += kClasses * c.split;
        product.form(first, {&b, 1}, t, false);
        product.form(second, {&b, 1}, t, true);
      }
      for (std::size_t j = 0; j < c.nj; ++j) {
        for (std::size_t i = 0; i < c.ni; ++i) {
          if (c.upper && c.i0 + i > c.j0 + j) continue;
          ASSERT_NEAR(out[i + j * c.ni], want[(c.i0 + i) + (c.j0 + j) * n], 1e-12 * largest)
              << "G(" << c.i0 + i << ", " << c.j0 + j << ")";
        }
      }
    }
  }
}

TEST(IntegerProduct, PathChoice) {
  const Data few{100, 100, 0.002, 31}, many{100, 50, 0.3, 32};
  const std::string few_text = marker_text(few), many_text = marker_text(many);
  struct Choice {
    const char* name;
    ProductPath forced;
    const Data* data;
    const std::string* marker;
    int scalemethod;
    ProductPath want;  // kAuto: integer when the CPU has 8-bit dot products, else double
  } cases[] = {
      {"forced double", ProductPath::kDouble, &few, &few_text, 1, ProductPath::kDouble},
      {"forced integer", ProductPath::kInteger, &many, &many_text, 1, ProductPath::kInteger},
      {"per-locus factors keep the double path", ProductPath::kInteger, &few, &few_text, 2,
       ProductPath::kDouble},
      {"2pq weighting keeps the double path", ProductPath::kAuto, &few, &few_text, 3,
       ProductPath::kDouble},
      {"few missing genotypes", ProductPath::kAuto, &few, &few_text, 1, ProductPath::kAuto},
      {"many missing genotypes", ProductPath::kAuto, &many, &many_text, 5, ProductPath::kDouble},
  };
  for (const Choice& c : cases) {
    SCOPED_TRACE(c.name);
    ForcedPath forced(c.forced);
    MarkerRun r(*c.data, *c.marker, 1, c.scalemethod);
    const ProductPath want = c.want != ProductPath::kAuto ? c.want
                             : kernel::cpu_has_int8_dot() ? ProductPath::kInteger
                                                          : ProductPath::kDouble;
    EXPECT_EQ(kernel::choose_product_path(r.view()), want);
  }
}

// The integer path's arrays are the run's too: short memory names the one refused. The tile is
// kept by the product object between blocks, so a fresh product asks for it.
TEST(IntegerProduct, NamesItsTileWhenMemoryIsShort) {
  const Data d{600, 40, 0.0, 33};
  MarkerRun r(d, marker_text(d), 1, 1);
  set_memory_limit_for_tests(1 << 20);
  std::thread fresh([&] {
    test::error_of(
        [&] { kernel::form_g_integer(r.view(), r.g.gmatrix.data(), 1024, 1, r.captured.out); },
        kExitMemory);
  });
  fresh.join();
  set_memory_limit_for_tests(0);
  const std::string text = r.captured.text();
  EXPECT_NE(text.find(" allocate integer tile Failed\n"), std::string::npos) << text;
}

// The pool threads' scratch is held before they start: short memory names it and stops the block
// before any thread runs.
TEST(IntegerProduct, NamesItsScratchWhenMemoryIsShort) {
  const Data d{300, 40, 0.05, 34};
  MarkerRun r(d, marker_text(d), 1, 1);
  const kernel::IntegerProduct product(r.view(), 2, r.captured.out);
  std::vector<double> c(300);
  // A one-row block: its tile of 1,200 bytes fits, the positions of 300 animals (2,400 bytes a
  // thread) do not.
  set_memory_limit_for_tests(2000);
  test::error_of([&] { product.block(0, 1, 0, 300, c.data(), 1, false); }, kExitMemory);
  set_memory_limit_for_tests(0);
  const std::string text = r.captured.text();
  EXPECT_NE(text.find(" allocate sparse-term positions Failed\n"), std::string::npos) << text;
}

// A pool thread that fails inside a block (here an injected std::bad_alloc) used to end the
// process: block() rethrows it once its threads have stopped, and the next block is whole.
TEST(IntegerProduct, WorkerFailureReachesTheCaller) {
  const Data d{300, 60, 0.05, 41};
  const std::string marker = marker_text(d);
  const std::vector<double> want = g_by(ProductPath::kDouble, d, marker, 1, 1);
  MarkerRun r(d, marker, 1, 1);
  const kernel::IntegerProduct product(r.view(), 2, r.captured.out);
  std::vector<double> c(300 * 300);
  WorkerPool::fail_next_worker_for_tests();
  EXPECT_THROW(product.block(0, 300, 0, 300, c.data(), 300, false), std::bad_alloc);
  product.block(0, 300, 0, 300, c.data(), 300, false);
  double largest = 0.0;
  for (double v : want) largest = std::max(largest, std::abs(v));
  for (std::size_t at = 0; at < c.size(); ++at) ASSERT_NEAR(c[at], want[at], 1e-12 * largest) << at;
}

}  // namespace
}  // namespace relmat

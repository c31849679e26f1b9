// The product G = Z Z' from genotype classes, and the count of its negative elements.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "base/error.hpp"
#include "base/memory.hpp"
#include "base/outfile.hpp"
#include "base/record.hpp"
#include "grm/grm.hpp"
#include "kernel/blas.hpp"
#include "kernel/product.hpp"
#include "sink/gfile.hpp"
#include "state/genomevar.hpp"
#include "support/single.hpp"
#include "support/test_support.hpp"

namespace relmat {
namespace {

using test::allocate_g;
using test::count_negatives;
using test::form_g;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class T>
Array<T> array_of(std::size_t n, T fill) {
  if (n == 0) return {};
  Array<T> a(static_cast<T*>(map_bytes(n * sizeof(T))), n);
  std::fill(a.begin(), a.end(), fill);
  return a;
}

// Element value of one genotype at a locus with low code 1, high code 2 (3 is a third code,
// 0 missing), written straight from the coding rules: high-code count minus 1, a missing
// allele counted as q, a third code making the genotype 0; then centred on f = q and scaled.
double element(int a1, int a2, double p, double q, double scale) {
  double c;
  if (a1 == 3 || a2 == 3) {
    c = 0.0;
  } else if (a1 == 0 && a2 == 0) {
    c = q * q - p * p;
  } else if (a1 == 0 || a2 == 0) {
    c = (a1 + a2 == 1) ? -p : q;
  } else {
    c = (a1 == 2) + (a2 == 2) - 1.0;
  }
  return (c - (q - 0.5) * 2) * scale;
}

// The six genotype classes of the compact form and one genotype of each.
constexpr int kClassAlleles[6][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 2}};
int class_of(int a1, int a2) {
  if (a1 > a2) std::swap(a1, a2);
  if (a1 == 3 || a2 == 3) return 4;  // codes like a heterozygote
  for (int c = 0; c < 6; ++c) {
    if (kClassAlleles[c][0] == a1 && kClassAlleles[c][1] == a2) return c;
  }
  return -1;
}

// A random genotype table, its coded form and the dense Z it stands for.
struct Genotypes {
  test::SingleRun g;
  kernel::CodedGenotypes x;
  test::CapturedConsole console;
  std::vector<double> z;          // nanimals x nloci, column-major
  std::vector<std::uint8_t> cls;  // the classes at one byte, as x holds them at two bits

  Genotypes(int nanimals, int nloci, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> allele(0, 3);
    std::uniform_real_distribution<double> freq(0.05, 0.95);
    const std::size_t n = static_cast<std::size_t>(nanimals), m = static_cast<std::size_t>(nloci);
    g.nanimals = nanimals;
    g.nloci = nloci;
    x.n = n;
    x.k = m;
    cls.assign(n * m, 0);
    x.xvalue = array_of<double>(6 * m, 0.0);
    x.mfreq = array_of<double>(5 * m + 5, 0.0);
    z.assign(n * m, 0.0);
    const double scale = 1.0 / std::sqrt(0.4 * std::max(nloci, 1));
    for (std::size_t j = 0; j < m; ++j) {
      const double p = freq(rng), q = 1.0 - p;
      for (int c = 0; c < 6; ++c) {
        x.xvalue[c + 6 * j] = element(kClassAlleles[c][0], kClassAlleles[c][1], p, q, scale);
      }
      for (std::size_t k = 0; k < n; ++k) {
        const int a1 = allele(rng), a2 = allele(rng);
        cls[k + n * j] = static_cast<std::uint8_t>(class_of(a1, a2));
        z[k + n * j] = element(a1, a2, p, q, scale);
      }
    }
    x.packed = kernel::PackedClasses::pack(
        cls.data(), n, m,
        array_of<std::uint8_t>(std::max<std::size_t>(TwoBitRows::stride_for(n) * m, 1), 0));
  }
  kernel::Classes view() const {
    return x.panel(cls.data(), static_cast<std::size_t>(g.nanimals), 0,
                   static_cast<std::size_t>(g.nloci));
  }

  double expected(std::size_t i, std::size_t k) const {
    const std::size_t n = static_cast<std::size_t>(g.nanimals);
    double s = 0.0;
    for (std::size_t j = 0; j < static_cast<std::size_t>(g.nloci); ++j)
      s += z[i + n * j] * z[k + n * j];
    return s;
  }
};

struct ProductCase {
  int nanimals, nloci, block;  // block 0: form_g's own choice
};

TEST(FormG, EqualsTheDirectProductForEveryBlocking) {
  const ProductCase cases[] = {
      {1, 5, 2},      // one animal: the sum of squares
      {9, 23, 1},     // one locus per update
      {9, 23, 7},     // a partial last block
      {9, 23, 23},    // one block exactly
      {9, 23, 100},   // block longer than the loci
      {70, 40, 16},   // mirrored across more than one tile
      {130, 300, 0},  // the module's own block
      {4, 0, 8},      // no loci: G is all zeros
      {4, 0, 0},      // no loci through the phase: the classes are released all the same
  };
  for (const ProductCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.nanimals << " animals, " << c.nloci << " loci, block " << c.block);
    Genotypes t(c.nanimals, c.nloci, 17u + static_cast<unsigned>(c.nanimals * 31 + c.block));
    const std::size_t n = static_cast<std::size_t>(c.nanimals);
    // Garbage in G must not survive: the first update overwrites, the mirror covers the lower.
    t.g.gmatrix = array_of<double>(n * n, kNaN);
    if (c.block == 0) {
      form_g(t.g, std::move(t.x), t.console.out);
    } else {
      kernel::form_g_blocked(t.view(), t.g.gmatrix.data(), t.console.out, c.block);
    }
    for (std::size_t k = 0; k < n; ++k) {
      for (std::size_t i = 0; i < n; ++i) {
        const double want = t.expected(i, k);
        ASSERT_NEAR(t.g.gmatrix[i + k * n], want, 1e-13 * (1.0 + std::abs(want)))
            << "G(" << i << ", " << k << ")";
        ASSERT_EQ(t.g.gmatrix[i + k * n], t.g.gmatrix[k + i * n])
            << "not symmetric at " << i << ", " << k;
      }
    }
    // The phase takes the coded genotypes over; the kernel itself leaves them alone.
    if (c.block == 0) {
      EXPECT_TRUE(t.x.packed.empty());
      EXPECT_TRUE(t.x.xvalue.empty());
      EXPECT_TRUE(t.x.mfreq.empty());
    } else {
      EXPECT_EQ(t.x.packed.loci(), static_cast<std::size_t>(c.nloci));
      EXPECT_FALSE(t.x.mfreq.empty());
    }
  }
}

// The panels a caller unpacks: any range of animals (word and byte edges inside it) and of loci,
// and a distributed run's chosen animals, against the class of each genotype.
TEST(PackedClasses, UnpacksAnyPanelOfAnimalsAndLoci) {
  Genotypes t(37, 3, 11);
  const kernel::PackedClasses& p = t.x.packed;
  const std::size_t n = 37;
  for (std::size_t l = 0; l < 3; ++l) {
    for (std::size_t a = 0; a < n; ++a) ASSERT_EQ(p.at(a, l), t.cls[a + l * n]) << a << ", " << l;
  }
  const struct {
    std::size_t a0, a1, l0, l1;
  } panels[] = {{0, 37, 0, 3}, {3, 29, 1, 3}, {5, 6, 2, 3}, {32, 37, 0, 1}, {8, 8, 0, 3}};
  for (const auto& c : panels) {
    SCOPED_TRACE(testing::Message() << "animals [" << c.a0 << ", " << c.a1 << "), loci [" << c.l0
                                    << ", " << c.l1 << ")");
    const std::size_t ld = c.a1 - c.a0 + 2;
    std::vector<std::uint8_t> got(ld * (c.l1 - c.l0) + 1, 0xEE);
    p.unpack(c.a0, c.a1, c.l0, c.l1, got.data(), ld);
    for (std::size_t l = c.l0; l < c.l1; ++l) {
      for (std::size_t a = c.a0; a < c.a1; ++a) {
        ASSERT_EQ(got[(a - c.a0) + (l - c.l0) * ld], t.cls[a + l * n]) << a << ", " << l;
      }
      EXPECT_EQ(got[(c.a1 - c.a0) + (l - c.l0) * ld], 0xEE);  // nothing past the panel's animals
    }
  }
  const std::vector<std::int32_t> who = {30, 2, 17, 4};
  std::vector<std::int32_t> where(n, -1);
  for (std::size_t i = 0; i < who.size(); ++i)
    where[static_cast<std::size_t>(who[i])] = static_cast<std::int32_t>(i);
  std::vector<std::uint8_t> chosen(who.size());
  p.unpack(1, who.data(), who.size(), where.data(), chosen.data());
  for (std::size_t i = 0; i < who.size(); ++i)
    EXPECT_EQ(chosen[i], t.cls[static_cast<std::size_t>(who[i]) + n]) << i;
  EXPECT_EQ(p.missing(0, n),
            static_cast<std::uint64_t>(std::count_if(
                t.cls.begin(), t.cls.end(), [](std::uint8_t c) { return c >= kBothMissing; })));
}

TEST(CountNegatives, CountsStrictlyNegativeElementsOfTheSquare) {
  const double z = 0.0;
  struct Case {
    const char* what;
    double g[9];  // 3 x 3, symmetric
    std::int32_t want;
  } cases[] = {
      {"one negative pair", {1, -0.1, 0.2, -0.1, 1, 0.3, 0.2, 0.3, 1}, 2},
      {"zeros of both signs", {1, z, -z, z, 1, -z, -z, -z, 1}, 0},
      {"NaN is not below zero", {1, kNaN, 0.1, kNaN, 1, 0.1, 0.1, 0.1, kNaN}, 0},
      {"a negative diagonal counts once", {-1, 0.5, 0.5, 0.5, 1, 0.5, 0.5, 0.5, -2}, 2},
      {"everything negative", {-1, -1, -1, -1, -1, -1, -1, -1, -1}, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::SingleRun g;
    g.nanimals = 3;
    g.nneg = -7;
    g.gmatrix = array_of<double>(9, 0.0);
    std::copy(c.g, c.g + 9, g.gmatrix.begin());
    count_negatives(g);
    EXPECT_EQ(g.nneg, c.want);
  }
}

TEST(AllocateG, NamesTheMatrixWhenMemoryIsShort) {
  test::CapturedConsole console;
  test::SingleRun g;
  g.nanimals = 3;
  allocate_g(g, console.out);
  EXPECT_EQ(g.gmatrix.size(), 9u);

  g.nanimals = 2000;
  set_memory_limit_for_tests(1 << 20);
  test::error_of([&] { allocate_g(g, console.out); }, kExitMemory);
  set_memory_limit_for_tests(0);
  EXPECT_EQ(console.text(), " allocate gmatrix Failed\n");
}

// The block of expanded loci is one of the run's large arrays: short memory names it.
TEST(FormG, NamesTheBlockWhenMemoryIsShort) {
  Genotypes t(600, 2048, 5);
  t.g.gmatrix = array_of<double>(600 * 600, 0.0);
  set_memory_limit_for_tests(1 << 20);
  test::error_of([&] { kernel::form_g_blocked(t.view(), t.g.gmatrix.data(), t.console.out, 1024); },
                 kExitMemory);
  set_memory_limit_for_tests(0);
  EXPECT_EQ(t.console.text(), " allocate product block Failed\n");
}

// OpenBLAS's workers map their buffers on their own time: the guard finds the ones mapped among
// the process's mappings, side by side ones merged into one region included, and nothing else:
// not the run's own arrays, not named or shared mappings.
TEST(BlasBuffers, MappedBuffersAreAnonymousRegionsOfTheirSize) {
  using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  const struct {
    const char* maps;
    Ranges own;
    int found;
  } cases[] = {
      {"", {}, 0},
      {"7f4865400000-7f486d400000 rw-p 00000000 00:00 0 \n", {}, 1},  // 128 MiB
      {"7f4865400000-7f486d402000 rw-p 00000000 00:00 0\n", {}, 1},   // 128 MiB + 8 KiB
      {"7f4865400000-7f486d500000 rw-p 00000000 00:00 0\n"            // 129 MiB
       "7f4865400000-7f486d400000 rw-p 00000000 00:00 0\n",
       {},
       2},
      {"7f4865400000-7f4869400000 rw-p 00000000 00:00 0\n", {}, 0},  // 64 MiB: a malloc arena
      // Two and three buffers side by side, merged by the kernel.
      {"7f4865400000-7f4875400000 rw-p 00000000 00:00 0\n", {}, 2},
      {"7f4865400000-7f487d400000 rw-p 00000000 00:00 0\n", {}, 3},
      // 256 MiB of the run's own array, alone and merged with a buffer.
      {"7f4865400000-7f4875400000 rw-p 00000000 00:00 0\n", {{0x7f4865400000, 0x7f4875400000}}, 0},
      {"7f4865400000-7f487d400000 rw-p 00000000 00:00 0\n", {{0x7f4865400000, 0x7f4875400000}}, 1},
      {"7f4865400000-7f486d400000 r--p 00000000 00:00 0\n", {}, 0},  // not writable
      {"7f4865400000-7f486d400000 rw-s 00000000 00:05 1234 /dev/zero (deleted)\n", {}, 0},
      {"7f4865400000-7f486d400000 rw-p 00000000 08:01 1234 /data/big.bin\n", {}, 0},
      {"7f4865400000-7f486d400000 rw-p 00000000 00:00 0 [heap]\n", {}, 0},
      {"7f4865400000-7f486d400000 rw-p 00000000 00:00 0", {}, 1},  // no final newline
      {"garbage\n7f4865400000-7f486d400000 rw-p 00000000 00:00 0\n", {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maps);
    EXPECT_EQ(blas::buffer_maps(c.maps, c.own), c.found);
  }
}

// The guard takes the space mapped from the same reading of the mappings as the buffers, so a
// buffer mapped while it checks counts once: the sum of every region, whatever its kind.
TEST(BlasBuffers, MappedTotalIsEveryRegionOfOneReading) {
  const struct {
    const char* maps;
    std::uint64_t bytes;
  } cases[] = {
      {"", 0},
      {"7f4865400000-7f486d400000 rw-p 00000000 00:00 0\n", std::uint64_t{128} << 20},
      {"00400000-00401000 r-xp 00000000 08:01 1234 /usr/bin/relmat\n"
       "7f4865400000-7f4865500000 rw-s 00000000 00:05 1 /dev/zero (deleted)\n",
       std::uint64_t{4096} + (std::uint64_t{1} << 20)},
      {"garbage\n00400000-00401000 r--p 00000000 00:00 0", 4096},  // no final newline
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maps);
    EXPECT_EQ(blas::mapped_total(c.maps), c.bytes);
  }
}

}  // namespace
}  // namespace relmat

// G from a marker file, for every centring and scaling method, against the written-out formula
// computed here from the raw genotype table: missing alleles count q copies, a code that is
// neither allele makes the genotype a heterozygote, monomorphic loci drop out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "genotype/markers.hpp"
#include "genotype/text_source.hpp"
#include "grm/grm.hpp"
#include "kernel/product.hpp"
#include "run/params.hpp"
#include "sink/gfile.hpp"
#include "support/single.hpp"
#include "support/test_support.hpp"

namespace relmat {
namespace {

using test::allocate_g;
using test::form_g;

constexpr int kAnimals = 6, kLoci = 5;
// codes[k][l] = the two codes of animal k (ID k + 1) at locus l.
const int kCodes[kAnimals][kLoci][2] = {
    {{1, 1}, {2, 4}, {1, 1}, {-1, 1}, {2, 2}},  {{1, 2}, {3, 4}, {1, 1}, {1, 1}, {1, 1}},
    {{2, 2}, {4, 4}, {1, 1}, {-1, -1}, {1, 2}}, {{0, 1}, {2, 2}, {1, 1}, {1, 0}, {2, 1}},
    {{2, 0}, {2, 3}, {1, 1}, {-1, 1}, {1, 1}},  {{0, 0}, {4, 0}, {1, 1}, {1, 1}, {2, 2}},
};
const std::vector<int> kBaseIds = {1, 3, 5, 99};

std::string marker_file() {
  std::ostringstream s;
  for (int k = 0; k < kAnimals; ++k) {
    s << k + 1;
    for (int l = 0; l < kLoci; ++l) s << ' ' << kCodes[k][l][0] << ' ' << kCodes[k][l][1];
    s << '\n';
  }
  return s.str();
}

// G(i, k) by the formula of each scaling method over the used loci.
std::vector<double> expected_g(int freqmethod, int scalemethod) {
  struct Locus {
    double p, q;
    std::vector<double> z;  // centred value of each animal
  };
  std::vector<Locus> used;
  for (int l = 0; l < kLoci; ++l) {
    int lo = 1000, hi = -1000;
    for (const auto& a : kCodes) {
      for (int c : a[l]) {
        if (c != 0) lo = std::min(lo, c), hi = std::max(hi, c);
      }
    }
    auto freq = [&](auto take) {
      double nm = 0, nM = 0;
      for (int k = 0; k < kAnimals; ++k) {
        if (!take(k)) continue;
        for (int c : kCodes[k][l]) nm += (c == lo), nM += (c == hi);
      }
      return std::pair{nm / (nm + nM), nM / (nm + nM)};
    };
    auto [p, q] = freq([](int) { return true; });
    if (lo == hi) p = 1, q = 0;
    if (kDefaultMinmaf > p || kDefaultMinmaf > q) continue;
    if (freqmethod == 10) {
      std::tie(p, q) = freq([](int k) {
        return std::find(kBaseIds.begin(), kBaseIds.end(), k + 1) != kBaseIds.end();
      });
    }
    const double f = freqmethod == 0 ? 0.0 : freqmethod == 5 ? 0.5 : q;
    Locus u{p, q, {}};
    for (const auto& a : kCodes) {
      const int c1 = a[l][0], c2 = a[l][1];
      const bool other = (c1 != 0 && c1 != lo && c1 != hi) || (c2 != 0 && c2 != lo && c2 != hi);
      // Copies of the high code, a missing allele counting its expectation q.
      const double copies = (c1 == hi) + (c2 == hi) + q * ((c1 == 0) + (c2 == 0));
      u.z.push_back((other ? 1.0 : copies) - 2 * f);
    }
    used.push_back(u);
  }
  double sum2pq = 0;
  for (const Locus& u : used) sum2pq += 2 * u.p * u.q;
  const double nl = static_cast<double>(used.size());
  const double s5 = static_cast<double>(1.0f / std::sqrt(static_cast<float>(used.size()) * 0.5f));
  std::vector<double> g(kAnimals * kAnimals, 0.0);
  for (int i = 0; i < kAnimals; ++i) {
    for (int k = 0; k < kAnimals; ++k) {
      double s = 0;
      for (const Locus& u : used) {
        const double zz = u.z[i] * u.z[k], tpq = 2 * u.p * u.q;
        s += scalemethod == 1   ? zz / sum2pq
             : scalemethod == 2 ? zz / tpq / nl
             : scalemethod == 5 ? zz * s5 * s5
                                : tpq * tpq * zz;
      }
      g[i + k * kAnimals] = s;
    }
  }
  return g;
}

TEST(GFromMarkers, EveryCentringAndScaling) {
  for (int freqmethod : {1, 0, 5, 10}) {
    for (int scalemethod : {1, 2, 5, 3}) {
      SCOPED_TRACE(::testing::Message()
                   << "freqmethod " << freqmethod << ", scalemethod " << scalemethod);
      test::CapturedConsole captured;
      RecordWriter& console = captured.out;
      std::ostringstream warn;
      test::SingleRun g;
      set_defaults(g);
      g.freqmethod = freqmethod;
      g.scalemethod = scalemethod;
      genotype::TextSource src(FreeReader::from_string("a\nb\nc\nd\ne\n", "map.dat"),
                               FreeReader::from_string(marker_file(), "marker.dat"));
      if (freqmethod == 10) {
        g.idbase = test::array_of<std::int32_t>({kBaseIds.begin(), kBaseIds.end()});
        g.nbase = static_cast<std::int32_t>(kBaseIds.size());
      }
      test::survey(g, src, console, warn);
      kernel::CodedGenotypes coded = test::marker_phase(g, src, console, warn).coded;
      EXPECT_EQ(g.nloci, 4);  // the monomorphic locus drops out
      allocate_g(g, console);
      form_g(g, std::move(coded), console);
      const std::vector<double> want = expected_g(freqmethod, scalemethod);
      for (int e = 0; e < kAnimals * kAnimals; ++e) {
        EXPECT_NEAR(g.gmatrix[e], want[e], 1e-12 * (1 + std::fabs(want[e]))) << "element " << e;
      }
    }
  }
}

}  // namespace
}  // namespace relmat

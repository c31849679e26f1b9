// Map and marker files, allele coding and frequencies, and the genotype classes of used loci.
#include "genotype/markers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "genotype/text_source.hpp"
#include "run/params.hpp"
#include "support/single.hpp"
#include "support/test_support.hpp"

namespace relmat {
namespace {

// A run state over in-memory map and marker files, with a console captured in a temp file.
struct Fixture {
  test::CapturedConsole captured;
  RecordWriter& console = captured.out;
  std::ostringstream warn;
  test::SingleRun g;
  std::optional<genotype::TextSource> src;
  kernel::CodedGenotypes x;
  Array<std::int32_t> idnumcode;

  Fixture(const std::string& map, const std::string& marker) {
    set_defaults(g);
    src.emplace(FreeReader::from_string(map, "map.dat"),
                FreeReader::from_string(marker, "marker.dat"));
  }
  void survey() { test::survey(g, *src, console, warn); }
  void code() {
    Coding c = test::marker_phase(g, *src, console, warn);
    x = std::move(c.coded);
    idnumcode = std::move(c.idnumcode);
  }
  void all() {
    survey();
    code();
  }
  // freqmethod 10 with this base list, named idbase.txt.
  void base_list(const std::vector<std::int32_t>& ids) {
    g.freqmethod = 10;
    g.nbase = static_cast<std::int32_t>(ids.size());
    g.idbasefile = "idbase.txt";
    g.idbase = test::array_of(ids);
  }
  // Runs every step and returns the message of the Error it must end with.
  std::string error_of_all() {
    return test::error_of([this] { all(); }, kExitInput);
  }
  double p(int l) const { return x.mfreq[5 * l + 2]; }
  double q(int l) const { return x.mfreq[5 * l + 3]; }
  double used(int l) const { return x.mfreq[5 * l + 4]; }
};

std::string map_of(int loci) {
  std::string m;
  for (int l = 0; l < loci; ++l) m += "snp" + std::to_string(l) + " 1 " + std::to_string(l) + "\n";
  return m;
}

TEST(MarkerSurvey, CountsLociAndAnimals) {
  struct Case {
    const char* name;
    std::string map, marker;
    int nloci0, nanimals;
    std::vector<int> ids;
    bool warns;  // a record that does not fit the map, or the file ends in one
  } cases[] = {
      {"blank map line between loci", "a\n\n  \nb\n", "1 1 1 2 2\n", 2, 1, {1}, false},
      {"blank lines at the end of the map", "a\nb\n\n\n", "1 1 1 2 2\n", 2, 1, {1}, false},
      {"surplus codes ignored", map_of(1), "7 1 2 9 9 9\n8 2 2\n", 1, 2, {7, 8}, true},
      {"short record continues into the next",
       map_of(2),
       "7 1 2\n8 2 2 1 1\n9 1 1 1 1\n",
       2,
       2,
       {7, 9},
       true},
      {"truncated last animal", map_of(2), "7 1 2 1 1\n8 2 2\n", 2, 1, {7}, true},
      {"letter among the codes", map_of(2), "7 1 2 1 1\n8 2 x 1 1\n9 1 1 1 1\n", 2, 1, {7}, true},
      {"empty marker file", map_of(2), "", 2, 0, {}, false},
      {"empty map: records are IDs alone", "", "7 1 2\n8\n", 0, 2, {7, 8}, true},
      {"CR LF reads like LF", "a\r\nb\r\n", "7 1 2 1 1\r\n8 2 2 1 2\r\n", 2, 2, {7, 8}, false},
      {"commas and tabs", map_of(2), "7,1,2,1,1\n8\t2\t2 , 1 ,2\n", 2, 2, {7, 8}, false},
      {"repeat counts", map_of(2), "7 4*1\n8 2*2 2*1\n", 2, 2, {7, 8}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.map, c.marker);
    f.survey();
    EXPECT_EQ(f.g.nloci0, c.nloci0);
    ASSERT_EQ(f.g.nanimals, c.nanimals);
    for (int k = 0; k < c.nanimals; ++k) EXPECT_EQ(f.g.idtemp[k], c.ids[k]);
    EXPECT_EQ(!f.warn.str().empty(), c.warns) << f.warn.str();
    if (c.warns) {
      EXPECT_NE(f.warn.str().find("marker.dat"), std::string::npos);
    }
    // The genotype pass reads the same animals.
    f.code();
    for (int k = 0; k < c.nanimals; ++k) EXPECT_EQ(f.g.idnum[k], c.ids[k]);
  }
}

TEST(MarkerSurvey, LetterWarningNamesRecordAndCount) {
  Fixture f(map_of(1), "7 1 2\n8 2 x\n");
  f.survey();
  EXPECT_EQ(f.warn.str(),
            "relmat: warning: marker.dat: line 2: value 'x' of animal 2 is not a number; counting "
            "stops there: 1 animals are used and the rest of the file is ignored\n");
}

// The counting pass quotes the bad value wherever the buffer edge falls: end() before the
// warning may refill the buffer.
TEST(MarkerSurvey, WarningQuotesTheValueAtEveryBufferOffset) {
  test::TempDir dir;
  const std::string path = (dir.path() / "marker.dat").string();
  for (std::size_t pad = 0; pad < 40; ++pad) {
    SCOPED_TRACE(pad);
    dir.write("marker.dat", "7 1 2\n" + std::string(pad, ' ') + "8 2 1.5.7bad\n9 1 1\n");
    Fixture f(map_of(1), "");
    f.src.emplace(FreeReader::from_string(map_of(1), "map.dat"), FreeReader(path, 16));
    f.survey();
    EXPECT_NE(f.warn.str().find("line 2: value '1.5.7bad' of animal 2 is not a number"),
              std::string::npos)
        << f.warn.str();
  }
}

TEST(MarkerErrors, BadValuesOfCountedAnimalsAreFatal) {
  struct Case {
    const char* name;
    std::string marker;
    const char* message;
  } cases[] = {
      {"ID beyond 4 bytes", "7 1 2\n3000000000 1 1\n",
       "marker.dat: line 2 (animal 2): ID '3000000000' is not a 4-byte integer"},
      {"ID with a decimal point", "7.5 1 2\n",
       "marker.dat: line 1 (animal 1): ID '7.5' is not a 4-byte integer"},
      {"code out of the byte range", "7 1 200\n",
       "marker.dat: line 1 (animal 1): code '200' is not an integer from -128 to 127"},
      {"code with a decimal point", "7 1 2.0\n",
       "marker.dat: line 1 (animal 1): code '2.0' is not an integer from -128 to 127"},
      {"null code", "7 1,,\n",
       "marker.dat: line 1 (animal 1): a null value where the code should be"},
      {"slash before the codes end", "7 1 /\n",
       "marker.dat: line 1 (animal 1): a slash ends the record before its code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(map_of(1), c.marker);
    EXPECT_EQ(f.error_of_all(), c.message);
  }
}

TEST(AlleleFrequencies, LowHighCodesAndFilter) {
  struct Case {
    const char* name;
    std::string marker;  // one locus
    double minmaf;
    double low, high, p, q, used;
  } cases[] = {
      {"codes 1 and 2, missing 0", "1 1 1\n2 1 2\n3 0 2\n", 0.0, 1, 2, 3.0 / 5, 2.0 / 5, 1},
      {"2 and 4 with 3s counting for neither", "1 2 3\n2 4 4\n3 3 2\n", 0.0, 2, 4, 0.5, 0.5, 1},
      {"negative codes are alleles", "1 -1 1\n2 -1 -1\n", 0.0, -1, 1, 0.75, 0.25, 1},
      {"byte extremes as codes", "1 -128 127\n2 127 0\n", 0.0, -128, 127, 1.0 / 3, 2.0 / 3, 1},
      {"one allele at the top of the range", "1 127 0\n2 127 127\n", 0.0, 127, 127, 1, 0, 1},
      {"monomorphic, minmaf 0: used", "1 1 1\n2 1 1\n", 0.0, 1, 1, 1, 0, 1},
      {"monomorphic, default minmaf: excluded", "1 1 1\n2 1 1\n", kDefaultMinmaf, 1, 1, 1, 0, 0},
      {"all missing", "1 0 0\n2 0 0\n", kDefaultMinmaf, 0, 0, 1, 0, 0},
      {"minmaf equal to the minor frequency: used", "1 1 1\n2 1 2\n", 0.25, 1, 2, 0.75, 0.25, 1},
      {"minmaf just above: excluded", "1 1 1\n2 1 2\n", 0.26, 1, 2, 0.75, 0.25, 0},
      {"minor frequency 0.3, minmaf 0.3 read from par.dat", "1 1 1\n2 1 2\n3 1 1\n4 1 1\n5 2 2\n",
       0.3, 1, 2, 0.7, 0.3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(map_of(1), c.marker);
    f.g.minmaf = c.minmaf;
    f.g.scalemethod = 3;  // a one-allele locus has 2pq = 0, which divides under methods 1 and 2
    f.all();
    EXPECT_EQ(f.x.mfreq[0], c.low);
    EXPECT_EQ(f.x.mfreq[1], c.high);
    EXPECT_DOUBLE_EQ(f.p(0), c.p);
    EXPECT_DOUBLE_EQ(f.q(0), c.q);
    EXPECT_EQ(f.used(0), c.used);
    EXPECT_EQ(f.g.nloci, static_cast<int>(c.used));
  }
}

TEST(AlleleFrequencies, SinglePrecisionDefaultExcludesExactlyOneInAThousand) {
  // 500 animals: one copy of allele 2 in 1000 codes.
  std::string marker = "1 1 2\n";
  for (int k = 2; k <= 500; ++k) marker += std::to_string(k) + " 1 1\n";
  Fixture def(map_of(1), marker);
  def.all();
  EXPECT_EQ(def.used(0), 0.0);  // 0.001 < 0.0010000000474974513
  Fixture read(map_of(1), marker);
  read.g.minmaf = 0.001;
  read.all();
  EXPECT_EQ(read.used(0), 1.0);
}

TEST(AlleleFrequencies, BasePopulation) {
  // Locus 1: base animals 20 and 30 carry 1 1 and 1 2; locus 2: base animals carry only 0s.
  Fixture f(map_of(2), "10 2 2 1 2\n20 1 1 0 0\n30 1 2 0 0\n40 2 2 2 1\n");
  f.base_list({30, 99, 20, 30});  // not genotyped and repeated IDs mark nobody new
  f.all();
  EXPECT_EQ(f.idnumcode[0], 1);
  EXPECT_EQ(f.idnumcode[1], 0);
  EXPECT_EQ(f.idnumcode[2], 0);
  EXPECT_EQ(f.idnumcode[3], 1);
  EXPECT_DOUBLE_EQ(f.p(0), 0.75);  // three 1s and one 2 among the base animals
  EXPECT_DOUBLE_EQ(f.q(0), 0.25);
  EXPECT_EQ(f.used(0), 1.0);  // the filter rests on all animals
  // No base animal carries a code at locus 2: it keeps the frequencies of all animals.
  EXPECT_DOUBLE_EQ(f.p(1), 0.5);
  EXPECT_NE(f.warn.str().find("idbase.txt: at 1 loci"), std::string::npos) << f.warn.str();
}

TEST(AlleleFrequencies, BaseListWithoutGenotypedAnimalIsFatal) {
  Fixture f(map_of(1), "10 1 2\n20 1 1\n");
  f.base_list({99});
  EXPECT_NE(f.error_of_all().find("idbase.txt"), std::string::npos);
}

// Element of the centred matrix before scaling, from the class and its value table.
double centred(const Fixture& f, int k, int j, double factor) {
  const int c = f.x.packed.at(static_cast<std::size_t>(k), static_cast<std::size_t>(j));
  return f.x.xvalue[6 * j + c] / factor;
}

TEST(CentredMarkers, CodeValuesByCentring) {
  // One locus coded 1 and 2 with p = 0.7, q = 0.3 (14 ones, 6 twos), then the genotypes of
  // interest, whose own codes are balanced so the frequencies stay.
  const std::string marker =
      "1 1 1\n2 1 1\n3 1 1\n4 1 1\n5 1 1\n6 1 2\n7 1 2\n8 2 2\n9 0 0\n10 1 0\n11 0 1\n12 2 0\n"
      "13 0 2\n";
  // Counts: 1s: 10 + 2 + 1 + 1 = 14; 2s: 2 + 2 + 1 + 1 = 6.
  struct Case {
    int freqmethod;
    double want[13];
  } cases[] = {
      {1, {-0.6, -0.6, -0.6, -0.6, -0.6, 0.4, 0.4, 1.4, 0.0, -0.3, -0.3, 0.7, 0.7}},
      {0, {0, 0, 0, 0, 0, 1, 1, 2, 0.6, 0.3, 0.3, 1.3, 1.3}},
      {5, {-1, -1, -1, -1, -1, 0, 0, 1, -0.4, -0.7, -0.7, 0.3, 0.3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.freqmethod);
    Fixture f(map_of(1), marker);
    f.g.freqmethod = c.freqmethod;
    f.g.scalemethod = 7;  // the factor is 2pq itself
    f.all();
    ASSERT_DOUBLE_EQ(f.q(0), 0.3);
    const double factor = 2 * 0.7 * 0.3;
    for (int k = 0; k < 13; ++k) EXPECT_NEAR(centred(f, k, 0, factor), c.want[k], 1e-12) << k;
  }
}

TEST(CentredMarkers, ThirdCodeAndOneAlleleLoci) {
  // Locus 1: codes 2, 3, 4, where "2 3" counts as a heterozygote. Locus 2: code 5 only, used
  // with minmaf 0: two copies count +1, one copy next to a missing allele q, none q*q - p*p.
  Fixture f(map_of(2), "1 2 3 5 5\n2 4 4 5 0\n3 2 2 0 0\n");
  f.g.minmaf = 0.0;
  f.g.freqmethod = 0;  // no centring: elements are (expected) counts of the high code
  f.g.scalemethod = 5;
  f.all();
  ASSERT_EQ(f.g.nloci, 2);
  const double s = static_cast<double>(1.0f / std::sqrt(2 * 0.5f));
  const double want[2][3] = {{1, 2, 0}, {2, 1, 0}};  // q = 0 at the one-allele locus
  for (int j = 0; j < 2; ++j) {
    for (int k = 0; k < 3; ++k) EXPECT_EQ(centred(f, k, j, s), want[j][k]) << j << " " << k;
  }
}

TEST(CentredMarkers, LocusWithMoreCodesThanTheStoreTableHolds) {
  // Locus 1 carries codes 1 .. 20 (beyond the store's per-locus table): low 1, high 20, and
  // the codes in between count for neither allele and code like a heterozygote. Locus 2 is a
  // plain 1/2 locus next to it.
  std::string marker;
  for (int k = 1; k <= 20; ++k) {
    marker += std::to_string(k) + " " + std::to_string(k) + " " + std::to_string(k == 20 ? 20 : 1) +
              (k % 2 ? " 1 2\n" : " 2 2\n");
  }
  Fixture f(map_of(2), marker);
  f.g.freqmethod = 0;
  f.g.scalemethod = 7;
  f.all();
  ASSERT_EQ(f.g.nloci, 2);
  EXPECT_EQ(f.x.mfreq[0], 1.0);
  EXPECT_EQ(f.x.mfreq[1], 20.0);
  EXPECT_DOUBLE_EQ(f.p(0), 20.0 / 22.0);  // 1 1 (animal 1) and 19 more 1s; 20 20 (animal 20)
  const double factor = 2 * f.p(0) * f.q(0);
  const double want[] = {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2};
  for (int k = 0; k < 20; ++k) EXPECT_NEAR(centred(f, k, 0, factor), want[k], 1e-12) << k;
  EXPECT_DOUBLE_EQ(f.p(1), 10.0 / 40.0);
}

TEST(CentredMarkers, ScaleFactors) {
  // Three loci with 2pq = 0.5, 0.42 and 0.18: p = 0.5, 0.7, 0.9 over 10 codes each.
  const std::string marker =
      "1 1 1 1 1 1 1\n2 1 1 1 1 1 1\n3 1 2 1 2 1 1\n4 2 2 1 2 1 1\n5 2 2 1 2 1 2\n";
  // Locus 1: 1s = 5, 2s = 5; locus 2: 1s = 7, 2s = 3; locus 3: 1s = 9, 2s = 1.
  struct Case {
    int scalemethod;
    double factor[3];
  } cases[] = {
      {1, {1 / std::sqrt(1.1), 1 / std::sqrt(1.1), 1 / std::sqrt(1.1)}},
      {2, {1 / std::sqrt(0.5 * 3), 1 / std::sqrt(0.42 * 3), 1 / std::sqrt(0.18 * 3)}},
      {5,
       {double(1.0f / std::sqrt(1.5f)), double(1.0f / std::sqrt(1.5f)),
        double(1.0f / std::sqrt(1.5f))}},
      {3, {0.5, 0.42, 0.18}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scalemethod);
    Fixture f(map_of(3), marker);
    f.g.scalemethod = c.scalemethod;
    f.g.freqmethod = 0;  // elements are allele counts: "2 2" gives 2 before scaling
    f.all();
    EXPECT_NEAR(f.x.sum2pq, 1.1, 1e-15);
    for (int j = 0; j < 3; ++j) {
      // Animal 4 carries 2 2, 1 2, 1 1 -> counts 2, 1, 0.
      const double counts[] = {2, 1, 0};
      const int cls = f.x.packed.at(3, static_cast<std::size_t>(j));
      EXPECT_NEAR(f.x.xvalue[6 * j + cls], counts[j] * c.factor[j], 1e-14) << j;
    }
  }
}

TEST(CentredMarkers, ZeroTwoPqCannotScale) {
  // Locus 2 (map record 2) is monomorphic in every animal, or only in base animal 1.
  struct Case {
    int scalemethod;
    bool base;
    const char* marker;
    std::vector<const char*> needles;
  } cases[] = {
      {1, false, "1 1 1 1 1\n2 1 1 1 1\n", {"sum of 2pq over the used loci is 0", "\"$MINMAF\""}},
      {2,
       false,
       "1 1 2 1 1\n2 1 1 1 1\n",
       {"used locus 2 (record 2 of map.dat) is monomorphic (2pq", "positive \"$MINMAF\""}},
      {1,
       true,
       "1 1 1 1 1\n2 2 2 2 2\n",
       {"every used locus is monomorphic in the base population", "cannot exclude it",
        "idbase.txt"}},
      {2,
       true,
       "1 1 2 1 1\n2 1 1 2 2\n",
       {"used locus 2 (record 2 of map.dat) is monomorphic in the base population",
        "cannot exclude it", "\"$SCALEMETHOD\"", "idbase.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.scalemethod << (c.base ? " base" : ""));
    Fixture f(map_of(2), c.marker);
    f.g.minmaf = c.base ? kDefaultMinmaf : 0.0;
    f.g.scalemethod = c.scalemethod;
    if (c.base) f.base_list({1});
    const std::string message = f.error_of_all();
    for (const char* needle : c.needles) {
      EXPECT_NE(message.find(needle), std::string::npos) << needle << "\n" << message;
    }
    if (c.base) {
      EXPECT_EQ(message.find("set a positive"), std::string::npos) << message;
    }
  }
}

TEST(CentredMarkers, NoAnimalsNoLoci) {
  Fixture none(map_of(3), "");
  none.all();
  EXPECT_EQ(none.g.nanimals, 0);
  EXPECT_EQ(none.g.nloci, 0);  // every locus has no code and is excluded
  EXPECT_EQ(none.x.sum2pq, 0.0);
  Fixture filtered(map_of(1), "1 1 1\n2 1 1\n");
  filtered.all();
  EXPECT_EQ(filtered.g.nloci, 0);
  EXPECT_EQ(filtered.x.sum2pq, 0.0);
  EXPECT_EQ(filtered.x.packed.loci(), 0u);  // the store's rows, taken over by the classes
  EXPECT_EQ(filtered.x.packed.animals(), 2u);
}

}  // namespace
}  // namespace relmat

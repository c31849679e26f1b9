// PLINK 1 filesets as the genotype source: the 2-bit decoding, whole runs against the same
// genotypes as a marker file, and every malformed fileset.
#include "genotype/plink.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/infile.hpp"
#include "support/test_support.hpp"

namespace relmat {
namespace {

using test::lines_of;

using test::RunResult;
using test::TempDir;

// calls[l][k]: genotype of animal k at locus l: 0 = allele 1 twice, 1 = heterozygous,
// 2 = allele 2 twice, -1 = missing.
struct Genotypes {
  // Position in ids is the animal's index k in each locus of calls. The writers below take the
  // number of animals from ids alone, so each locus must hold at least that many entries.
  std::vector<std::int32_t> ids;
  std::vector<std::vector<int>> calls;
};

// Packs four animals to a byte, the first in the lowest two bits, and starts each locus on a new
// byte. Calls 0, 1, 2, -1 become codes 0, 2, 3, 1, hence 0 + 8 + 48 + 64 = 0x78.
std::string bed_of(const Genotypes& g) {
  static const unsigned char kCode[3] = {0, 2, 3};  // missing is 1
  // None of the three header bytes is zero, so building the string from a plain literal keeps them
  // all.
  std::string s = "\x6c\x1b\x01";
  const std::size_t n = g.ids.size();
  for (const auto& locus : g.calls) {
    // Rounds up to whole bytes: 5 animals take 2. Starting from zero leaves the unused lanes of
    // the last byte clear, which the padding test relies on when it sets them by hand.
    std::string bytes((n + 3) / 4, '\0');
    for (std::size_t k = 0; k < n; ++k) {
      // The sign is tested first because a missing call, -1, can't index kCode.
      const unsigned c = locus[k] < 0 ? 1 : kCode[locus[k]];
      bytes[k / 4] = static_cast<char>(bytes[k / 4] | (c << (2 * (k % 4))));
    }
    s += bytes;
  }
  return s;
}

// Locus 4 gives chromosome 2, snp4, position 5000. The text-input run takes this same text as its
// map file, so both runs see the same names and positions.
std::string bim_of(std::size_t nloci) {
  std::string s;
  for (std::size_t l = 0; l < nloci; ++l) {
    s += std::to_string(l % 3 + 1) + "\tsnp" + std::to_string(l) + "\t0\t" +
         std::to_string(1000 * (l + 1)) + "\tA\tG\n";
  }
  return s;
}

// Each record ends in the four characters of " -9\n". The case of a .fam record with five fields
// cuts exactly these from the last record, so another last column here needs another cut there.
std::string fam_of(const std::vector<std::int32_t>& ids) {
  std::string s;
  for (std::int32_t id : ids) s += "herd " + std::to_string(id) + " 0 0 1 -9\n";
  return s;
}

// The same genotypes as a marker file: allele 1 is code 1, allele 2 code 2.
std::string marker_of(const Genotypes& g) {
  // Indexed by the call plus one, which puts missing (-1) at "0 0" and allele 2 twice (2) at "2
  // 2".
  static const char* kPair[4] = {"0 0", "1 1", "1 2", "2 2"};
  std::string s;
  for (std::size_t k = 0; k < g.ids.size(); ++k) {
    s += std::to_string(g.ids[k]);
    // calls is stored locus by locus while a marker file has a line per animal, so the outer loop
    // runs over animals and this one picks animal k out of each locus.
    for (const auto& locus : g.calls) s += std::string(" ") + kPair[locus[k] + 1];
    s += '\n';
  }
  return s;
}

// The seed alone drives the draws, so a failing case can be repeated. Each locus gets its own
// allele frequency, and each call that isn't missing is the sum of two independent draws of an
// allele.
Genotypes random_genotypes(std::size_t n, std::size_t nloci, double missing, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Genotypes g;
  // IDs run 100, 107, 114 and so on: distinct, unequal to the animal's index, and clear of the
  // parents 1 and 2 that the pedigree case adds.
  for (std::size_t k = 0; k < n; ++k) g.ids.push_back(static_cast<std::int32_t>(100 + 7 * k));
  g.calls.assign(nloci, std::vector<int>(n));
  for (auto& locus : g.calls) {
    // The frequency of allele 2 stays between 0.1 and 0.9, so both alleles are common enough to
    // turn up once there are more than a few animals.
    const double p = 0.1 + 0.8 * u(rng);
    for (int& c : locus) {
      // With missing = 0.0 the first comparison can't hold, since the draws are never negative, so
      // no call is missing. Otherwise the two comparisons add up to 0, 1 or 2 copies of allele 2.
      c = u(rng) < missing ? -1 : (u(rng) < p) + (u(rng) < p);
    }
  }
  return g;
}

// The three files must come from one Genotypes: the .bim's count of loci and the .fam's count of
// animals fix the size the .bed has to have.
void write_plink(const TempDir& d, const Genotypes& g, const std::string& prefix) {
  d.write(prefix + ".bed", bed_of(g));
  d.write(prefix + ".bim", bim_of(g.calls.size()));
  d.write(prefix + ".fam", fam_of(g.ids));
}

// Checks each store byte against a table lookup on the 2-bit code, and the allele totals against
// numbers worked out by hand for each length.
TEST(Decode, EveryCodeInEveryLaneAndAPartialLastByte) {
  // Store bytes: allele 1 in slot 1, allele 2 in slot 2, in the two nibbles.
  static const std::uint8_t kByte[4] = {0x11, 0x00, 0x21, 0x22};
  // Animals cycle through 00, 01, 10, 11 in the first two bytes; the padding of a partial last
  // byte must not count as a genotype (0x00 would read as allele 1 twice).
  const std::uint8_t cycle[3] = {0xe4, 0xe4, 0x00};
  const std::uint8_t only_two[2] = {0xff, 0x03};  // allele 2 only, then padding 00
  const std::uint8_t missing[2] = {0x55, 0x01};   // all missing, then padding 00
  const std::uint8_t only_one[2] = {0x00, 0x00};  // allele 1 only
  const struct {
    const char* name;
    const std::uint8_t* bytes;
    std::size_t n;
    // For five animals the codes are 00, 01, 10, 11, 00: allele 1 counts 2 + 0 + 1 + 0 + 2 = 5 and
    // allele 2 counts 0 + 0 + 1 + 2 + 0 = 3. A missing genotype adds to neither.
    std::uint64_t allele1, allele2;  // copies over the animals
  } cases[] = {
      {"one animal", cycle, 1, 2, 0},
      {"three", cycle, 3, 3, 1},
      {"four", cycle, 4, 3, 3},
      {"five", cycle, 5, 5, 3},
      {"nine", cycle, 9, 8, 6},
      {"allele 2 only, padded", only_two, 5, 0, 10},
      {"all missing, padded", missing, 5, 0, 0},
      {"allele 1 only", only_one, 6, 12, 0},
      {"allele 2 only, n = 4", only_two, 4, 0, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One byte more than the animals need, filled with a value that no code decodes to, so a write
    // past the last animal shows up.
    std::vector<std::uint8_t> store(c.n + 1, 0x77);
    const plink::AlleleCounts got = plink::decode_locus(c.bytes, c.n, store.data());
    EXPECT_EQ(got.allele1, c.allele1);
    EXPECT_EQ(got.allele2, c.allele2);
    for (std::size_t k = 0; k < c.n; ++k) {
      EXPECT_EQ(store[k], kByte[(c.bytes[k / 4] >> (2 * (k % 4))) & 3]) << k;
    }
    EXPECT_EQ(store[c.n], 0x77) << "written past the locus";
  }
}

TEST(Decode, LongLociDecodeAsOneAnimalAtATime) {
  // Loci long enough for the sixteen-byte steps, with and without a rest of whole bytes and a
  // partial last byte; random bytes put every code in every lane.
  static const std::uint8_t kByte[4] = {0x11, 0x00, 0x21, 0x22};
  // Copies of each allele by 2-bit code: 00 is allele 1 twice, 01 missing, 10 heterozygous, 11
  // allele 2 twice.
  static const unsigned kAllele1[4] = {2, 0, 1, 0}, kAllele2[4] = {0, 0, 1, 2};
  std::mt19937 rng(11);
  // Sixteen bytes hold 64 animals. So 64 and 128 are whole steps, 65 and 67 leave only a partial
  // byte, and 133 is two steps, one whole byte and a last byte with a single animal.
  for (std::size_t n : {64, 65, 67, 127, 128, 133, 1001, 4096 + 3}) {
    SCOPED_TRACE(n);
    std::vector<std::uint8_t> bytes((n + 3) / 4);
    // The padding lanes get random bits too. The expected sums below stop at animal n, so a
    // decoder that counted padding would differ from them.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> store(n + 1, 0x77);
    const plink::AlleleCounts got = plink::decode_locus(bytes.data(), n, store.data());
    std::uint64_t allele1 = 0, allele2 = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const unsigned c = (bytes[k / 4] >> (2 * (k % 4))) & 3;
      // ASSERT rather than EXPECT: one wrong step could otherwise report thousands of animals.
      ASSERT_EQ(store[k], kByte[c]) << k;
      allele1 += kAllele1[c];
      allele2 += kAllele2[c];
    }
    EXPECT_EQ(got.allele1, allele1);
    EXPECT_EQ(got.allele2, allele2);
    EXPECT_EQ(store[n], 0x77) << "written past the locus";
  }
}

TEST(Decode, AShareOfTheAnimalsDecodesAsTheWholeLocusDoes) {
  // A process of a distributed run takes its animals alone from a locus's bytes: the same store
  // bytes as the whole locus gives them, and the alleles of those animals only.
  static const unsigned kAllele1[4] = {2, 0, 1, 0}, kAllele2[4] = {0, 0, 1, 2};
  // 33 full bytes and a last one that holds animal 132 alone, beside three padding lanes.
  const std::size_t n = 133;
  std::mt19937 rng(5);
  std::vector<std::uint8_t> bytes((n + 3) / 4);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  std::vector<std::uint8_t> whole(n);
  // The whole-locus decoder serves as the reference here; the two tests above check it on its own.
  plink::decode_locus(bytes.data(), n, whole.data());
  struct Case {
    const char* name;
    // Tells whether animal k belongs to the share. Blocks of 3 in turn keep 3, 4, 5, then 9, 10,
    // 11, so a block can straddle two packed bytes, as 3 and 4 do.
    std::function<bool(std::size_t)> kept;
  } cases[] = {
      {"every animal", [](std::size_t) { return true; }},
      {"blocks of 3 in turn", [](std::size_t k) { return k / 3 % 2 == 1; }},
      {"the last animal, in the last byte's padding", [](std::size_t k) { return k == 132; }},
      {"none", [](std::size_t) { return false; }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled in ascending order of k. Entry i of keep is the animal whose byte belongs at
    // store[i], so the output is dense whatever the gaps between animals.
    std::vector<std::int32_t> keep;
    std::uint64_t allele1 = 0, allele2 = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (!c.kept(k)) continue;
      keep.push_back(static_cast<std::int32_t>(k));
      const unsigned code = (bytes[k / 4] >> (2 * (k % 4))) & 3;
      allele1 += kAllele1[code];
      allele2 += kAllele2[code];
    }
    // For the empty share only the guard byte remains: the call must write nothing and return zero
    // for both alleles.
    std::vector<std::uint8_t> store(keep.size() + 1, 0x77);
    const plink::AlleleCounts got =
        plink::decode_animals(bytes.data(), keep.data(), keep.size(), store.data());
    for (std::size_t i = 0; i < keep.size(); ++i) {
      ASSERT_EQ(store[i], whole[static_cast<std::size_t>(keep[i])]) << i;
    }
    EXPECT_EQ(store[keep.size()], 0x77) << "written past the share";
    EXPECT_EQ(got.allele1, allele1);
    EXPECT_EQ(got.allele2, allele2);
  }
}

// Console lines naming the genotype files differ by design; everything else must not.
std::string without_genotype_files(const std::string& console) {
  std::string r;
  for (const std::string& l : lines_of(test::mask_console(console))) {
    // rfind with position 0 matches only at the start of a line, so a line that merely mentions
    // these words further on is still compared.
    if (l.rfind(" Map file=", 0) == 0 || l.rfind(" Marker file=", 0) == 0) continue;
    r += l + '\n';
  }
  return r;
}

// Result records equal field by field, numbers within 1e-12 relative.
void expect_same_records(const std::string& got, const std::string& want, const char* name) {
  // Identical lines pass at once, whatever they hold. Only lines that differ are parsed as numbers
  // and compared field by field.
  SCOPED_TRACE(name);
  const auto g = lines_of(got), w = lines_of(want);
  // A failed ASSERT leaves this function, not the calling test, so the remaining files of a case
  // are still compared.
  ASSERT_EQ(g.size(), w.size());
  for (std::size_t i = 0; i < g.size(); ++i) {
    if (g[i] == w[i]) continue;
    std::istringstream gs(g[i]), ws(w[i]);
    double x, y;
    while (ws >> y) {
      ASSERT_TRUE(gs >> x) << g[i];
      // The bound is relative to the larger magnitude and uses <=, so two zeros pass: 0 <= 0.
      EXPECT_LE(std::fabs(x - y), 1e-12 * std::max(std::fabs(x), std::fabs(y))) << i;
    }
  }
}

// The two parents that the pedigree case gives to its offspring. They have no genotypes and come
// before the animals that name them.
const char kPedigree[] = "1 0 0\n2 0 0\n";

struct SameRunCase {
  const char* name;
  std::size_t n, nloci;
  double missing;
  // Text placed after %PARSTART, the same in both parameter files; only the $PLINKFILE lines
  // differ between the two runs.
  std::string numeric;
  bool pedigree;
};

TEST(PlinkRun, SameGenotypesAsTextGiveTheSameRun) {
  const std::string all = "$OUT_GMATRIX\n1\n$OUT_IGMATRIX\n1\n$CAL_DET\n1\n";
  const SameRunCase cases[] = {
      {"one animal", 1, 40, 0.0, all, false},
      {"three animals", 3, 30, 0.0, all, false},
      {"four animals", 4, 30, 0.1, all, false},
      {"five animals, missing genotypes", 5, 50, 0.2, all, false},
      {"every locus used, the monomorphic ones too", 9, 40, 0.1, all + "$MINMAF\n0\n", false},
      {"37 animals, frequencies at 0.5, scaled per locus", 37, 200, 0.05,
       all + "$FREQMETHOD\n5\n$SCALEMETHOD\n2\n$MINMAF\n0.05\n", false},
      {"pedigree, base population, A blended in", 22, 120, 0.02,
       all + "$FREQMETHOD\n10\n$AGSCALE\n1\n$PROP_A_to_G\n0.1\n$OUT_AMATRIX\n1\n", true},
  };
  for (const SameRunCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeding with the number of animals gives each case its own genotypes, because no two cases
    // share that number.
    Genotypes gt = random_genotypes(c.n, c.nloci, c.missing, static_cast<unsigned>(c.n));
    // A monomorphic locus (allele 2 only) and a locus with no genotype at all.
    for (auto& call : gt.calls[1]) call = 2;
    // These two overwrites need at least three loci in each case.
    for (auto& call : gt.calls[2]) call = -1;
    std::string files = "$GMATRIXFILE\nG.txt\n$IGMATRIXFILE\niG.txt\n$AMATRIXFILE\nA.txt\n";
    if (c.pedigree) files += "$PEDIGREEFILE\nped.txt\n$IDBASEFILE\nbase.txt\n";
    std::string ped = kPedigree, base;
    for (std::size_t k = 0; k < c.n; ++k) {
      // Animals at odd positions get parents 1 and 2, those at even positions none, and every
      // third animal joins the base. With 22 animals that is 11 offspring and 8 base animals.
      ped += std::to_string(gt.ids[k]) + (k % 2 ? " 1 2\n" : " 0 0\n");
      if (k % 3 == 0) base += std::to_string(gt.ids[k]) + "\n";
    }
    TempDir text, bed;
    // Both directories get the pedigree files in each case, but par.dat names them only when
    // c.pedigree is set.
    for (const TempDir* d : {&text, &bed}) {
      d->write("ped.txt", ped);
      d->write("base.txt", base);
    }
    text.write("map.dat", bim_of(c.nloci));
    // par.dat names neither map.dat nor marker.dat, so these two names have to stay as they are
    // for the run to find them.
    text.write("marker.dat", marker_of(gt));
    text.write("par.dat", files + "%PARSTART\n" + c.numeric);
    write_plink(bed, gt, "data/herd");
    bed.write("par.dat", files + "$PLINKFILE\n'data/herd'\n%PARSTART\n" + c.numeric);

    const RunResult a = test::run_relmat_in(text.path()), b = test::run_relmat_in(bed.path());
    // The text run is the reference: if it fails there is nothing to compare with, so the test
    // ends here.
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(b.err, a.err);
    EXPECT_EQ(without_genotype_files(b.out), without_genotype_files(a.out));
    for (const char* f : {"G.txt", "iG.txt", "A.txt"}) {
      // Whether a file exists must agree as well; A.txt is asked for in the pedigree case alone.
      EXPECT_EQ(bed.exists(f), text.exists(f)) << f;
      expect_same_records(bed.read(f), text.read(f), f);
    }
  }
}

TEST(PlinkRun, EchoShowsThePrefixForBothGenotypeFiles) {
  TempDir d;
  write_plink(d, random_genotypes(4, 10, 0.0, 1), "herd");
  // The named map file is never created. A run that ends with status 0 and echoes herd for both
  // files shows that $PLINKFILE replaces the $MAPFILE setting.
  d.write("par.dat", "$MAPFILE\nnot-read.map\n$PLINKFILE\nherd\n%PARSTART\n");
  const RunResult r = test::run_relmat_in(d.path());
  EXPECT_EQ(r.status, 0) << r.err;
  // The name is padded to 60 characters: 4 for herd and 56 blanks.
  const std::string pad(56, ' ');
  EXPECT_NE(r.out.find("\n Map file=          herd" + pad + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n Marker file=       herd" + pad + "\n"), std::string::npos);
}

struct BadCase {
  const char* name;
  std::string file;  // the file replaced (or removed when `content` is "<none>")
  std::string content;
  // {cwd} in a message stands for the run's directory, which is filled in just before the
  // comparison because each case has its own.
  std::string message;  // standard error, whole
};

TEST(PlinkRun, MalformedFilesetsAreFatalAndNameTheFile) {
  // Five animals (2 bytes a locus) and three loci: 3 + 6 bytes.
  const Genotypes gt = random_genotypes(5, 3, 0.0, 9);
  // body is the genotypes without the three header bytes, so the header cases can put another
  // header before valid data.
  const std::string bed = bed_of(gt), body = bed.substr(3);
  const std::string bim = bim_of(3), fam = fam_of(gt.ids);
  // The individual-major header passes its length, 3, because its last byte is zero and a plain
  // literal would end there. The case of one byte too many likewise appends a char, not a string.
  const BadCase cases[] = {
      {"missing .bed", "herd.bed", "<none>",
       "relmat: herd.bed: cannot open for reading: No such file or directory{cwd}\n"},
      {"missing .bim", "herd.bim", "<none>",
       "relmat: herd.bim: cannot open for reading: No such file or directory{cwd}\n"},
      {"missing .fam", "herd.fam", "<none>",
       "relmat: herd.fam: cannot open for reading: No such file or directory{cwd}\n"},
      {"empty .bed", "herd.bed", "",
       "relmat: herd.bed: not a PLINK 1 .bed file: it starts with no byte where 6c 1b 01 is "
       "expected\n"},
      {"two bytes", "herd.bed", "\x6c\x1b",
       "relmat: herd.bed: not a PLINK 1 .bed file: it starts with bytes 6c 1b where 6c 1b 01 is "
       "expected\n"},
      {"wrong magic", "herd.bed", "\x6c\x1c\x01" + body,
       "relmat: herd.bed: not a PLINK 1 .bed file: it starts with bytes 6c 1c 01 where 6c 1b 01 "
       "is expected\n"},
      {"text file", "herd.bed", "1 2 1 1\n",
       "relmat: herd.bed: not a PLINK 1 .bed file: it starts with bytes 31 20 32 where 6c 1b 01 "
       "is expected\n"},
      {"individual-major", "herd.bed", std::string("\x6c\x1b\x00", 3) + body,
       "relmat: herd.bed: mode byte 00 (individual-major): only SNP-major files (6c 1b 01) are "
       "read; plink --make-bed writes one\n"},
      {"unknown mode byte", "herd.bed", "\x6c\x1b\x02" + body,
       "relmat: herd.bed: mode byte 02: only SNP-major files (6c 1b 01) are read; plink "
       "--make-bed writes one\n"},
      {"one byte short", "herd.bed", bed.substr(0, bed.size() - 1),
       "relmat: herd.bed: 8 bytes where 3 + 3 loci x 2 bytes (5 animals) = 9 are expected from "
       "herd.bim and herd.fam\n"},
      {"one byte too many", "herd.bed", bed + '\0',
       "relmat: herd.bed: 10 bytes where 3 + 3 loci x 2 bytes (5 animals) = 9 are expected from "
       "herd.bim and herd.fam\n"},
      {"header only", "herd.bed", bed.substr(0, 3),
       "relmat: herd.bed: 3 bytes where 3 + 3 loci x 2 bytes (5 animals) = 9 are expected from "
       "herd.bim and herd.fam\n"},
      {"a .bim record of five fields", "herd.bim", bim + "2 snpx 0 5000 A\n",
       "relmat: herd.bim: line 4: 5 fields where a record has 6 (chromosome, variant ID, "
       "position in cM, base-pair position, allele 1, allele 2)\n"},
      {"a .bim record of seven fields", "herd.bim", "1 a 0 1 A G x\n" + bim,
       "relmat: herd.bim: line 1: 7 fields where a record has 6 (chromosome, variant ID, "
       "position in cM, base-pair position, allele 1, allele 2)\n"},
      // A blank line is no record but counts as a line of the file.
      {"a record of five fields after a blank line in the .bim", "herd.bim",
       "1 a 0 1 A G\n\n1 b 0 2 A\n1 c 0 3 A G\n",
       "relmat: herd.bim: line 3: 5 fields where a record has 6 (chromosome, variant ID, "
       "position in cM, base-pair position, allele 1, allele 2)\n"},
      {"a .fam record of five fields", "herd.fam", fam.substr(0, fam.size() - 4) + "\n",
       "relmat: herd.fam: line 5: 5 fields where a record has 6 (family ID, individual ID, "
       "father, mother, sex, phenotype)\n"},
      {"an ID that is not an integer", "herd.fam",
       "f A17 0 0 1 -9\n" + fam.substr(fam.find('\n') + 1),
       "relmat: herd.fam: line 1: individual ID 'A17' is not a 4-byte integer (animal IDs are "
       "integers)\n"},
      {"an ID beyond 4 bytes", "herd.fam", fam + "f 2147483648 0 0 1 -9\n",
       "relmat: herd.fam: line 6: individual ID '2147483648' is not a 4-byte integer (animal IDs "
       "are integers)\n"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    // Each case starts from a valid fileset and spoils one file, so the message can only come from
    // that file or its disagreement with the other two.
    d.write("herd.bed", bed);
    d.write("herd.bim", bim);
    d.write("herd.fam", fam);
    if (c.content == "<none>") {
      std::filesystem::remove(d.path() / c.file);
    } else {
      d.write(c.file, c.content);
    }
    // Six animals: the .bed grows with the .fam so that the sizes agree and the ID is read.
    if (std::string(c.name) == "an ID beyond 4 bytes") {
      Genotypes six = gt;
      six.ids.push_back(1);
      for (auto& locus : six.calls) locus.push_back(0);
      d.write("herd.bed", bed_of(six));
    }
    d.write("par.dat", "$PLINKFILE\nherd\n%PARSTART\n");
    const RunResult r = test::run_relmat_in(d.path());
    EXPECT_EQ(r.status, 2);
    // Standard error is compared whole: the message must be the only thing written there.
    EXPECT_EQ(r.err, test::with_working_directory(c.message, d.path()));
  }
}

TEST(PlinkRun, ResultsNeverOverwriteTheFileset) {
  for (const char* victim : {"herd.bed", "herd.bim", "herd.fam"}) {
    SCOPED_TRACE(victim);
    TempDir d;
    write_plink(d, random_genotypes(4, 10, 0.0, 3), "herd");
    // Taken before the run, as this is what the file must still hold afterwards.
    const std::string before = d.read(victim);
    // The G matrix is directed at one of the run's own inputs. Opening it for writing before the
    // check would already empty it, so the refusal has to come first.
    d.write("par.dat", std::string("$PLINKFILE\nherd\n$GMATRIXFILE\n") + victim +
                           "\n%PARSTART\n$OUT_GMATRIX\n1\n");
    const RunResult r = test::run_relmat_in(d.path());
    // A refused output path ends with status 3, unlike the malformed inputs above, which end with
    // 2.
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, std::string("relmat: ") + victim +
                         ": is an input file of this run; writing it would destroy it\n");
    EXPECT_EQ(d.read(victim), before);
  }
}

// Set bits after the last animal of a locus are padding to both plinks, and to relmat: the run is
// that of the same fileset with the bits clear, with one warning naming the first such locus.
TEST(PlinkRun, SetPaddingBitsAreReadAsPaddingWithOneWarning) {
  const std::string all = "$OUT_GMATRIX\n1\n$OUT_IGMATRIX\n1\n$CAL_DET\n1\n";
  const Genotypes gt = random_genotypes(6, 30, 0.05, 3);  // 2 bytes a locus, 2 animals in the last
  std::string padded = bed_of(gt);
  // 3 + 2 * l + 1 is the second byte of locus l; its low four bits are animals 5 and 6, the high
  // four padding. Locus 9 sets a single bit, the others all four, and locus 29 is the last of the
  // file.
  for (const std::size_t l : {4u, 9u, 29u}) padded[3 + 2 * l + 1] |= l == 9 ? '\x40' : '\xf0';
  TempDir clean, set;
  write_plink(clean, gt, "herd");
  write_plink(set, gt, "herd");
  // Replaces the .bed just written, so the two directories differ in the padding bits alone.
  set.write("herd.bed", padded);
  for (const TempDir* d : {&clean, &set}) {
    d->write("par.dat",
             "$GMATRIXFILE\nG.txt\n$IGMATRIXFILE\niG.txt\n$PLINKFILE\nherd\n%PARSTART\n" + all);
  }
  const RunResult a = test::run_relmat_in(clean.path()), b = test::run_relmat_in(set.path());
  ASSERT_EQ(a.status, 0) << a.err;
  // The clean fileset must warn of nothing, so the warning of the other run can only come from the
  // bits set above.
  EXPECT_EQ(a.err, "");
  EXPECT_EQ(b.status, 0) << b.err;
  // Index 4 is locus 5 in the message and offset 3 + 8 + 1 = 12 is byte 13, as both count from
  // one. The cast keeps a byte above 0x7f from turning negative and printing more than two hex
  // digits.
  const unsigned first = static_cast<unsigned char>(padded[3 + 2 * 4 + 1]);
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02x", first);
  EXPECT_EQ(b.err, std::string("relmat: warning: herd.bed: 3 loci have padding bits set after the "
                               "last of the 6 animals of herd.fam (the first: locus 5, byte 13, ") +
                       hex +
                       "); they are read as padding, as plink reads them, but a line may be "
                       "missing from herd.fam (it would list fewer animals than herd.bed holds)\n");
  EXPECT_EQ(test::mask_console(b.out), test::mask_console(a.out));
  // Compared byte for byte, without the tolerance used against text input: both runs decode the
  // same genotypes by the same route.
  for (const char* f : {"G.txt", "iG.txt"}) EXPECT_EQ(set.read(f), clean.read(f)) << f;
}

// The fileset is read in several passes: a file rewritten between two of them stops the run
// rather than key G by one version and A by the other.
TEST(PlinkRun, AFileChangedBetweenPassesIsFatal) {
  const struct {
    const char* name;
    // The replacement of the same size changes one digit of the ID, so a comparison of file sizes
    // alone would not notice it.
    std::string after;
  } cases[] = {{"longer", "1 11 0 0 0 -9\n1 12 0 0 0 -9\n"}, {"same size", "1 12 0 0 0 -9\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    d.write("herd.fam", "1 11 0 0 0 -9\n");
    // Opened before the rewrite, so that the reader has the first version to compare with when it
    // rewinds.
    InFile fam((d.path() / "herd.fam").string());
    // A later modification time even on a coarse clock.
    const std::string path = (d.path() / "herd.fam").string();
    d.write("herd.fam", c.after);
    // The first entry leaves the access time alone; the second sets the modification time to a
    // fixed value, so the test needn't sleep between the two writes.
    const timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
    // The change is detected on rewind, the step that starts another pass, and is reported as an
    // input error.
    const std::string what = test::error_of([&] { fam.rewind(); }, kExitInput);
    EXPECT_NE(what.find("herd.fam: changed while being read"), std::string::npos) << what;
  }
}

}  // namespace
}  // namespace relmat

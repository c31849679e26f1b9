// VCF and BCF files as the genotype source: the store bytes of every kind of call, the runs on
// the bundled example against its marker file and PLINK fileset, and the files refused.
#include "genotype/vcf.hpp"

#include <gtest/gtest.h>
#include <htslib/hts.h>
#include <htslib/vcf.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "genotype/markers.hpp"
#include "support/single.hpp"
#include "support/test_support.hpp"

namespace relmat {
namespace {

using test::RunResult;
using test::TempDir;

// The name is relative to tests/data/vcf under the source tree, so the tests don't depend on the
// working directory.
std::string fixture(const std::string& name) {
  return test::read_file(std::string(RELMAT_SOURCE_DIR) + "/tests/data/vcf/" + name);
}

// The last header line stops after FORMAT with no line end, because vcf_of appends the sample
// columns to it. DS is declared so that a record can carry a known field and still lack GT.
const char kHeader[] =
    "##fileformat=VCFv4.3\n"
    "##contig=<ID=1>\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##FORMAT=<ID=DS,Number=1,Type=Float,Description=\"Dosage\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";

std::string vcf_of(const std::vector<std::string>& samples, const std::vector<std::string>& rows) {
  std::string s = kHeader;
  for (const std::string& id : samples) s += "\t" + id;
  s += "\n";
  for (const std::string& r : rows) s += r + "\n";
  return s;
}

// The BCF of a VCF text, written by htslib.
std::string bcf_of(const std::string& vcf) {
  // htslib works on named files here, so the text goes through a temporary directory and the
  // result comes back as bytes.
  TempDir d;
  d.write("in.vcf", vcf);
  const std::string in = (d.path() / "in.vcf").string(), out = (d.path() / "out.bcf").string();
  htsFile* src = hts_open(in.c_str(), "r");
  htsFile* dst = hts_open(out.c_str(), "wb");
  bcf_hdr_t* hdr = bcf_hdr_read(src);
  bcf1_t* rec = bcf_init();
  // EXPECT rather than ASSERT, since ASSERT returns without a value and can't be used in a
  // function that returns a string.
  EXPECT_EQ(bcf_hdr_write(dst, hdr), 0);
  while (bcf_read(src, hdr, rec) == 0) EXPECT_EQ(bcf_write(dst, hdr, rec), 0);
  bcf_destroy(rec);
  bcf_hdr_destroy(hdr);
  hts_close(src);
  // The output must be closed before it is read back: closing writes out the blocks htslib still
  // buffers.
  hts_close(dst);
  return d.read("out.bcf");
}

// A site of six samples: each kind of call, phased and unphased, and each way to be missing.
const std::vector<std::string> kSix = {"11", "12", "13", "14", "15", "16"};
// In sample order: both REF, a half call, two spellings of a missing call, a phased heterozygote
// with ALT first, and both ALT. The expected bytes of locus 0 below follow this order.
const char kCalls[] = "1\t100\tsnpA\tA\tG\t.\t.\t.\tGT\t0/0\t./1\t./.\t.\t1|0\t1/1";

TEST(VcfSource, HardCallsBecomeStoreBytesAndAShareKeepsItsAnimals) {
  TempDir d;
  d.write("x.vcf",
          vcf_of(kSix, {kCalls, "1\t200\t.\tC\tT\t.\t.\t.\tGT\t1/1\t1/1\t./.\t1/1\t.\t1/1"}));
  // The entries of keep are sample positions from 0, and the expected bytes cover the kept animals
  // alone. Keeping {1, 4, 5} picks samples 12, 15 and 16, so locus 0 shrinks from {0x11, 0, 0, 0,
  // 0x21, 0x22} to {0, 0x21, 0x22}.
  struct Case {
    const char* name;
    std::vector<std::int32_t> keep;  // empty: no share
    std::vector<std::uint8_t> locus0, locus1;
  } cases[] = {
      // REF code 1 in slot 1, ALT code 2 in slot 2; a half call is missing, as ./. is. A locus of
      // ALT alone holds code 2 in slot 1.
      {"every animal", {}, {0x11, 0, 0, 0, 0x21, 0x22}, {0x11, 0x11, 0, 0x11, 0, 0x11}},
      {"a share", {1, 4, 5}, {0, 0x21, 0x22}, {0x11, 0, 0x11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::CapturedConsole console;
    std::ostringstream warn;
    test::SingleRun g;
    genotype::VcfSource src((d.path() / "x.vcf").string());
    src.open();
    // The survey has to run before the genotype pass, which takes the IDs it left in g.idtemp.
    test::survey(g, src, console.out, warn);
    EXPECT_EQ(g.nloci0, 2);
    ASSERT_EQ(g.nanimals, 6);
    GenotypeShare share;
    share.keep = c.keep;
    const GenotypePass pass = read_genotypes(g, src, {g.idtemp.data(), g.idtemp.size()},
                                             console.out, warn, c.keep.empty() ? nullptr : &share);
    // All six IDs are expected even with a share: the share narrows the store, not the ID list.
    for (std::size_t k = 0; k < kSix.size(); ++k) EXPECT_EQ(pass.idnum[k], std::stoi(kSix[k]));
    const genotype_store& st = pass.data.xmk2;
    // A fatal check, because a wrong animal count would make the byte comparisons below
    // meaningless.
    ASSERT_EQ(st.nanimals(), c.locus0.size());
    // Each genotype as the slot byte of its two alleles' slots.
    auto slot_bytes = [&st](std::size_t l) {
      std::vector<std::uint8_t> b;
      for (std::size_t k = 0; k < st.nanimals(); ++k) {
        const auto [s1, s2] = st.slots(l, k);
        b.push_back(genotype_store::make_byte(s1, s2));
      }
      return b;
    };
    EXPECT_EQ(slot_bytes(0), c.locus0);
    EXPECT_EQ(slot_bytes(1), c.locus1);
    // Byte 0x11 means 0/0 at locus 0 but 1/1 at locus 1, where no REF allele occurs. Only the code
    // held by the slot tells the two apart, so it is checked as well.
    EXPECT_EQ(st.code(1, 1), 2);
    // The second site has "." for its ID and is named by chromosome and position instead.
    EXPECT_EQ(src.locus_names({0, 1}), (std::vector<std::string>{"snpA", "1:200"}));
    EXPECT_TRUE(warn.str().empty()) << warn.str();
  }
}

// Result records equal, numbers within 1e-12 of the largest element of the file.
void expect_close(const std::string& got, const std::string& want, const char* name) {
  SCOPED_TRACE(name);
  const auto g = test::lines_of(got), w = test::lines_of(want);
  ASSERT_EQ(g.size(), w.size());
  std::vector<std::vector<double>> gv, wv;
  double largest = 0.0;
  for (std::size_t i = 0; i < g.size(); ++i) {
    std::istringstream gs(g[i]), ws(w[i]);
    // Each line gets its own row in both tables, even when it holds no number, so row i stays line
    // i of the file.
    gv.emplace_back();
    wv.emplace_back();
    for (double x; gs >> x;) gv.back().push_back(x);
    for (double y; ws >> y;) {
      wv.back().push_back(y);
      largest = std::max(largest, std::fabs(y));
    }
  }
  // Comparing waits for a second pass because the tolerance depends on the largest value over all
  // the lines.
  for (std::size_t i = 0; i < g.size(); ++i) {
    ASSERT_EQ(gv[i].size(), wv[i].size()) << g[i];
    for (std::size_t j = 0; j < gv[i].size(); ++j) {
      EXPECT_LE(std::fabs(gv[i][j] - wv[i][j]), 1e-12 * largest) << "record " << i + 1;
    }
  }
}

// Lines equal word by word but for numbers within 1e-12 relative (the console's summaries).
void expect_same_words(const std::string& got, const std::string& want) {
  const auto g = test::lines_of(got), w = test::lines_of(want);
  ASSERT_EQ(g.size(), w.size());
  for (std::size_t i = 0; i < g.size(); ++i) {
    std::istringstream gs(g[i]), ws(w[i]);
    for (std::string a, b; ws >> b;) {
      ASSERT_TRUE(gs >> a) << g[i];
      // Equal words are passed over before any parsing, which keeps labels away from std::stod. A
      // label that differs makes std::stod throw, and that fails the test too.
      if (a == b) continue;
      const double x = std::stod(a), y = std::stod(b);
      EXPECT_LE(std::fabs(x - y), 1e-12 * std::max(std::fabs(x), std::fabs(y))) << g[i];
    }
  }
}

// Console lines naming the genotype files differ by design; everything else must not.
std::string without_genotype_files(const std::string& console) {
  std::string r;
  for (const std::string& l : test::lines_of(test::mask_console(console))) {
    // rfind with position 0 can match only at the start of the line, so a line that mentions these
    // words further on is kept.
    if (l.rfind(" Map file=", 0) == 0 || l.rfind(" Marker file=", 0) == 0) continue;
    r += l + '\n';
  }
  return r;
}

TEST(VcfRun, TheExampleGivesTheGOfItsMarkerFileAndFileset) {
  const std::string numeric =
      "%PARSTART\n$MINMAF\n0.01\n$OUT_GMATRIX\n1\n$OUT_IGMATRIX\n1\n$CAL_DET\n1\n"
      "$CALLRATE_LOCUS\n0.95\n";
  const std::string files = "$GMATRIXFILE\nG.txt\n$IGMATRIXFILE\niG.txt\n$QCFILE\nqc\n";
  // Each run gets a fresh directory and returns its texts in a fixed order, which the index tests
  // below rely on: 0 console, 1 error output, 2 G, 3 its inverse, 4 the QC summary, 5 the loci
  // report, 6 the animals report.
  auto run = [&](const std::string& genotypes, const std::vector<std::string>& inputs) {
    TempDir d;
    for (const std::string& f : inputs) d.write(f, fixture(f));
    d.write("map.dat", test::read_file(std::string(RELMAT_SOURCE_DIR) + "/examples/map.dat"));
    d.write("par.dat", genotypes + files + numeric);
    RunResult r = test::run_relmat_in(d.path());
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out = {without_genotype_files(r.out), r.err};
    for (const char* f : {"G.txt", "iG.txt", "qc.txt", "qc.loci.txt", "qc.animals.txt"}) {
      out.push_back(d.read(f));
    }
    return out;
  };
  const auto text = run("$MARKERFILE\nmarker.dat\n", {"marker.dat"});
  const auto plink = run("$PLINKFILE\nherd\n", {"herd.bed", "herd.bim", "herd.fam"});
  // Without this, empty G files on all sides would compare as equal.
  ASSERT_FALSE(text[2].empty());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != 5) {  // the loci report names the .bim's IDs
      EXPECT_EQ(plink[i], text[i]) << i;
    }
  }
  struct Case {
    const char* name;
    const char* file;
    bool same_counted_allele;  // ALT is the marker file's code 2
  } cases[] = {
      {"plain", "herd.vcf", true},
      {"bgzipped", "herd.vcf.gz", true},
      {"BCF", "herd.bcf", true},
      {"REF and ALT the other way round", "flipped.vcf", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The VCF runs are held against the PLINK run, not the marker file run, so the loci report can
    // be compared as well: its locus names must agree with those of the .bim.
    const auto vcf = run(std::string("$VCFFILE\n") + c.file + "\n", {c.file});
    for (std::size_t i = 0; i < text.size(); ++i) {
      // With REF and ALT swapped, the error output (1) and the three QC reports (4 to 6) must
      // still match byte for byte. Only the console (0) and the two matrices (2 and 3) are allowed
      // rounding differences.
      if (c.same_counted_allele || i == 1 || i > 3) {
        EXPECT_EQ(vcf[i], plink[i]) << i;
      } else if (i == 0) {
        expect_same_words(vcf[i], plink[i]);
      } else {
        expect_close(vcf[i], plink[i], i == 2 ? "G" : "G inverse");
      }
    }
  }
}

TEST(VcfRun, BadFilesStopNamingTheFileAndTheRecord) {
  // A bgzip file ends with an empty block of 28 bytes. Cutting 100 bytes removes that block and
  // the 72 bytes before it.
  const std::string gz = fixture("herd.vcf.gz");
  struct Case {
    const char* name;
    // The file name serves three times: for the file written, in the parameter file and at the
    // head of the expected message.
    std::string file, content;
    std::string message;  // the whole diagnostic
  } cases[] = {
      {"a multiallelic site", "x.vcf",
       vcf_of(kSix, {kCalls, "1\t300\t.\tA\tC,T\t.\t.\t.\tGT\t0/0\t0/1\t0/2\t1/1\t0/0\t0/0"}),
       "x.vcf: line 7 (record 2, site 1:300): 2 ALT alleles: only biallelic sites are read "
       "(split them with bcftools norm -m-)"},
      {"a haploid call", "x.vcf",
       vcf_of(kSix, {"1\t100\t.\tA\tG\t.\t.\t.\tGT\t0/0\t1\t0/1\t0/1\t0/1\t0/1"}),
       "x.vcf: line 6 (record 1, site 1:100): sample 2 has a haploid call: only diploid calls are "
       "read"},
      {"a triploid call", "x.vcf",
       vcf_of(kSix,
              {kCalls, kCalls, "1\t400\t.\tA\tG\t.\t.\t.\tGT\t0/0\t0/1/1\t0/1\t0/1\t0/1\t./."}),
       "x.vcf: line 8 (record 3, site 1:400): sample 2 has more than two alleles: only diploid "
       "calls are read"},
      {"no GT field", "x.vcf", vcf_of(kSix, {"1\t100\t.\tA\tG\t.\t.\t.\tDS\t0\t1\t2\t0\t1\t2"}),
       "x.vcf: line 6 (record 1, site 1:100): no GT field: the hard calls are read from GT"},
      {"a sample name that is no integer", "x.vcf",
       vcf_of({"11", "cow12", "13", "14", "15", "16"}, {kCalls}),
       "x.vcf: line 5 (#CHROM): sample 2 name 'cow12' is not a 4-byte integer (animal IDs are "
       "integers)"},
      {"a multiallelic site in a BCF", "x.bcf",
       bcf_of(
           vcf_of(kSix, {kCalls, "1\t300\t.\tA\tC,T\t.\t.\t.\tGT\t0/0\t0/1\t0/2\t1/1\t0/0\t0/0"})),
       "x.bcf: record 2 (site 1:300): 2 ALT alleles: only biallelic sites are read (split them "
       "with bcftools norm -m-)"},
      {"a truncated bgzip file", "x.vcf.gz", gz.substr(0, gz.size() - 100),
       "x.vcf.gz: the file ends without the end-of-file block of a bgzip file: it is truncated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    d.write(c.file, c.content);
    d.write("par.dat", "$VCFFILE\n" + c.file + "\n%PARSTART\n");
    const RunResult r = test::run_relmat_in(d.path());
    EXPECT_EQ(r.status, 2);
    // The whole error output is compared, so an extra warning or a second message would fail the
    // case.
    EXPECT_EQ(r.err, "relmat: " + c.message + "\n");
  }
}

TEST(VcfRun, AVcfFileAndAPlinkFilesetAtOnceAreRefused) {
  TempDir d;
  d.write("x.vcf", vcf_of(kSix, {kCalls}));
  // No herd fileset is written, so the expected message also shows that the clash of keywords is
  // reported ahead of any complaint about absent files.
  d.write("par.dat", "$PLINKFILE\nherd\n$VCFFILE\nx.vcf\n%PARSTART\n");
  const RunResult r = test::run_relmat_in(d.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "relmat: par.dat: $PLINKFILE and $VCFFILE both name the genotypes: give one "
            "of them\n");
  // The refusal has to come before anything is printed to the console.
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace relmat

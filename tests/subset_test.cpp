// Subsets by list ($KEEPFILE, $REMOVEFILE, $EXTRACTFILE, $EXCLUDEFILE): the lists as read and
// matched, and whole runs with lists against runs on the same subset written out as files, by
// this test and by plink 1.9.
#include "genotype/subset.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "support/test_support.hpp"

namespace relmat {
namespace {

namespace fs = std::filesystem;
using genotype::List;
using genotype::Match;
using test::TempDir;

TEST(SubsetLists, ParsedOneEntryARecord) {
  struct Case {
    const char* text;
    std::vector<std::string> entries;
    std::vector<std::uint64_t> lines;
  };
  const Case cases[] = {
      {"", {}, {}},
      {"7\n8\n", {"7", "8"}, {1, 2}},
      {"7\r\n\r\n  8 \t\r9", {"7", "8", "9"}, {1, 3, 4}},  // CR LF, a CR alone, blanks around
      {"\n\nrs1\n", {"rs1"}, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const List list = genotype::parse_list("l.txt", c.text);
    EXPECT_EQ(std::vector<std::string>(list.entries.begin(), list.entries.end()), c.entries);
    EXPECT_EQ(list.lines, c.lines);
  }
  EXPECT_EQ(test::error_of([] { genotype::parse_list("keep.txt", "5\nherd 6\n"); }, kExitInput),
            "keep.txt: line 2: one entry a record is expected, found more than one field "
            "('herd 6')");
}

TEST(SubsetLists, MatchedAgainstTheAnimalsAndLoci) {
  const std::vector<std::int32_t> ids = {10, 11, 12, 11, 13};
  const List list = genotype::parse_list("keep.txt", "11\n13\n99\n1\n2\n3\n4\n5\n");
  const Match m = genotype::match_animals(ids, list);
  // Both records of ID 11 are named.
  EXPECT_EQ(m.listed, (std::vector<std::uint8_t>{0, 1, 0, 1, 1}));
  EXPECT_EQ(m.unmatched, 6u);
  EXPECT_EQ(m.first, (std::vector<std::string>{"99", "1", "2", "3", "4"}));
  EXPECT_EQ(test::error_of(
                [&] { genotype::match_animals(ids, genotype::parse_list("keep.txt", "1\nx7\n")); },
                kExitInput),
            "keep.txt: line 2: animal ID 'x7' is not a 4-byte integer (animal IDs are integers)");

  const std::vector<std::string> names = {"rs1", "rs2", "rs3"};
  const Match l = genotype::match_loci(names, genotype::parse_list("e.txt", "rs3\nrs9\nrs1\n"));
  EXPECT_EQ(l.listed, (std::vector<std::uint8_t>{1, 0, 1}));
  EXPECT_EQ(l.unmatched, 1u);
  EXPECT_EQ(l.first, (std::vector<std::string>{"rs9"}));
}

// The herd of tests/data/runs/ped_agscale1_all_outputs (26 genotyped animals, 150 loci, a
// pedigree), read as records: the animals' lines of geno.txt and the map's lines.
struct Herd {
  std::vector<std::string> ids, map;
  std::vector<std::vector<std::string>> codes;  // by animal: two codes a locus
};

Herd read_herd() {
  const fs::path src =
      fs::path(RELMAT_SOURCE_DIR) / "tests" / "data" / "runs" / "ped_agscale1_all_outputs";
  Herd h;
  std::istringstream geno(test::read_file(src / "geno.txt"));
  for (std::string line; std::getline(geno, line);) {
    std::istringstream rec(line);
    std::string id, c;
    rec >> id;
    h.ids.push_back(id);
    h.codes.emplace_back();
    while (rec >> c) h.codes.back().push_back(c);
  }
  h.map = test::lines_of(test::read_file(src / "snp.map"));
  return h;
}

// The herd's animals `animals` and loci `loci` (positions) written as text files, and as a PLINK
// fileset herd.* (all on chromosome 1, so that plink keeps the order of the loci), with the
// pedigree.
void write_herd(const TempDir& d, const Herd& h, const std::vector<std::size_t>& animals,
                const std::vector<std::size_t>& loci) {
  std::string geno, map, bim, fam, bed = "\x6c\x1b\x01";
  for (const std::size_t l : loci) {
    map += h.map[l] + "\n";
    bim += "1\t" + h.map[l].substr(0, h.map[l].find(' ')) + "\t0\t" + std::to_string(l + 1) +
           "\t1\t2\n";
    std::string bytes((animals.size() + 3) / 4, '\0');
    for (std::size_t i = 0; i < animals.size(); ++i) {
      const std::string& a = h.codes[animals[i]][2 * l];
      const std::string& b = h.codes[animals[i]][2 * l + 1];
      // 00 two of allele 1, 10 one of each, 11 two of allele 2, 01 missing.
      const unsigned c = a == "0" || b == "0"           ? 1u
                         : (a == "2") + (b == "2") == 0 ? 0u
                         : (a == "2") + (b == "2") == 1 ? 2u
                                                        : 3u;
      bytes[i / 4] = static_cast<char>(bytes[i / 4] | (c << (2 * (i % 4))));
    }
    bed += bytes;
  }
  for (const std::size_t k : animals) {
    geno += h.ids[k];
    for (const std::size_t l : loci) geno += " " + h.codes[k][2 * l] + " " + h.codes[k][2 * l + 1];
    geno += "\n";
    fam += "herd " + h.ids[k] + " 0 0 1 -9\n";
  }
  d.write("snp.map", map);
  d.write("geno.txt", geno);
  d.write("herd.bed", bed);
  d.write("herd.bim", bim);
  d.write("herd.fam", fam);
  const fs::path src =
      fs::path(RELMAT_SOURCE_DIR) / "tests" / "data" / "runs" / "ped_agscale1_all_outputs";
  d.write("ped.txt", test::read_file(src / "ped.txt"));
}

std::vector<std::size_t> upto(std::size_t n) {
  std::vector<std::size_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

// The value of the console's count record `label`.
std::string count_of(const std::string& console, const std::string& label) {
  for (const std::string& line : test::lines_of(console)) {
    if (line.find(label) != std::string::npos) return line;
  }
  return "";
}

// A run with lists on the whole herd against a run without them on the subset written out:
// the console (its times masked), every result file and the status are the same, and the lists'
// stray entries are warned of. With a pedigree and the genotype QC, which both see the subset.
TEST(SubsetRuns, SameAsTheSubsetWrittenOut) {
  const Herd h = read_herd();
  const std::size_t n = h.ids.size(), m = h.map.size();
  struct Case {
    const char* name;
    const char* source;                                      // par.dat lines naming the genotypes
    std::string lists;                                       // par.dat lines naming the lists
    std::vector<std::pair<std::string, std::string>> files;  // the lists' contents
    std::vector<std::size_t> animals, loci;                  // the subset
    const char* numeric;                                     // more settings
    std::string warning;                                     // expected on standard error
  };
  std::vector<std::size_t> even_animals, not_fifth_loci, odd_loci;
  std::string even_ids, fifth_records, odd_names;
  for (std::size_t k = 0; k < n; ++k) {
    if (k % 2 == 0) even_animals.push_back(k), even_ids += h.ids[k] + "\n";
  }
  for (std::size_t l = 0; l < m; ++l) {
    if (l % 5 != 0) not_fifth_loci.push_back(l);
    if (l % 5 == 0) fifth_records += std::to_string(l + 1) + "\n";
    if (l % 2 == 1)
      odd_loci.push_back(l), odd_names += h.map[l].substr(0, h.map[l].find(' ')) + "\n";
  }
  const std::vector<std::size_t> every = upto(n);
  const std::vector<std::size_t> not_first_three(every.begin() + 3, every.end());
  const std::string text = "$MAPFILE\nsnp.map\n$MARKERFILE\ngeno.txt\n";
  const std::string plink = "$PLINKFILE\nherd\n";
  const Case cases[] = {
      {"text_keep_exclude_records",
       text.c_str(),
       "$KEEPFILE\nkeep.txt\n$EXCLUDEFILE\nexclude.txt\n",
       {{"keep.txt", even_ids + "424242\n"}, {"exclude.txt", fifth_records}},
       even_animals,
       not_fifth_loci,
       "",
       "relmat: warning: keep.txt: 1 entry matches no animal of geno.txt (424242)\n"},
      {"plink_remove_extract_qc",
       plink.c_str(),
       "$REMOVEFILE\nremove.txt\n$EXTRACTFILE\nextract.txt\n$QCFILE\nqc\n",
       {{"remove.txt", h.ids[0] + "\n" + h.ids[1] + "\n" + h.ids[2] + "\n"},
        {"extract.txt", odd_names + "no1\nno2\n"}},
       not_first_three,
       odd_loci,
       "$CALLRATE_LOCUS\n0.95\n$CALLRATE_ANIMAL\n0.95\n",
       "relmat: warning: extract.txt: 2 entries match no locus of herd.bim (no1, no2)\n"},
      // The list's IDs go through the code table, as the genotype file's do.
      {"text_ids_keep",
       text.c_str(),
       "$KEEPFILE\nkeep.txt\n",
       {{"keep.txt", even_ids + "A424242\n"}},
       even_animals,
       upto(m),
       "$TEXT_IDS\n1\n",
       "relmat: warning: keep.txt: 1 entry matches no animal of geno.txt (A424242)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir listed, written;
    write_herd(listed, h, upto(n), upto(m));
    write_herd(written, h, c.animals, c.loci);
    const std::string rest = std::string("$PEDIGREEFILE\nped.txt\n$GMATRIXFILE\nG.txt\n") +
                             "$IGMATRIXFILE\niG.txt\n$AMATRIXFILE\nA.txt\n%PARSTART\n" +
                             "$AGSCALE\n1\n$OUT_AMATRIX\n1\n$OUT_GMATRIX\n1\n$OUT_IGMATRIX\n1\n" +
                             "$CAL_DET\n1\n" + c.numeric;
    listed.write("par.dat", std::string(c.source) + c.lists + rest);
    for (const auto& [name, content] : c.files) listed.write(name, content);
    const std::string qc = c.lists.find("$QCFILE") == std::string::npos ? "" : "$QCFILE\nqc\n";
    written.write("par.dat", std::string(c.source) + qc + rest);
    const test::RunResult a = test::run_relmat_in(listed.path());
    const test::RunResult b = test::run_relmat_in(written.path());
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(a.status, b.status) << a.err;
    EXPECT_EQ(test::mask_console(a.out), test::mask_console(b.out));
    EXPECT_EQ(a.err, c.warning + b.err);
    for (const char* f : {"G.txt", "iG.txt", "A.txt", "qc.loci.txt", "qc.animals.txt"}) {
      EXPECT_EQ(listed.read(f), written.read(f)) << f;
    }
  }
}

bool plink_ran(const TempDir& dir, const std::string& args) {
  const std::string cmd =
      "cd '" + dir.path().string() + "' && plink1.9 " + args + " > plink.log 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// A keep list and an extract list give the G of the same subset written by plink 1.9 --keep
// --extract --make-bed (its keep list by family and individual ID).
TEST(SubsetRuns, SameAsPlink19MakeBed) {
  if (std::system("command -v plink1.9 > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "plink1.9 is not installed";
  }
  const Herd h = read_herd();
  TempDir listed, cut;
  write_herd(listed, h, upto(h.ids.size()), upto(h.map.size()));
  std::string keep, keep_fam, extract;
  for (std::size_t k = 1; k < h.ids.size(); k += 3) {
    keep += h.ids[k] + "\n";
    keep_fam += "herd " + h.ids[k] + "\n";
  }
  for (std::size_t l = 0; l < h.map.size(); l += 2) {
    extract += h.map[l].substr(0, h.map[l].find(' ')) + "\n";
  }
  for (const TempDir* d : {&listed, &cut}) {
    d->write("keep.txt", keep);
    d->write("keep_fam.txt", keep_fam);
    d->write("extract.txt", extract);
    d->write("herd.bed", listed.read("herd.bed"));
    d->write("herd.bim", listed.read("herd.bim"));
    d->write("herd.fam", listed.read("herd.fam"));
  }
  ASSERT_TRUE(plink_ran(cut,
                        "--bfile herd --keep keep_fam.txt --extract extract.txt "
                        "--keep-allele-order --make-bed --out sub"))
      << cut.read("plink.log");
  const std::string rest = "$GMATRIXFILE\nG.txt\n%PARSTART\n$OUT_GMATRIX\n1\n";
  listed.write("par.dat",
               "$PLINKFILE\nherd\n$KEEPFILE\nkeep.txt\n$EXTRACTFILE\nextract.txt\n" + rest);
  cut.write("par.dat", "$PLINKFILE\nsub\n" + rest);
  const test::RunResult a = test::run_relmat_in(listed.path());
  const test::RunResult b = test::run_relmat_in(cut.path());
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_FALSE(listed.read("G.txt").empty());
  EXPECT_EQ(listed.read("G.txt"), cut.read("G.txt"));
  for (const char* label : {"number of loci in total", "number of animals with genotype "}) {
    EXPECT_EQ(count_of(a.out, label), count_of(b.out, label));
  }
}

}  // namespace
}  // namespace relmat

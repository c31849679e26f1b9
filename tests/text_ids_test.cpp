// Text IDs end to end: a herd with text IDs gives, through the cross-reference, the matrices and
// inbreeding of the same herd renumbered to integers; the code rule, the errors of the survey and
// the parent warnings of a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace relmat::test {
namespace {

std::vector<std::string> tokens(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> t;
  for (std::string s; in >> s;) t.push_back(s);
  return t;
}

// One herd written twice: with text IDs and renumbered to integers.
struct Herd {
  std::vector<std::string> text;      // every record's animal ID, pedigree-file order
  std::map<std::string, int> number;  // text ID -> integer ID (parents without records too)
};

// `records` pedigree records, listed in shuffled order (parents after offspring), unknown parents
// as 0 and as IDs without records, IDs mixing letters and digits, with leading zeros ("0012"
// beside "12") and of 40 bytes; `genotyped` of them at `loci` loci.
Herd write_herd(const TempDir& text_dir, const TempDir& int_dir, int records, int genotyped,
                int loci, const std::string& extra_keys) {
  std::mt19937 rng(11);
  Herd h;
  for (int i = 0; i < records; ++i) {
    std::string id;
    switch (i % 5) {
      case 0:
        id = "HOLUSAM" + std::to_string(100000000 + i * 37);
        break;
      case 1:
        id = "DK-254-" + std::string(i < 100 ? "00" : "0") + std::to_string(i);
        break;
      case 2:
        id = "00" + std::to_string(i);
        break;  // leading zeros...
      case 3:
        id = std::to_string(i - 1);
        break;  // ...beside the same digits without
      default:
        id = std::string(40 - std::to_string(i).size(), 'Z') + std::to_string(i);
    }
    h.text.push_back(id);
  }
  // Integers unrelated to the codes: descending, so no order is shared by accident.
  for (int i = 0; i < records; ++i) h.number[h.text[static_cast<std::size_t>(i)]] = 90000 - 7 * i;
  int norec = 0;
  std::vector<std::array<std::string, 3>> ped;
  for (int i = 0; i < records; ++i) {
    auto parent = [&]() -> std::string {
      if (i < 6 || rng() % 9 == 0) return "0";
      if (rng() % 11 == 0) {
        const std::string id = "NOREC-" + std::to_string(norec);
        h.number[id] = 500 + norec++;
        return id;
      }
      return h.text[static_cast<std::size_t>(
          std::max(0, i - 25) + static_cast<int>(rng() % static_cast<unsigned>(std::min(i, 25))))];
    };
    ped.push_back({h.text[static_cast<std::size_t>(i)], parent(), parent()});
  }
  std::shuffle(ped.begin(), ped.end(), rng);
  auto num = [&](const std::string& id) { return id == "0" ? "0" : std::to_string(h.number[id]); };
  std::string ptext, pint;
  h.text.clear();
  for (const auto& r : ped) {
    ptext += r[0] + " " + r[1] + " " + r[2] + "\n";
    pint += num(r[0]) + " " + num(r[1]) + " " + num(r[2]) + "\n";
    h.text.push_back(r[0]);
  }
  std::string gtext, gint, map;
  for (int j = 0; j < loci; ++j) map += "snp" + std::to_string(j) + "\n";
  for (int k = 0; k < genotyped; ++k) {
    const std::string& id = h.text[static_cast<std::size_t>(records - 1 - 2 * k)];
    std::string codes;
    for (int j = 0; j < 2 * loci; ++j) codes += rng() % 150 == 0 ? " 0" : rng() % 3 ? " 1" : " 2";
    gtext += id + codes + "\n";
    gint += num(id) + codes + "\n";
  }
  const std::string par =
      "$MAPFILE\nsnp.map\n$MARKERFILE\ngeno.txt\n$PEDIGREEFILE\nped.txt\n$GMATRIXFILE\nG.txt\n"
      "$IGMATRIXFILE\niG.txt\n$AMATRIXFILE\nA.txt\n%PARSTART\n$OUT_GMATRIX\n1\n$OUT_IGMATRIX\n1\n"
      "$OUT_AMATRIX\n1\n$CAL_DET\n1\n$AGSCALE\n1\n$OUT_AINV\n1\n$OUT_HINV\n1\n$OUT_A22INV\n1\n"
      "$OUT_INBREEDING\n1\n$OUT_XREF\n1\n" +
      extra_keys;
  for (const TempDir* d : {&text_dir, &int_dir}) {
    const bool text = d == &text_dir;
    d->write("ped.txt", text ? ptext : pint);
    d->write("geno.txt", text ? gtext : gint);
    d->write("snp.map", map);
    d->write("par.dat", par + (text ? "$TEXT_IDS\n1\n" : ""));
  }
  return h;
}

// A matrix file's records with their two IDs mapped by `id` (0, the log-determinant's, stays).
std::vector<std::string> mapped(const std::string& file,
                                const std::function<std::string(const std::string&)>& id) {
  std::vector<std::string> out;
  for (const std::string& line : lines_of(file)) {
    const std::vector<std::string> t = tokens(line);
    if (t.size() != 3) {
      out.push_back(line);
      continue;
    }
    auto m = [&](const std::string& s) { return s == "0" ? s : id(s); };
    out.push_back(m(t[0]) + " " + m(t[1]) + " " + t[2]);
  }
  return out;
}

TEST(TextIds, SameMatricesAndInbreedingAsTheHerdRenumberedToIntegers) {
  TempDir text, ints;
  const Herd h = write_herd(text, ints, 150, 60, 300, "");
  const RunResult t = run_relmat_in(text.path());
  const RunResult n = run_relmat_in(ints.path());
  ASSERT_EQ(t.status, 0) << t.err;
  ASSERT_EQ(n.status, 0) << n.err;

  // The cross-reference: codes 1..n, pedigree-file order, every record's animal once.
  std::map<std::string, std::string> by_code;  // code -> the integer run's ID
  std::vector<std::string> order;
  for (const std::string& line : lines_of(text.read("xref.txt"))) {
    const std::vector<std::string> f = tokens(line);
    ASSERT_EQ(f.size(), 4u) << line;
    EXPECT_EQ(f[0], std::to_string(by_code.size() + 1));
    EXPECT_EQ(f[3], "1");  // every genotyped animal has a record here
    ASSERT_TRUE(h.number.count(f[1])) << f[1];
    by_code[f[0]] = std::to_string(h.number.at(f[1]));
    order.push_back(f[1]);
  }
  EXPECT_EQ(order, h.text);
  auto via_xref = [&](const std::string& code) { return by_code.at(code); };
  auto same = [](const std::string& s) { return s; };
  for (const char* f : {"G.txt", "iG.txt", "Ainv.txt", "Hinv.txt", "A22inv.txt"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(mapped(text.read(f), via_xref), mapped(ints.read(f), same));
  }
  EXPECT_EQ(text.read("A.txt"), ints.read("A.txt"));
  // Inbreeding: "ID code F" against "ID F", in pedigree-file order.
  const std::vector<std::string> ft = lines_of(text.read("inbreeding.txt"));
  const std::vector<std::string> fi = lines_of(ints.read("inbreeding.txt"));
  ASSERT_EQ(ft.size(), h.text.size());
  ASSERT_EQ(fi.size(), ft.size());
  bool inbred = false;
  for (std::size_t k = 0; k < ft.size(); ++k) {
    const std::vector<std::string> a = tokens(ft[k]), b = tokens(fi[k]);
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(a[0], h.text[k]);
    EXPECT_EQ(by_code.at(a[1]), b[0]);
    EXPECT_EQ(a[2], b[1]);
    inbred = inbred || a[2] != "0";
  }
  EXPECT_TRUE(inbred);
}

TEST(TextIds, CrossReferenceCodesFollowThePedigreeThenTheMarkerFile) {
  const struct {
    const char* name;
    const char* ped;
    const char* keys;
    const char* xref;
    const char* g_first;  // the first field of G's first record
  } cases[] = {
      // No pedigree phase: marker-file order.
      {"text, no pedigree read", "B7 0 0\nA1 B7 0\n", "$TEXT_IDS\n1\n",
       "1 X9 1 0\n2 A1 1 0\n3 W3 1 0\n", "1"},
      // The pedigree's animals first, in its order.
      {"text, pedigree", "B7 0 0\nA1 B7 0\nX9 0 0\nW3 A1 0\n", "$TEXT_IDS\n1\n$OUT_AINV\n1\n",
       "1 B7 0 1\n2 A1 1 1\n3 X9 1 1\n4 W3 1 1\n", "3"},
      // Integer IDs have codes too; the matrices keep the IDs.
      {"integers", "7 0 0\n20 7 0\n30 0 0\n40 20 0\n", "$OUT_AINV\n1\n",
       "1 7 0 1\n2 20 1 1\n3 30 1 1\n4 40 1 1\n", "30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const bool text = std::string(c.keys).find("TEXT") != std::string::npos;
    d.write("ped.txt", c.ped);
    d.write("snp.map", "s1\ns2\n");
    d.write("geno.txt",
            text ? "X9 1 2 1 1\nA1 2 2 1 2\nW3 1 1 2 2\n" : "30 1 2 1 1\n20 2 2 1 2\n40 1 1 2 2\n");
    d.write("par.dat",
            "$PEDIGREEFILE\nped.txt\n$MAPFILE\nsnp.map\n$MARKERFILE\ngeno.txt\n$GMATRIXFILE\n"
            "G.txt\n%PARSTART\n$MINMAF\n0.0\n$OUT_XREF\n1\n$OUT_GMATRIX\n1\n" +
                std::string(c.keys));
    const RunResult r = run_relmat_in(d.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(d.read("xref.txt"), c.xref);
    EXPECT_EQ(tokens(lines_of(d.read("G.txt"))[0])[0], c.g_first);
  }
}

TEST(TextIds, GctaIdFilesCarryTheFamilyAndIndividualIdsOfTheFam) {
  TempDir d;
  // Three animals at two loci: 0b11 hom. A2, 0b10 het., 0b00 hom. A1, in the low bits first.
  d.write("herd.bed", std::string("\x6c\x1b\x01", 3) + std::string("\x2c\x23", 2));
  d.write("herd.bim", "1 s1 0 100 A G\n1 s2 0 200 A G\n");
  d.write("herd.fam", "F1 DK-254-00731 0 0 1 -9\nF2 0012 0 0 1 -9\nF1 12 0 0 2 -9\n");
  d.write("par.dat",
          "$PLINKFILE\nherd\n$GMATRIXFILE\nG\n%PARSTART\n$MINMAF\n0.0\n$OUT_GMATRIX\n1\n"
          "$OUT_FORMAT\n1\n$TEXT_IDS\n1\n$OUT_XREF\n1\n");
  const RunResult r = run_relmat_in(d.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(d.read("G.grm.id"), "F1\tDK-254-00731\nF2\t0012\nF1\t12\n");
  EXPECT_EQ(d.read("xref.txt"), "1 DK-254-00731 1 0\n2 0012 1 0\n3 12 1 0\n");
  // One IID under two FIDs is refused: text IDs match the IID alone.
  d.write("herd.fam", "F1 A 0 0 1 -9\nF2 B 0 0 1 -9\nF2 A 0 0 2 -9\n");
  const RunResult twice = run_relmat_in(d.path());
  EXPECT_EQ(twice.status, 2);
  EXPECT_NE(twice.err.find("herd.fam: line 3: individual ID 'A' comes again under family ID 'F2' "
                           "(animal 1 has family ID 'F1')"),
            std::string::npos)
      << twice.err;
}

TEST(TextIds, RunErrorsAndWarningsNameTheFileAndRecord) {
  const std::string long_id(65, 'L');
  const struct {
    const char* name;
    std::string ped, geno, base;
    int status;
    std::string err;  // a line of standard error
  } cases[] = {
      {"ID over 64 bytes", "A 0 0\n" + long_id + " A 0\n", "A 1 2\n", "", 2,
       "relmat: ped.txt: line 2: record 2: ID '" + long_id +
           "' has 65 bytes; an ID has at most 64"},
      {"duplicate genotyped ID", "A 0 0\nB 0 0\n", "A 1 2\nB 1 1\nA 2 2\n", "", 2,
       "relmat: geno.txt: line 3 (animal 3): ID 'A' is also that of animal 1; a genotyped "
       "animal has one record"},
      {"own ancestor", "A C 0\nB A 0\nC B 0\n", "A 1 2\n", "", 2,
       "relmat: ped.txt: record 1: animal 'A' is its own ancestor (a loop in the pedigree)"},
      {"base ID not genotyped", "A 0 0\nB 0 0\n", "A 1 2\nB 1 1\n", "A\nB\nQ\n", 2,
       "relmat: base.txt: line 3: base-population ID 'Q' is not a genotyped animal (with text IDs "
       "every base-population ID must be one of the genotype file's)"},
      {"parent near a record's ID", "HB001 0 0\nX hb1 HB01\nY 0 0\n", "X 1 2\nY 2 2\n", "", 0,
       "relmat: warning: ped.txt: line 2: parent 'hb1' has no record of its own and is taken as "
       "unknown, though it differs only in case or leading zeros from animal 'HB001' (text IDs "
       "match exactly)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    d.write("ped.txt", c.ped);
    d.write("snp.map", "s1\n");
    d.write("geno.txt", c.geno);
    std::string par = "$PEDIGREEFILE\nped.txt\n$MAPFILE\nsnp.map\n$MARKERFILE\ngeno.txt\n";
    if (!c.base.empty()) {
      d.write("base.txt", c.base);
      par += "$IDBASEFILE\nbase.txt\n";
    }
    par += "%PARSTART\n$MINMAF\n0.0\n$TEXT_IDS\n1\n$OUT_AINV\n1\n";
    if (!c.base.empty()) par += "$FREQMETHOD\n10\n";
    d.write("par.dat", par);
    const RunResult r = run_relmat_in(d.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::vector<std::string> err = lines_of(r.err);
    EXPECT_NE(std::find(err.begin(), err.end(), c.err), err.end()) << r.err;
  }
}

}  // namespace
}  // namespace relmat::test

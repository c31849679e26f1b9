// The code table: codes in pedigree order then marker order, exact matching, the survey's
// errors, and the coders the readers of IDs as text take.
#include "state/id_table.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/reader.hpp"

namespace relmat {
namespace {

// Each test fills a table with add_pedigree and add_genotyped, or with from_integers, and checks
// the codes, flags, family IDs or errors that result. Codes run from 1 in order of first
// appearance, so where both kinds of animal are added the pedigree goes in first, and the expected
// numbers rest on that order. The last two tests install a table's coder in a FreeReader, whose
// int32 then turns ID text into codes. Errors are compared as whole messages, taken from error_of,
// which gives an empty string when nothing is thrown.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(IdTable, CodesInPedigreeOrderThenGenotypedInMarkerOrder) {
  IdTable t(true);
  // The second HOL0001 adds nothing: three distinct IDs hold codes 1 to 3, so the first new
  // genotyped ID gets 4.
  for (const char* id : {"HOL0001", "0012", "12", "HOL0001"}) t.add_pedigree(id, "ped");
  // A genotyped animal with a record keeps its code; one without takes the next.
  EXPECT_EQ(t.add_genotyped("12", "", 1, "m"), 3);
  EXPECT_EQ(t.add_genotyped("X-9", "", 2, "m"), 4);
  EXPECT_EQ(t.add_genotyped("HOL0001", "", 3, "m"), 1);
  ASSERT_EQ(t.size(), 4);
  const struct {
    std::int32_t code;
    const char* id;
    bool genotyped, pedigree;
  } want[] = {{1, "HOL0001", true, true},
              {2, "0012", false, true},
              {3, "12", true, true},
              {4, "X-9", true, false}};
  for (const auto& w : want) {
    SCOPED_TRACE(w.id);
    EXPECT_EQ(t.id(w.code), w.id);
    EXPECT_EQ(t.find(w.id), w.code);
    EXPECT_EQ(t.genotyped(w.code), w.genotyped);
    EXPECT_EQ(t.in_pedigree(w.code), w.pedigree);
    EXPECT_EQ(t.code_of(w.code), w.code);  // text IDs: run IDs are the codes
    EXPECT_EQ(t.id_of(w.code), w.id);
  }
  // Exact equality: case and leading zeros make other IDs.
  EXPECT_EQ(t.find("hol0001"), 0);
  EXPECT_EQ(t.find("012"), 0);
}

TEST(IdTable, GrowsPastItsFirstSlots) {
  IdTable t(true);
  for (int i = 0; i < 5000; ++i) t.add_pedigree("A" + std::to_string(i * 7), "ped");
  // Looked up only once all 5000 are in, so an ID stored early must still be found with its code
  // after the table has grown.
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(t.find("A" + std::to_string(i * 7)), i + 1);
  EXPECT_EQ(t.find("A1"), 0);
}

TEST(IdTable, IntegerRunsMapTheirIdsToCodes) {
  // The repeated 50 takes no code: 50, 7 and 9 get 1, 2 and 3, and of the genotyped IDs only 1000
  // is new and gets 4.
  const std::vector<std::int32_t> ped = {50, 7, 50, 9};
  const std::vector<std::int32_t> gen = {9, 1000, 7};
  const IdTable t = IdTable::from_integers(ped, gen);
  EXPECT_FALSE(t.text());
  ASSERT_EQ(t.size(), 4);
  EXPECT_EQ(t.code_of(50), 1);
  EXPECT_EQ(t.code_of(9), 3);
  EXPECT_EQ(t.code_of(1000), 4);
  // 0 means the table does not hold the ID, which is unambiguous because codes start at 1.
  EXPECT_EQ(t.code_of(8), 0);
  EXPECT_EQ(t.id(4), "1000");
  EXPECT_EQ(t.run_id(2), 7);
  EXPECT_TRUE(t.genotyped(2) && t.in_pedigree(2));
  EXPECT_FALSE(t.genotyped(1));
  EXPECT_FALSE(t.in_pedigree(4));
}

TEST(IdTable, SurveyErrorsNameTheFileAndRecord) {
  const std::string long_id(65, 'x');
  const struct {
    const char* name;
    std::function<void(IdTable&)> run;
    std::string message;
  } cases[] = {
      {"ID over 64 bytes", [&](IdTable& t) { t.add_pedigree(long_id, "ped.txt: line 3"); },
       "ped.txt: line 3: ID '" + long_id + "' has 65 bytes; an ID has at most 64"},
      {"genotyped twice",
       [](IdTable& t) {
         // The 1 given here must come back in the second call's message as "animal 1", while that
         // call's own last argument becomes the prefix.
         t.add_genotyped("A1", "", 1, "m: line 1");
         t.add_genotyped("A1", "", 4, "m: line 4 (animal 4)");
       },
       "m: line 4 (animal 4): ID 'A1' is also that of animal 1; a genotyped animal has one "
       "record"},
      {".fam IID under two FIDs",
       [](IdTable& t) {
         t.add_genotyped("A1", "herd1", 1, "x.fam: line 1");
         t.add_genotyped("A1", "herd2", 2, "x.fam: line 2");
       },
       "x.fam: line 2: individual ID 'A1' comes again under family ID 'herd2' (animal 1 has "
       "family ID 'herd1'); text IDs match on the individual ID alone, so it must be unique in "
       "the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new table for each case, since A1 left over from one would change the error of the next.
    IdTable t(true);
    EXPECT_EQ(error_of([&] { c.run(t); }), c.message);
  }
  // 64 bytes is an ID.
  IdTable t(true);
  EXPECT_EQ(t.add_pedigree(std::string(64, 'y'), "ped"), 1);
}

TEST(IdTable, FamilyIdsStayWithTheirAnimals) {
  IdTable t(true);
  t.add_pedigree("B", "ped");
  t.add_pedigree("C", "ped");
  // Marker order C, D, B differs from code order B, C, D: family IDs kept by marker position would
  // give f2 for code 1.
  t.add_genotyped("C", "f2", 1, "fam");
  t.add_genotyped("D", "f3", 2, "fam");
  t.add_genotyped("B", "f1", 3, "fam");
  EXPECT_EQ(t.fid(1), "f1");
  EXPECT_EQ(t.fid(2), "f2");
  EXPECT_EQ(t.fid(3), "f3");
}

TEST(IdTable, PedigreeCoderTakesUnknownParentsAndWarnsOnNearMisses) {
  IdTable t(true);
  t.add_pedigree("HOL01", "ped");
  t.add_pedigree("KID", "ped");
  t.add_genotyped("GENO", "", 1, "m");  // genotyped, no record of its own
  std::ostringstream warn;
  // Each line is an animal and its two parents. 0KID resembles KID just as hol01 resembles HOL01,
  // so a coder that warned each time would write a second warning.
  FreeReader in = FreeReader::from_string("KID 0 hol01\nKID GENO NOBODY\nKID 0KID x\n", "ped.txt");
  in.code_ids(t.pedigree_coder(warn));
  std::vector<std::int32_t> got;
  for (int r = 0; r < 3; ++r) {
    in.begin();
    for (int c = 0; c < 3; ++c) {
      // No field here should read as -1, so a value left unset would show in the comparison.
      std::int32_t v = -1;
      ASSERT_EQ(in.int32(v), FreeReader::kOk);
      got.push_back(v);
    }
    in.end();
  }
  // 0 and IDs without a record are run IDs that no record has: 0, or a genotyped code.
  EXPECT_EQ(got, (std::vector<std::int32_t>{2, 0, 0, 2, 3, 0, 2, 0, 0}));
  // Said once, for the first that resembles a record.
  EXPECT_EQ(warn.str(),
            "relmat: warning: ped.txt: line 1: parent 'hol01' has no record of its own and is "
            "taken as unknown, though it differs only in case or leading zeros from animal "
            "'HOL01' (text IDs match exactly)\n");
}

TEST(IdTable, GenotypedCoderRefusesAnIdThatIsNotGenotyped) {
  IdTable t(true);
  // P takes code 1, so G1 gets 2, which tells its code apart from its marker position, 1.
  t.add_pedigree("P", "ped");
  t.add_genotyped("G1", "", 1, "m");
  FreeReader in = FreeReader::from_string("G1\nP\n", "core.txt");
  in.code_ids(t.genotyped_coder("core"));
  std::int32_t v = 0;
  in.begin();
  EXPECT_EQ(in.int32(v), FreeReader::kOk);
  EXPECT_EQ(v, 2);
  in.end();
  in.begin();
  // P has a code, yet being in the table is not enough: the coder also requires a genotype, and
  // the error comes out of int32 itself.
  EXPECT_EQ(error_of([&] { in.int32(v); }),
            "core.txt: line 2: core ID 'P' is not a genotyped animal (with text IDs every core "
            "ID must be one of the genotype file's)");
}

}  // namespace
}  // namespace relmat

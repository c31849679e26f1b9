// The parameter file: both sections, keyword matching, the integer conversion, the fatal errors
// and the echo of the settings.
#include "run/params.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/outfile.hpp"
#include "base/record.hpp"
#include "genotype/source.hpp"
#include "state/genomevar.hpp"
#include "support/test_support.hpp"

namespace relmat {
namespace {

using namespace std::string_literals;

// Pads a short name with blanks to kFileNameLength and would cut a longer one. Expected names go
// through here because a stored name keeps its padding, and settings() prints the stored length as
// well as the name.
std::string name150(std::string s) {
  s.resize(kFileNameLength, ' ');
  return s;
}

// Every setting, one per line, so that a mismatch shows which one differs.
std::string settings(const genomevar& g) {
  // The tests compare two genomevar values by comparing these texts, so a member takes part in a
  // comparison only when it is printed here. A new setting needs a line of its own.
  std::ostringstream o;
  // Seventeen significant digits tell any two different doubles apart. The default of minmaf, a
  // single-precision 0.001 widened to double, prints as 0.0010000000474974513 and so differs from
  // a 0.001 read from the file.
  o.precision(17);
  // Pointers to the members, so the table copies no name; it is used only while g is alive.
  const std::pair<const char*, const std::string*> names[] = {
      {"mapfile", &g.mapfile},         {"mkfile", &g.mkfile},
      {"pdgfile", &g.pdgfile},         {"idbasefile", &g.idbasefile},
      {"gmatrixfile", &g.gmatrixfile}, {"igmatrixfile", &g.igmatrixfile},
      {"amatrixfile", &g.amatrixfile}, {"qcfile", &g.qcfile},
      {"ainvfile", &g.ainvfile},       {"a22invfile", &g.a22invfile},
      {"ga22invfile", &g.ga22invfile}, {"hinvfile", &g.hinvfile},
  };
  for (const auto& [label, value] : names) {
    // The padding is part of the setting: show where the name ends and how long the text is.
    o << label << " [" << file_name(*value) << "] " << value->size() << '\n';
  }
  // plinkfile and vcffile are printed whole between brackets, so their padding shows directly,
  // where the names above show theirs as a length.
  o << "minmaf " << g.minmaf << "\np_amatrix " << g.p_amatrix << "\ndiag_add " << g.diag_add
    << "\ng_add " << g.g_add << "\ndiag_one " << g.diag_one << "\nfreqmethod " << g.freqmethod
    << "\nscalemethod " << g.scalemethod << "\nagscale " << g.agscale << "\ndetneed " << g.detneed
    << "\nout_g " << g.out_g << "\nout_ig " << g.out_ig << "\nout_a " << g.out_a << "\nout_format "
    << g.out_format << "\nplinkfile [" << g.plinkfile << "]\nvcffile [" << g.vcffile
    << "]\ncallrate_locus " << g.callrate_locus << "\ncallrate_animal " << g.callrate_animal
    << "\nhwe_pvalue " << g.hwe_pvalue << "\nmendel_locus " << g.mendel_locus << "\nmendel_pair "
    << g.mendel_pair << '\n';
  return o.str();
}

// Warnings do not stop the reading. They come back beside the settings, whereas a fatal problem
// leaves read_parameters as an Error and gives no Parsed at all.
struct Parsed {
  genomevar g;
  std::vector<std::string> warnings;
};

// Reads content as if it were a file called par.dat, the name the diagnostics then carry. An Error
// is not caught here: the tests of fatal input rely on it reaching them.
Parsed parse(const std::string& content) {
  Parsed p;
  FreeReader in = FreeReader::from_string(content, "par.dat");
  read_parameters(p.g, in, p.warnings);
  return p;
}

// Part of the warning given when the text ends while the file-name section is still being read.
// That includes the case where %PARSTART is there but a file keyword took it as its value.
const std::string kNoSection = "no \"%PARSTART\" line";

// The defaults of the single-step files under a binary $OUT_FORMAT.
void binary_single_step_names(genomevar& g) {
  // Overwrites all four names, so a case whose file names one of them itself must assign that one
  // after this call.
  g.ainvfile = name150("Ainv.bin");
  g.hinvfile = name150("Hinv.bin");
  g.a22invfile = name150("A22inv");
  g.ga22invfile = name150("GA22inv");
}

// One parameter file and what reading it must give. A null change means that every printed setting
// keeps its default, and a case that leaves out warns expects no warning at all.
struct Case {
  const char* name;
  std::string content;
  std::function<void(genomevar&)> change;  // applied to the defaults to give the expected settings
  // One part of each warning, in order: none when the file reads as written.
  std::vector<std::string> warns = {};
};

// Builds the expected settings from the defaults plus the case's change, reads the content into a
// second genomevar and compares the two as text, then matches the warnings one by one. A failure
// ends at most this case, so the calling loop still runs the others.
void check(const Case& c) {
  SCOPED_TRACE(c.name);
  genomevar want;
  set_defaults(want);
  // A case given nullptr holds an empty std::function, and calling that would throw
  // std::bad_function_call.
  if (c.change) c.change(want);
  // set_defaults is not called on g here, yet a setting the content does not mention must come out
  // equal to its default in want.
  genomevar g;
  std::vector<std::string> warnings;
  FreeReader in = FreeReader::from_string(c.content, "par.dat");
  try {
    read_parameters(g, in, warnings);
  } catch (const Error& e) {
    // An Error fails the case and leaves at once, since settings read only in part would add a
    // misleading mismatch.
    ADD_FAILURE() << "unexpected error: " << e.what();
    return;
  }
  EXPECT_EQ(settings(g), settings(want));
  // The counts must agree before the loop, which uses one index for both lists. The assertion
  // returns from check() on a mismatch and prints the warnings that did come.
  ASSERT_EQ(warnings.size(), c.warns.size()) << testing::PrintToString(warnings);
  // Warnings are matched by position, so their order counts. Each must start with the file's name,
  // which is what rfind at position 0 tests, and hold the expected part anywhere after it.
  for (std::size_t i = 0; i < warnings.size(); ++i) {
    EXPECT_EQ(warnings[i].rfind("par.dat: ", 0), 0u) << warnings[i];
    EXPECT_NE(warnings[i].find(c.warns[i]), std::string::npos) << warnings[i];
    EXPECT_EQ(warnings[i].find('\n'), std::string::npos) << "a warning is one line";
  }
}

TEST(Parameters, FileNameSection) {
  // 160 characters, ten more than a name keeps: the expected name is the 100 a's and the first 50
  // b's, and the cut gives no warning.
  const std::string long_name = std::string(100, 'a') + std::string(60, 'b');
  // In this section an unknown line is passed over by itself, and in these cases it draws a
  // warning only when it starts with a dollar sign. The filler word differs: it also uses up the
  // next line. After "nosenseanyway" the $MAPFILE line is therefore a mere value, x.dat is an
  // unknown line, and the map file stays at its default.
  const Case cases[] = {
      {"only %PARSTART", "%PARSTART\n", nullptr},
      {"the grammar example",
       "$MAPFILE\nmap.dat\n$MARKERFILE\ngenotypes.txt\n$GMATRIXFILE\nG.txt\n%PARSTART\n"
       "$MINMAF\n0.01\n$OUT_GMATRIX\n1\n",
       [](genomevar& g) {
         // $MAPFILE is in the text too, but map.dat is its default, so only the other four entries
         // change a setting.
         g.mkfile = name150("genotypes.txt");
         g.gmatrixfile = name150("G.txt");
         g.minmaf = 0.01;
         g.out_g = 1;
       }},
      {"all seven file keywords",
       "$MAPFILE\nm1\n$MARKERFILE\nm2\n$PEDIGREEFILE\nm3\n$IDBASEFILE\nm4\n$GMATRIXFILE\nm5\n"
       "$IGMATRIXFILE\nm6\n$AMATRIXFILE\nm7\n%PARSTART\n",
       [](genomevar& g) {
         // Each keyword gets a name of its own, so a name stored in the wrong member shows up as a
         // mismatch.
         g.mapfile = name150("m1");
         g.mkfile = name150("m2");
         g.pdgfile = name150("m3");
         g.idbasefile = name150("m4");
         g.gmatrixfile = name150("m5");
         g.igmatrixfile = name150("m6");
         g.amatrixfile = name150("m7");
       }},
      {"a lower-case keyword is not recognised",
       "$mapfile\nother.dat\n%PARSTART\n",
       nullptr,
       {"\"$mapfile\" is not a keyword of the file-name section"}},
      {"a PLINK fileset prefix", "$PLINKFILE\n'data/herd'\n%PARSTART\n",
       [](genomevar& g) { g.plinkfile = name150("data/herd"); }},
      {"a VCF file", "$VCFFILE\n'data/herd.vcf.gz'\n%PARSTART\n",
       [](genomevar& g) { g.vcffile = name150("data/herd.vcf.gz"); }},
      {"comment lines and blank lines are passed over",
       "# files\n\n$MAPFILE\n\n  \nx.dat\nsome words here\n%PARSTART\n",
       [](genomevar& g) { g.mapfile = name150("x.dat"); }},
      {"the filler takes the next line as its value and changes nothing",
       "nosenseanyway\n$MAPFILE\nx.dat\n%PARSTART\n", nullptr},
      {"the last entry of a keyword wins", "$MAPFILE\na.dat\n$MAPFILE\nb.dat\n%PARSTART\n",
       [](genomevar& g) { g.mapfile = name150("b.dat"); }},
      {"keyword and value on one line: the value comes from the next line, with a warning",
       "$MAPFILE a.dat\nb.dat\n%PARSTART\n",
       [](genomevar& g) { g.mapfile = name150("b.dat"); },
       {"line 1: the value of $MAPFILE must be on the next line; 'a.dat' on the keyword's line is "
        "ignored"}},
      {"a file keyword with its value on its line before %PARSTART takes %PARSTART as its value",
       "$PEDIGREEFILE pedigree.dat\n%PARSTART\n$OUT_AINV\n1\n",
       [](genomevar& g) { g.pdgfile = name150("%PARSTART"); },
       {"line 1: the value of $PEDIGREEFILE must be on the next line; 'pedigree.dat'",
        "line 3: \"$OUT_AINV\" is not a keyword of the file-name section", kNoSection}},
      {"a keyword's line holding a null value after it",
       "$MAPFILE ,\nb.dat\n%PARSTART\n",
       [](genomevar& g) { g.mapfile = name150("b.dat"); },
       {"line 1: the value of $MAPFILE must be on the next line; what follows it"}},
      {"a numeric keyword in the first section is skipped, then its value line",
       "$MINMAF\n0.5\n%PARSTART\n",
       nullptr,
       {"line 1: \"$MINMAF\" is not a keyword of the file-name section"}},
      {"a numeric keyword whose value line is a file keyword",
       "$MINMAF\n$MARKERFILE\nm.dat\n%PARSTART\n",
       [](genomevar& g) { g.mkfile = name150("m.dat"); },
       {"\"$MINMAF\" is not a keyword of the file-name section"}},
      {"a delimited name with blanks and a slash",
       "$MAPFILE\n'my data/map 1.dat'\n$MARKERFILE\n\"a,b/c d\"\n%PARSTART\n",
       [](genomevar& g) {
         // Either kind of quote keeps blanks, commas and slashes inside the name; unquoted, each
         // of these would end it.
         g.mapfile = name150("my data/map 1.dat");
         g.mkfile = name150("a,b/c d");
       }},
      {"an undelimited name ends at the slash, with a warning",
       "$MAPFILE\ndata/map.dat\n%PARSTART\n",
       [](genomevar& g) { g.mapfile = name150("data"); },
       {"line 2: the name of $MAPFILE ends at its slash (an unquoted slash ends a value): 'data' "
        "is read and '/map.dat' is ignored; quote a name with a slash: 'data/map.dat'"}},
      {"an undelimited absolute name reads as no name, with a warning",
       "$MAPFILE\n/data/map.dat extra\n$HINVFILE\nresults/Hinv.txt\n%PARSTART\n$OUT_HINV\n1\n",
       [](genomevar& g) {
         // mapfile is not set here: the unquoted slash comes first, so nothing is read for it and
         // the default stays. For $HINVFILE the text before the slash is kept.
         g.hinvfile = name150("results");
         // Asking for the file also keeps away the warning that $HINVFILE is named without
         // $OUT_HINV being 1, which leaves exactly the two warnings about slashes.
         g.out_hinv = 1;
       },
       {"line 2: the name of $MAPFILE starts with a slash, which ends an unquoted value: no name "
        "is read and $MAPFILE stays 'map.dat'; quote a name with a slash: '/data/map.dat'",
        "line 4: the name of $HINVFILE ends at its slash"}},
      {"a delimited name followed by a slash",
       "$MAPFILE\n'data'/map.dat\n%PARSTART\n",
       [](genomevar& g) { g.mapfile = name150("data"); },
       {"'data' is read and '/map.dat' is ignored"}},
      {"a name longer than 150 characters is cut", "$PEDIGREEFILE\n" + long_name + "\n%PARSTART\n",
       [&](genomevar& g) { g.pdgfile = long_name.substr(0, 150); }},
      {"the section line is the first value of its line", "%PARSTART  trailing words\n$G_ADD\n2\n",
       [](genomevar& g) { g.g_add = 2.0; }},
      {"a file keyword right before %PARSTART takes that line as its name",
       "$GMATRIXFILE\n%PARSTART\n$MINMAF\n0.5\n",
       [](genomevar& g) { g.gmatrixfile = name150("%PARSTART"); },
       {"line 3: \"$MINMAF\" is not a keyword of the file-name section", kNoSection}},
      {"CR LF line ends",
       "$MAPFILE\r\n'a b.dat'\r\n$MARKERFILE\r\nm.dat\r\n%PARSTART\r\n$AGSCALE\r\n2\r\n",
       [](genomevar& g) {
         // The carriage return must belong to the line end: if it were kept, the unquoted name
         // would be "m.dat" plus one more character, and neither the section line nor the keywords
         // would match.
         g.mapfile = name150("a b.dat");
         g.mkfile = name150("m.dat");
         g.agscale = 2;
       }},
  };
  for (const Case& c : cases) check(c);
}

TEST(Parameters, FileEndsBeforeTheNumericSection) {
  // A text without a numeric section is no error: the names read so far are kept and one warning
  // tells of the missing line. The filler may even stand last without a value, whereas a file
  // keyword in that place is fatal.
  const Case cases[] = {
      {"an empty file", "", nullptr, {kNoSection}},
      {"file names only",
       "$MAPFILE\na.dat\n$AMATRIXFILE\nA.txt\n",
       [](genomevar& g) {
         g.mapfile = name150("a.dat");
         g.amatrixfile = name150("A.txt");
       },
       {kNoSection}},
      {"%parstart in lower case: the numeric keywords are read against the file keywords",
       "$MAPFILE\na.dat\n%parstart\n$MINMAF\n0.5\n$OUT_GMATRIX\n1\n$MARKERFILE\nm.dat\n",
       [](genomevar& g) {
         // The lower-case %parstart is an unknown line, so the first section goes on. That is why
         // $MARKERFILE after it is still read, while the two numeric keywords only give warnings
         // and leave their settings alone.
         g.mapfile = name150("a.dat");
         g.mkfile = name150("m.dat");
       },
       {"line 4: \"$MINMAF\"", "line 6: \"$OUT_GMATRIX\"", kNoSection}},
      {"the filler as the last line",
       "$MAPFILE\na.dat\nnosenseanyway\n",
       [](genomevar& g) { g.mapfile = name150("a.dat"); },
       {kNoSection}},
  };
  for (const Case& c : cases) check(c);
}

TEST(Parameters, NumericSection) {
  // 40 numeric entries and, below, 15 file entries, each repeating one keyword with a growing
  // value. The last value must win, 40 and map15.dat, so a reader that stopped at 30 or 10 entries
  // would show an earlier one.
  std::string many_numbers = "%PARSTART\n";
  for (int i = 1; i <= 40; ++i) many_numbers += "$FREQMETHOD\n" + std::to_string(i) + "\n";
  std::string many_files;
  for (int i = 1; i <= 15; ++i) many_files += "$MAPFILE\nmap" + std::to_string(i) + ".dat\n";
  // Two cases turn on small details. "$G_ADD" and 14 blanks fill the 20 characters of a keyword,
  // so the x after them is the 21st and spoils the match. The item 0*x cannot be read at all and
  // ends the section without a warning, so the later $G_ADD 2 is not seen and g_add stays 1.
  const Case cases[] = {
      {"an empty second section", "$MAPFILE\na.dat\n%PARSTART\n\n\n",
       [](genomevar& g) { g.mapfile = name150("a.dat"); }},
      {"all twelve numeric keywords",
       "%PARSTART\n$MINMAF\n0.05\n$FREQMETHOD\n2\n$SCALEMETHOD\n3\n$DIAG_ADD\n0.5\n$G_ADD\n0.25\n"
       "$DIAG_ONE\n1.5\n$PROP_A_to_G\n0.125\n$CAL_DET\n1\n$OUT_GMATRIX\n1\n$OUT_IGMATRIX\n2\n"
       "$OUT_AMATRIX\n1\n$AGSCALE\n2\n",
       [](genomevar& g) {
         // Every value here differs from the default of its setting, so a keyword that was not
         // read cannot go unnoticed.
         g.minmaf = 0.05;
         g.freqmethod = 2;
         g.scalemethod = 3;
         g.diag_add = 0.5;
         g.g_add = 0.25;
         g.diag_one = 1.5;
         g.p_amatrix = 0.125;
         g.detneed = 1;
         g.out_g = 1;
         g.out_ig = 2;
         g.out_a = 1;
         g.agscale = 2;
       }},
      {"the binary output format", "%PARSTART\n$OUT_FORMAT\n1.95\n",
       [](genomevar& g) {
         // An integer setting is read as a real, raised by about 0.1 and cut towards zero: 1.95
         // becomes 2.05 and then 2.
         g.out_format = 2;
         binary_single_step_names(g);
       }},
      {"the genotype QC",
       "$QCFILE\n'out/qc'\n%PARSTART\n$CALLRATE_LOCUS\n0.95\n$CALLRATE_ANIMAL\n0.9\n"
       "$HWE_PVALUE\n1e-6\n$MENDEL_LOCUS\n0.05\n$MENDEL_PAIR\n0.02\n",
       [](genomevar& g) {
         g.qcfile = name150("out/qc");
         g.callrate_locus = 0.95;
         g.callrate_animal = 0.9;
         g.hwe_pvalue = 1e-6;
         g.mendel_locus = 0.05;
         g.mendel_pair = 0.02;
       }},
      {"a real is stored as read: 0.001 is not the default", "%PARSTART\n$MINMAF\n0.001\n",
       [](genomevar& g) { g.minmaf = 0.001; }},
      {"exponents", "%PARSTART\n$MINMAF\n1e-3\n$DIAG_ADD\n1.0D-2\n$FREQMETHOD\n1.0d1\n",
       [](genomevar& g) {
         // E, D and d all introduce an exponent. The last entry shows one on an integer setting:
         // 1.0d1 is 10, which becomes 10.1 and is cut back to 10.
         g.minmaf = 0.001;
         g.diag_add = 0.01;
         g.freqmethod = 10;
       }},
      {"a lower-case keyword is not recognised",
       "%PARSTART\n$minmaf\n0.5\n$Out_GMatrix\n1\n",
       nullptr,
       {"line 2: \"$minmaf\"", "line 4: \"$Out_GMatrix\""}},
      {"the mixed-case keyword must match exactly",
       "%PARSTART\n$PROP_A_TO_G\n0.5\n",
       nullptr,
       {"\"$PROP_A_TO_G\" is not a keyword of the numeric section"}},
      {"trailing blanks of a delimited keyword do not matter", "%PARSTART\n'$G_ADD   '\n0.5\n",
       [](genomevar& g) { g.g_add = 0.5; }},
      {"a keyword item must be blank after its first 20 characters",
       "%PARSTART\n'$G_ADD" + std::string(14, ' ') + "x'\n0.5\n",
       nullptr,
       {"\"$G_ADD              x\" is not a keyword of the numeric section"}},
      {"an error in a keyword line ends the section", "%PARSTART\n$G_ADD\n1\n0*x\n$G_ADD\n2\n",
       [](genomevar& g) { g.g_add = 1.0; }},
      {"the filler takes the next line as its value and changes nothing",
       "%PARSTART\nm7sb63jfdh\n$FREQMETHOD\n2\n", nullptr},
      {"the filler with a number", "%PARSTART\nm7sb63jfdh\n7\n$CAL_DET\n1\n",
       [](genomevar& g) { g.detneed = 1; }},
      {"keyword and value on one line: the value comes from the next line, with a warning",
       "%PARSTART\n$MINMAF 0.5\n0.25\n",
       [](genomevar& g) { g.minmaf = 0.25; },
       {"line 2: the value of $MINMAF must be on the next line; '0.5'"}},
      {"blank lines between a keyword and its value", "%PARSTART\n$G_ADD\n\n \n0.5\n",
       [](genomevar& g) { g.g_add = 0.5; }},
      {"the rest of a value line is discarded",
       "%PARSTART\n$G_ADD\n0.5 $MINMAF\n0.2\n",
       [](genomevar& g) { g.g_add = 0.5; },
       {"line 3: the value line of $G_ADD holds more than its value; '0.5' is taken"}},
      {"a decimal comma reads as two values",
       "%PARSTART\n$MINMAF\n0,05\n",
       [](genomevar& g) { g.minmaf = 0.0; },
       {"value line of $MINMAF holds more than its value; '0'"}},
      {"a file keyword in the second section is skipped, then its value line",
       "%PARSTART\n$MAPFILE\nz.dat\n",
       nullptr,
       {"\"$MAPFILE\" is not a keyword of the numeric section"}},
      {"a file keyword whose value line is a numeric keyword",
       "%PARSTART\n$MAPFILE\n$MINMAF\n0.5\n",
       [](genomevar& g) { g.minmaf = 0.5; },
       {"\"$MAPFILE\" is not a keyword of the numeric section"}},
      {"the last entry of a keyword wins", "%PARSTART\n$MINMAF\n0.1\n$G_ADD\n1\n$MINMAF\n0.2\n",
       [](genomevar& g) {
         // The repeated $MINMAF replaces only its own earlier value; the $G_ADD between the two
         // entries is kept.
         g.minmaf = 0.2;
         g.g_add = 1.0;
       }},
      {"more than 30 numeric entries", many_numbers, [](genomevar& g) { g.freqmethod = 40; }},
      {"more than 10 file-name entries", many_files + "%PARSTART\n",
       [](genomevar& g) { g.mapfile = name150("map15.dat"); }},
      {"single-step files named but not asked for: a warning each",
       "$AINVFILE\nA.txt\n$HINVFILE\nH.txt\n$A22INVFILE\nA22\n$GA22INVFILE\nGA22\n%PARSTART\n"
       "$OUT_HINV\n2\n$OUT_A22INV\n1\n",
       [](genomevar& g) {
         // A name is stored whether or not its file is asked for. $OUT_HINV is 2, and only 1 asks
         // for the file, so $HINVFILE still gets its warning while $OUT_A22INV 1 spares
         // $A22INVFILE. The warnings come in a fixed order of keywords, with $GA22INVFILE ahead of
         // $HINVFILE although it stands later in the text.
         g.ainvfile = name150("A.txt");
         g.hinvfile = name150("H.txt");
         g.a22invfile = name150("A22");
         g.ga22invfile = name150("GA22");
         g.out_hinv = 2;
         g.out_a22inv = 1;
       },
       {"line 1: $AINVFILE names A.txt, but $OUT_AINV is not 1: the file will not be written",
        "line 7: $GA22INVFILE names GA22, but $OUT_GA22INV is not 1",
        "line 3: $HINVFILE names H.txt, but $OUT_HINV is not 1"}},
      {"single-step files not named take names of the binary format",
       "$HINVFILE\nH.txt\n%PARSTART\n$OUT_FORMAT\n2\n$OUT_HINV\n1\n",
       [](genomevar& g) {
         // The binary names come first and H.txt then replaces one of them: a name given in the
         // file wins over the default that goes with the format.
         binary_single_step_names(g);
         g.hinvfile = name150("H.txt");
         g.out_format = 2;
         g.out_hinv = 1;
       }},
      {"single-step files not named under $OUT_FORMAT 1", "%PARSTART\n$OUT_FORMAT\n1\n",
       [](genomevar& g) {
         // Format 1 gives the same default names as format 2.
         binary_single_step_names(g);
         g.out_format = 1;
       }},
      {"a second %PARSTART line is an unknown line", "%PARSTART\n$G_ADD\n1\n%PARSTART\n$G_ADD\n2\n",
       [](genomevar& g) { g.g_add = 2.0; }},
  };
  for (const Case& c : cases) check(c);
}

TEST(Parameters, IntegerConversion) {
  // The rule behind the rows is to add the bias and cut towards zero. 0.85 gives 0.95 and so 0; -1
  // gives -0.9 and so 0; -1.5 gives -1.4 and so -1. At the lower limit -2147483648 gives
  // -2147483647.9, which is cut to -2147483647, so it takes -2147483649 to reach the lowest 32-bit
  // value.
  struct Row {
    const char* value;
    // The lowest value is written as -2147483647 - 1 because 2147483648, which the compiler reads
    // before the minus sign, does not fit in a 32-bit int.
    std::int32_t want;
  } rows[] = {
      {"1", 1},
      {"0.9", 1},
      {"0.85", 0},
      {"2.95", 3},
      {"-1", 0},
      {"-1.5", -1},
      {"0.95", 1},
      {"2", 2},
      {"-0.05", 0},
      // The bias is the single-precision 0.1 widened, a little above the decimal 0.1.
      {"0.8999999999", 1},
      {"0.899999998", 0},
      {"2147483647", 2147483647},
      {"2147483647.85", 2147483647},
      {"-2147483648", -2147483647},
      {"-2147483649", -2147483647 - 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    // The s suffix makes the first piece a std::string; two plain character pointers could not be
    // added.
    const Parsed p = parse("%PARSTART\n$OUT_GMATRIX\n"s + r.value + "\n");
    EXPECT_EQ(p.g.out_g, r.want);
  }
}

// The limits apply after the bias and the cut: -2147483649 is still accepted in the conversion
// test, but -2147483650 becomes -2147483649.9 and is cut to a number below the 4-byte range.
TEST(Parameters, FatalErrorsNameTheFileTheKeywordAndTheLine) {
  struct Row {
    const char* name;
    std::string content;
    const char* keyword;
    // The line the message must name, counted from 1 with blank lines included. It is the value's
    // line when the value is bad, and the keyword's own line when the text ends before any value.
    int line;
  } rows[] = {
      {"a numeric keyword at the end of the file", "%PARSTART\n$MINMAF\n", "$MINMAF", 2},
      {"a numeric keyword followed by blank lines only", "%PARSTART\n$G_ADD\n\n  \n", "$G_ADD", 2},
      {"a value that is not a number", "%PARSTART\n$MINMAF\nabc\n", "$MINMAF", 3},
      {"a keyword where the value should be", "%PARSTART\n\n$MINMAF\n$FREQMETHOD\n2\n", "$MINMAF",
       4},
      {"a value with a bad exponent", "%PARSTART\n$DIAG_ADD\n1e\n", "$DIAG_ADD", 3},
      {"a null value", "%PARSTART\n$DIAG_ONE\n,\n", "$DIAG_ONE", 3},
      {"a slash for a value", "%PARSTART\n$DIAG_ONE\n/\n", "$DIAG_ONE", 3},
      {"an integer setting above the 4-byte range", "%PARSTART\n$FREQMETHOD\n2147483648\n",
       "$FREQMETHOD", 3},
      {"an integer setting far above the 4-byte range", "%PARSTART\n$CAL_DET\n3e9\n", "$CAL_DET",
       3},
      {"an integer setting below the 4-byte range", "%PARSTART\n$OUT_AMATRIX\n-2147483650\n",
       "$OUT_AMATRIX", 3},
      {"a file keyword at the end of the file", "$MAPFILE\n", "$MAPFILE", 1},
      {"a file keyword followed by blank lines only", "\n$IGMATRIXFILE\n\n\n", "$IGMATRIXFILE", 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string what = test::error_of([&] { parse(r.content); }, kExitInput);
    EXPECT_NE(what.find("par.dat"), std::string::npos) << what;
    EXPECT_NE(what.find(r.keyword), std::string::npos) << what;
    EXPECT_NE(what.find("line " + std::to_string(r.line)), std::string::npos) << what;
  }
}

// A 16-byte buffer refills inside keywords, values and line ends: the settings and the
// diagnostics are those of the same text in memory.
TEST(Parameters, TinyBufferFileReadsLikeMemory) {
  // The quoted name alone is 36 characters long, more than two buffers, so it has to be put
  // together across refills. Line ends of two bytes and a blank line before a value are in the
  // text as well.
  const std::string content =
      "# parameters of a test run\r\n$MAPFILE\r\n'a directory/with a long name/map.dat'\r\n"
      "$MARKERFILE   trailing\r\nmarkers.txt\r\n%PARSTART\r\n$MINMAF\r\n\r\n1.0D-2\r\n"
      "$PROP_A_to_G\r\n0.25\r\n$OUT_IGMATRIX\r\n0.95\r\n";
  test::TempDir dir;
  dir.write("par.dat", content);
  genomevar from_file, from_memory;
  std::vector<std::string> w1, w2;
  FreeReader file((dir.path() / "par.dat").string(), 16);
  read_parameters(from_file, file, w1);
  FreeReader memory = FreeReader::from_string(content, "par.dat");
  read_parameters(from_memory, memory, w2);
  EXPECT_EQ(settings(from_file), settings(from_memory));
  EXPECT_EQ(file_name(from_file.mapfile), "a directory/with a long name/map.dat");
  // 0.95 plus the bias is 1.05, cut to 1. This and the name above are checked directly, as the
  // comparison of both readings would also pass if both were wrong in the same way.
  EXPECT_EQ(from_file.out_ig, 1);

  // The word starts at byte 18 and the blanks after it run on to byte 67, well past the 16 bytes
  // that hold it. The message must still quote the whole word.
  dir.write("bad.dat", "%PARSTART\n$MINMAF\nnotanumber" + std::string(40, ' ') + "\n");
  FreeReader bad((dir.path() / "bad.dat").string(), 16);
  genomevar g;
  std::vector<std::string> w3;
  const std::string what = test::error_of([&] { read_parameters(g, bad, w3); }, kExitInput);
  EXPECT_NE(what.find("notanumber"), std::string::npos) << what;
}

// ---------------------------------------------------------------------------------------------
// The echo.

std::string echo(const genomevar& g) {
  // Writes the echo to a file in a temporary folder and returns its text, so the tests see the
  // bytes as they reach the disk. The folder has to outlive the read at the end.
  test::TempDir dir;
  const std::string path = (dir.path() / "echo.txt").string();
  {
    OutFile file = OutFile::create(path);
    RecordWriter w(file);
    // write_echo takes the genotype source as well as the settings. The source is a temporary that
    // lives until this call has returned.
    write_echo(g, *genotype::make_source(g, "par.dat"), w);
    // The file is closed before it is read back, so that output still held in a buffer is not
    // missed.
    file.close();
  }
  return dir.read("echo.txt");
}

// A file-name record: the 19-character label with the first 60 characters of the name, then the
// next 79, then the last 11.
std::string file_record(const std::string& line1) {
  // Fits only names of up to 60 characters, whose second and third lines are blank. line1 holds
  // the label and the name and must not exceed 80 characters, or the unsigned subtraction would
  // wrap round. The map record has 27 characters and so gets 53 blanks.
  return line1 + std::string(80 - line1.size(), ' ') + "\n" + std::string(80, ' ') + "\n" +
         std::string(12, ' ') + "\n";
}

// A file holding only "%PARSTART": every default, with the single-precision constants and the
// default texts of the file names.
TEST(ParametersEcho, OnlyParstart) {
  const Parsed p = parse("%PARSTART\n");
  // Compared character by character, so the spelling of the labels and default texts, the column
  // widths and the line of one blank are all part of what must come out. The 0.001 and 0.01 show
  // the digits of their single-precision values.
  const std::string want =
      " Minimum MAF                                          1.000000047497451E-003\n"
      " Method to calculate allele frequency                          1\n"
      " Method to scale G-matrix                                      1\n"
      " Require for adjusting G to be the same scale of A             0\n"
      " Percentage of A-matrix to modify G-matrix            0.000000000000000E+000\n"
      " The value to be added to diagonal of G-matrix        9.999999776482582E-003\n"
      " The value to be added to all elevents of G-matrix    0.000000000000000E+000\n"
      " Re-scale mean of diagonals of G-matrix being one     0.000000000000000E+000\n"
      " Require for calculating determinant of G-matrix               0\n"
      " Require for output of G-matrix                                0\n"
      " Require for output of inv_G-matrix                            0\n"
      " Require for output of A-matrix                                0\n"
      " \n" +
      file_record(" Map file=          map.dat") + file_record(" Marker file=       marker.dat") +
      file_record(" Pedigree file=     pedigree file not availbale") +
      file_record(" ID-base pop file=  idbase file file not availbale") +
      file_record(" Output-Gmatrix=    gmatrix file not availbale") +
      file_record(" Output-InvGmatrix= igmatrix file not availbale") +
      file_record(" Output-Amatrix=    amatrix file not availbale");
  EXPECT_EQ(echo(p.g), want);
  EXPECT_TRUE(p.warnings.empty());
}

// A PLINK prefix stands in both genotype-file records; nothing else of the echo changes.
TEST(ParametersEcho, PlinkPrefixReplacesTheMapAndMarkerFiles) {
  // The baseline has the same map file and format as the second text, so $PLINKFILE is the only
  // difference between the two echoes.
  const std::string plain = echo(parse("$MAPFILE\nm.map\n%PARSTART\n$OUT_FORMAT\n1\n").g);
  const std::string out =
      echo(parse("$MAPFILE\nm.map\n$PLINKFILE\n'data/herd'\n%PARSTART\n$OUT_FORMAT\n1\n").g);
  std::string want = plain;
  // One record shows a name given in the file and the other a default; the prefix must take the
  // place of both.
  for (const std::string old : {" Map file=          m.map", " Marker file=       marker.dat"}) {
    const std::size_t at = want.find(old);
    // replace() below would throw on a position that was not found, so the test stops here and
    // prints the echo instead.
    ASSERT_NE(at, std::string::npos) << want;
    // The first line of the record: the 20-character label and 60 characters of the name.
    want.replace(at, 80, old.substr(0, 20) + "data/herd" + std::string(51, ' '));
  }
  EXPECT_EQ(out, want);
}

TEST(ParametersEcho, ReadSettingsAndALongName) {
  // 60, 79 and 11 characters are exactly the shares of the three lines of a record, so each line
  // must hold a single letter and a split in the wrong place shows at once.
  const std::string name = std::string(60, 'a') + std::string(79, 'b') + std::string(11, 'c');
  // -1.5 goes through the integer conversion, -1.4 cut to -1, and the echo must show the stored
  // -1.
  const Parsed p = parse("$MARKERFILE\n" + name + "\n%PARSTART\n$MINMAF\n0.5\n$AGSCALE\n-1.5\n");
  const std::string out = echo(p.g);
  // 0.5 is written without an exponent, and five blanks stand where a small value such as 0.001
  // has its E-003. The pattern includes them and the line end, so the width is checked too.
  EXPECT_NE(
      out.find(" Minimum MAF                                          0.500000000000000     \n"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find(" Require for adjusting G to be the same scale of A            -1\n"),
            std::string::npos)
      << out;
  // The second and third lines each begin with one blank before their part of the name. No padding
  // follows the parts, as the name fills all 150 places.
  EXPECT_NE(out.find(" Marker file=       " + std::string(60, 'a') + "\n " + std::string(79, 'b') +
                     "\n " + std::string(11, 'c') + "\n"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace relmat

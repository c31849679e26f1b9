// Inputs named .gz: the map, marker, pedigree and list files read decompressed (BGZF or plain
// gzip) give the run of the plain files, and one cut short or damaged is status 2 naming it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/inputs.hpp"
#include "base/outfile.hpp"
#include "support/test_support.hpp"

namespace relmat {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

const fs::path kHerd =
    fs::path(RELMAT_SOURCE_DIR) / "tests" / "data" / "runs" / "ped_agscale1_all_outputs";

// `content` as the BGZF file `name` in `d`, through the result writer.
void write_bgzf(const TempDir& d, const std::string& name, const std::string& content) {
  OutFile f =
      OutFile::create_result((d.path() / name).string(), InputRegistry(), Packing::kGzipByName);
  f.put(content);
  f.close();
}

// `content` as the plain gzip file `name` in `d` (one gzip member, no BGZF blocks).
void write_gzip(const TempDir& d, const std::string& name, const std::string& content) {
  d.write(name + ".plain", content);
  const std::string cmd = "gzip -c '" + (d.path() / (name + ".plain")).string() + "' > '" +
                          (d.path() / name).string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// The console without the settings echo's file-name records, which name the .gz files.
std::string without_names(const std::string& console) {
  std::string r;
  for (const std::string& line : test::lines_of(test::mask_console(console))) {
    if (line.find("file=") == std::string::npos) r += line + "\n";
  }
  return r;
}

std::string par(const std::string& geno, const std::string& map, const std::string& ped,
                const std::string& keep) {
  return "$MAPFILE\n" + map + "\n$MARKERFILE\n" + geno + "\n$PEDIGREEFILE\n" + ped +
         "\n$GMATRIXFILE\nG.txt\n$IGMATRIXFILE\niG.txt\n$AMATRIXFILE\nA.txt\n$KEEPFILE\n" + keep +
         "\n%PARSTART\n$AGSCALE\n1\n$OUT_AMATRIX\n1\n$OUT_GMATRIX\n1\n$OUT_IGMATRIX\n1\n"
         "$CAL_DET\n1\n";
}

TEST(GzipInputs, ReadAsThePlainFiles) {
  const std::string geno = test::read_file(kHerd / "geno.txt");
  std::string keep;
  for (const std::string& line : test::lines_of(geno)) {
    if (keep.size() < 40) keep += line.substr(0, line.find(' ')) + "\n";
  }
  TempDir plain;
  for (const char* f : {"geno.txt", "snp.map", "ped.txt"}) {
    plain.write(f, test::read_file(kHerd / f));
  }
  plain.write("keep.txt", keep);
  plain.write("par.dat", par("geno.txt", "snp.map", "ped.txt", "keep.txt"));
  const test::RunResult want = test::run_relmat_in(plain.path());
  ASSERT_EQ(want.status, 0) << want.err;

  struct Case {
    const char* name;
    void (*write)(const TempDir&, const std::string&, const std::string&);
  };
  const Case cases[] = {{"bgzf", write_bgzf}, {"plain gzip", write_gzip}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    for (const char* f : {"geno.txt", "snp.map", "ped.txt", "keep.txt"}) {
      c.write(d, std::string(f) + ".gz", plain.read(f));
    }
    d.write("par.dat", par("geno.txt.gz", "snp.map.gz", "ped.txt.gz", "keep.txt.gz"));
    const test::RunResult got = test::run_relmat_in(d.path());
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, want.err);
    EXPECT_EQ(without_names(got.out), without_names(want.out));
    for (const char* f : {"G.txt", "iG.txt", "A.txt"}) EXPECT_EQ(d.read(f), plain.read(f)) << f;
  }
}

TEST(GzipInputs, CutShortIsStatus2NamingTheFile) {
  const std::string geno = test::read_file(kHerd / "geno.txt");
  TempDir whole;
  write_bgzf(whole, "b.gz", geno);
  write_gzip(whole, "g.gz", geno);
  const std::string bgzf = whole.read("b.gz"), gzip = whole.read("g.gz");
  ASSERT_GT(bgzf.size(), 28u);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      // A BGZF file without its end-of-file block: cut at a block boundary.
      {"bgzf without its last block", bgzf.substr(0, bgzf.size() - 28)},
      {"bgzf cut inside a block", bgzf.substr(0, bgzf.size() / 2)},
      {"gzip cut inside its stream", gzip.substr(0, gzip.size() / 2)},
      {"gzip without its trailer", gzip.substr(0, gzip.size() - 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    for (const char* f : {"snp.map", "ped.txt"}) d.write(f, test::read_file(kHerd / f));
    d.write("geno.txt.gz", c.bytes);
    d.write("par.dat",
            "$MAPFILE\nsnp.map\n$MARKERFILE\ngeno.txt.gz\n$GMATRIXFILE\nG.txt\n"
            "%PARSTART\n$OUT_GMATRIX\n1\n");
    const test::RunResult r = test::run_relmat_in(d.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "relmat: geno.txt.gz: the compressed file is cut short or damaged (it does not "
              "decompress to its end); compress it again, or give the plain file\n");
    EXPECT_FALSE(d.exists("G.txt"));
  }
}

}  // namespace
}  // namespace relmat

// Malformed and hostile inputs, end to end: each row sets up a run directory, runs relmat and
// states the outcome. Whatever arrives, a run either gives its defined result or stops with a
// diagnostic naming the file and a nonzero status; it never crashes, hangs or leaves a partial
// result file behind status 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/memory.hpp"
#include "base/outfile.hpp"
#include "run/driver.hpp"
#include "support/test_support.hpp"

namespace relmat {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

// ---- Fixtures ---------------------------------------------------------------------------------

// Three loci, four animals (IDs 11, 7, 30, 5), every locus polymorphic.
const std::string kMap = "snp1\nsnp2\nsnp3\n";
// Each record is an animal ID and two allele codes per locus, in map order: 11 is 1 2 at snp1, 1 1
// at snp2 and 2 2 at snp3. Rows rely on this exact text. An appended record is record 5, and
// dropping the last 5 bytes takes one whole locus from animal 5.
const std::string kMarker =
    "11 1 2 1 1 2 2\n"
    "7 1 1 2 2 1 2\n"
    "30 2 2 1 2 1 1\n"
    "5 1 2 2 2 2 2\n";
const std::string kPedigree = "5 0 0\n7 0 0\n11 5 7\n30 5 7\n";
const std::string kBase = "11\n30\n";

// The two sections that a run on text genotypes needs. Rows use it in place of kFiles when a file
// must stay unnamed. It is 4 lines long and kFiles 14, and the line numbers in the expected
// diagnostics count from these lengths.
const std::string kMapMarker = "$MAPFILE\nsnp.map\n$MARKERFILE\ngeno.txt\n";
// The file-name section naming every file of the fixtures.
const std::string kFiles = kMapMarker +
                           "$PEDIGREEFILE\nped.txt\n$IDBASEFILE\nbase.txt\n"
                           "$GMATRIXFILE\nG.txt\n$IGMATRIXFILE\niG.txt\n$AMATRIXFILE\nA.txt\n";

std::string par(const std::string& numeric, const std::string& files = kFiles) {
  return files + "%PARSTART\n" + numeric;
}

// Writes the fixtures and a par.dat with `numeric` settings after %PARSTART.
void standard(const TempDir& d, const std::string& numeric = "$OUT_GMATRIX\n1\n") {
  // All four inputs are written whatever the settings ask for. A row then removes or overwrites
  // the one it is about, so a failure can be put down to that file alone. The pedigree and the
  // base list are there even for runs that do not read them, which the rows on overwritten inputs
  // rely on.
  d.write("snp.map", kMap);
  d.write("geno.txt", kMarker);
  d.write("ped.txt", kPedigree);
  d.write("base.txt", kBase);
  d.write("par.dat", par(numeric));
}

// The marker file's genotypes as the PLINK fileset herd.bed/.bim/.fam (allele 1 is code 1,
// allele 2 code 2): a byte a locus, animal 11 in the low bits, .bed codes 00 for 1 1, 10 for 1 2
// and 11 for 2 2.
const std::string kBed = std::string("\x6c\x1b\x01", 3) + "\xb2\xec\xcb";
// Rows cut this text by byte offset: a record is 17 bytes, so substr(0, 17) is the whole line of
// snp1 and substr(17) the other two. A change in the length of a field moves those cuts into the
// middle of a record.
const std::string kBim = "1 snp1 0 100 1 2\n1 snp2 0 200 1 2\n1 snp3 0 300 1 2\n";
// The order of the lines ties an ID to its bit pair in the .bed. The first record is 14 bytes and
// the second 13, so offsets 14 and 27 used by the rows fall on line starts, and leaving out bytes
// 14 to 26 removes animal 7.
const std::string kFam = "h 11 0 0 1 -9\nh 7 0 0 1 -9\nh 30 0 0 1 -9\nh 5 0 0 1 -9\n";
// kFiles still names the map and marker files, so both kinds of genotypes are on offer. The rows
// show that the fileset is the one used: with a .fam of three lines G holds three animals,
// although geno.txt lists four.
const std::string kPlinkFiles = "$PLINKFILE\nherd\n" + kFiles;

// The fixtures with the PLINK fileset as the genotypes.
void with_plink(const TempDir& d, const std::string& numeric = "$OUT_GMATRIX\n1\n") {
  // This call also writes a par.dat without $PLINKFILE. The last write of this function replaces
  // it, so that write has to stay after this call.
  standard(d);
  // The first byte after the three header bytes is b2, in bits 10 11 00 10. Read from the low end
  // this gives 1 2 for animal 11, 1 1 for 7, 2 2 for 30 and 1 2 for 5, the snp1 column of
  // geno.txt.
  d.write("herd.bed", kBed);
  d.write("herd.bim", kBim);
  d.write("herd.fam", kFam);
  d.write("par.dat", par(numeric, kPlinkFiles));
}

// Replaces the file `name` by a FIFO that a detached writer fills with its content once a reader
// opens it (the writer gives up after 30 s, so a run that never reads it leaves nothing behind).
void as_fifo(const TempDir& d, const std::string& name) {
  // The content has to be read before the file is removed. The writer process later works from its
  // own copy of this string, made by fork.
  const std::string content = d.read(name);
  const fs::path path = d.path() / name;
  // mkfifo fails on a name that exists, so the regular file has to go first.
  fs::remove(path);
  ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
  // Two forks are used so that the test neither waits for the writer nor leaves a zombie. The
  // child ends at once and is reaped below, while the grandchild stays to feed the pipe.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The writer is a grandchild, reaped by whoever adopts it.
    if (fork() != 0) _exit(0);
    // An inherited "ignore" setting would survive the fork. With the default action the writer
    // simply dies when the reader closes the pipe early.
    signal(SIGPIPE, SIG_DFL);
    // The open that follows blocks until a reader opens the pipe. The alarm's default action ends
    // the process, which is what bounds that wait, and the writes after it as well.
    alarm(30);
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    std::size_t done = 0;
    // A write may take less than it was offered, so `done` advances by what was accepted and the
    // loop goes on from there. A failed open skips the loop, and an error or a zero count ends it.
    // Either way the process comes to its _exit.
    while (fd >= 0 && done < content.size()) {
      const ssize_t w = write(fd, content.data() + done, content.size() - done);
      if (w <= 0) break;
      done += static_cast<std::size_t>(w);
    }
    // _exit rather than exit: the forked copy must not run the test program's exit handlers or
    // flush its buffered output a second time.
    _exit(0);
  }
  int st = 0;
  // Reaps the middle process, which exits right after its own fork, so this wait is short and does
  // not depend on whether the pipe is ever read.
  waitpid(child, &st, 0);
}

// Reserving the full length up front matters for the large rows: \" 1\" repeated 50,000,000 times
// is 100 MB, which would otherwise be copied again at each growth of the string.
std::string repeat(const std::string& s, std::size_t n) {
  std::string r;
  r.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) r += s;
  return r;
}

// Bytes 0x80-0xFF and NULs with a line feed now and then: no blank, comma, slash or digit, so
// the reading of such a file is fixed by its line count.
std::string garbage(std::size_t bytes, unsigned seed) {
  // The bytes depend on `bytes` and `seed` alone, so a row sees the same file on each run and a
  // failure can be repeated.
  std::string g(bytes, '\0');
  std::uint32_t x = seed;
  for (std::size_t i = 0; i < bytes; ++i) {
    // A linear congruential step modulo 2^32, by the wraparound of the unsigned type. The top byte
    // is used because the low bits of such a generator repeat after short periods.
    x = x * 1664525u + 1013904223u;
    const unsigned b = x >> 24;
    // Every 61st byte is a line feed. For the others an odd b gives NUL and an even b gives 0x80
    // plus b / 2, so 0x42 becomes 0xA1. In 4096 bytes there are 67 line feeds and 9 bytes after
    // the last one, hence the 68 loci that the map row expects.
    g[i] = (i % 61 == 60) ? '\n' : (b & 1) ? '\0' : static_cast<char>(0x80 | (b >> 1));
  }
  return g;
}

// `n` animals at the three loci, alternating two genotypes: a G of n x n.
std::string many_animals(int n) {
  // Two alternating genotypes keep all three loci polymorphic for any n from 2 up. What rows use
  // is the size: the text G file has n(n+1)/2 records of 49 bytes, so 40 animals make 40,180 bytes
  // and 2,000 animals about 98 MB.
  std::string m;
  for (int i = 1; i <= n; ++i)
    m += std::to_string(i) + (i % 2 ? " 1 2 1 1 2 2\n" : " 2 2 1 2 1 1\n");
  return m;
}

// 101, then 39 generations of selfing (F of 140 is 1 - 2^-39), then two offspring of 140 selfed,
// 141 and 142: their d is 2^-40, enough for A to have an inverse, and A among them is
// [2 - 2^-40, 2 - 2^-39; 2 - 2^-39, 2 - 2^-40], nearly singular.
std::string selfed_full_sibs() {
  std::string ped = "101 0 0\n";
  // The previous animal is both sire and dam, so the distance of F from 1 halves at each step: 0
  // for 101, 1/2 for 102, 3/4 for 103. The loop must run in this order, since each record names
  // the one before it.
  for (int i = 102; i <= 140; ++i)
    ped += std::to_string(i) + " " + std::to_string(i - 1) + " " + std::to_string(i - 1) + "\n";
  // With 140 as both parents, d is 1/2 - (F + F)/4 = (1 - F)/2, and F = 1 - 2^-39 gives 2^-40. The
  // diagonal of A for either sib is 1 + (2 - 2^-39)/2 = 2 - 2^-40, and between the sibs it is that
  // of 140 itself, 2 - 2^-39.
  return ped + "141 140 140\n142 140 140\n";
}
// One text for both routes to the inverse of A22: the dense and the sparse row expect the same
// warning word for word, so a change in one route's message alone fails a row.
const std::string kA22NearlySingular =
    "relmat: warning: A22 (A among the genotyped animals) is nearly singular (the estimate of its "
    "reciprocal condition number is below 1e-12): its inverse is unreliable";

void make_dir(const TempDir& d, const std::string& name) { fs::create_directory(d.path() / name); }

// Takes away all permission bits of the file. Root reads it nevertheless, so a row that calls this
// has to set needs_non_root or it would fail under root.
void make_unreadable(const TempDir& d, const std::string& name) {
  fs::permissions(d.path() / name, fs::perms::none);
}

// Puts a CR before each LF of a file that already exists. It does not look for a CR already there,
// so calling it twice on a file would give two per line.
void with_crlf(const TempDir& d, const std::string& name) {
  std::string s, t = d.read(name);
  for (char c : t) {
    if (c == '\n') s += '\r';
    s += c;
  }
  d.write(name, s);
}

// ---- Rows -------------------------------------------------------------------------------------

enum class Out { kEmpty, kNotEmpty, kAny };
using test::RunResult;
using test::Stdout;
constexpr int kAnyNonzero = -1;  // any status but 0, and no crash

// One row of the table, filled by designated initialisers. These must follow the order of
// declaration, so moving a field here breaks the rows that use it together with its neighbours.
// The first four fields are given in each row; the others have defaults that mean \"not checked\"
// or \"no limit\", except that standard output must not be empty and the time limit is 120 s.
struct Row {
  // Also the source of the test's name: row_name turns it into letters, digits and underscores.
  // Two names that differ in punctuation alone would become the same test name, which GoogleTest
  // refuses.
  const char* name;
  // Called once per test on a fresh folder, before the unchanged files are recorded and before the
  // run starts.
  std::function<void(const TempDir&)> setup;
  int status;                               // the exit status, or kAnyNonzero
  // An empty text is found in any output. With \"\" the row therefore asks nothing of standard
  // error, not even that it be empty; a row that must rule out a warning uses err_lacks.
  std::string err_has;                      // must appear on standard error
  Out out = Out::kNotEmpty;                 // standard output
  std::string out_has = "";                 // must appear on standard output
  std::vector<std::string> exist = {};      // files that must exist afterwards
  std::vector<std::string> not_exist = {};  // files that must not exist afterwards
  std::vector<std::string> unchanged = {};  // files whose content the run must not change
  // -1 leaves G.txt unchecked. 0 is a real demand: the file must exist and be empty, as for a run
  // without animals.
  int g_animals = -1;                       // G.txt must hold exactly this many animals' triangle
  // Such a run takes no process settings from the row: redirection, time limit, file size limit,
  // address space, signal, user and arguments are passed to the separate process alone. Setting
  // them together with this field has no effect.
  std::uint64_t memory_limit = 0;           // > 0: run in this process with this allocation limit
  // The checks on the closing line of the report apply to kFile alone, since the other targets
  // leave no complete report to look at.
  Stdout stdout_to = Stdout::kFile;
  bool needs_non_root = false;        // chmod 000 does not stop root from reading
  std::uint64_t file_size_limit = 0;  // > 0: RLIMIT_FSIZE of the run, in bytes
  unsigned timeout_s = 120;           // a run still going after this is a hang
  std::uint64_t address_space = 0;    // > 0: RLIMIT_AS of the run (ulimit -v), in bytes
  int signal = 0;                     // > 0: sent once a file of `signal_when` exists
  // The rows give both the final name and the temporary one, so the signal goes out whichever of
  // the two shows up first.
  std::vector<std::string> signal_when = {};
  // The test itself creates this file and holds the lock until the run is over, so the file also
  // exists afterwards.
  std::string locked = "";       // a file another run holds an advisory lock on
  std::uint64_t max_rss_mb = 0;  // > 0: the run's peak resident memory stays below this
  // The run as an unprivileged user when the test runs as root, so that a folder the setup made
  // read-only stops it (see test::RunOptions).
  bool unprivileged = false;
  std::string out_lacks = "";  // must not appear on standard output
  std::string err_lacks = "";  // must not appear on standard error
  std::vector<std::pair<std::string, std::string>> file_has = {};  // (file, text it must hold)
  // Files that must hold no number that is not one: no "nan" or "inf", in any case.
  std::vector<std::string> only_numbers = {};
  // Empty means that the program is started without arguments and takes par.dat from its working
  // folder.
  std::vector<std::string> args = {};  // the command line after the program name
};

// A folder `name` holding `file` with `content`: the run may write the file but add no file to
// the folder.
void read_only_folder(const TempDir& d, const std::string& name, const std::string& file,
                      const std::string& content) {
  // The file has to be in place before the folder loses its write permission, because a test that
  // does not run as root could not add it later.
  d.write(name + "/" + file, content);
  // 0777 without the execute bits is 0666: anyone may write the file itself. A refusal can then
  // come from the folder alone, which is the case the rows are after.
  fs::permissions(d.path() / name / file, fs::perms::all & ~fs::perms::owner_exec &
                                              ~fs::perms::group_exec & ~fs::perms::others_exec);
  // Read and execute for all, write for nobody (0555): entries can be listed and opened, but no
  // new name can be added. Root is not stopped by this, hence the `unprivileged` flag on the rows
  // that use it.
  fs::permissions(d.path() / name, fs::perms::owner_read | fs::perms::owner_exec |
                                       fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
}

// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter. Without
// it a failure would show the raw bytes of the Row.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// The animal call rate that removes every animal with a missing genotype.
const std::string kQcAnimal = "$CALLRATE_ANIMAL\n1\n";
// Each animal lacks one genotype (0 0): 11 and 5 at snp1, 7 at snp2, 30 at snp3. Their call rates
// are all 2/3, so a threshold of 1 removes all four.
const std::string kEveryAnimalMissing =
    "11 0 0 1 1 2 2\n7 1 1 0 0 1 2\n30 2 2 1 2 0 0\n5 0 0 2 2 2 2\n";
// Here animal 7, record 2, is the one without a genotype at snp2. At a threshold of 1 it goes, and
// 11, 30 and 5 stay.
const std::string kAnimal7Missing =
    "11 1 2 1 1 2 2\n7 1 1 0 0 1 2\n30 2 2 1 2 1 1\n5 1 2 2 2 2 2\n";

// The fixtures with `genotypes`, the animal call rate and the APY core file `core`.
void qc_core_file(const TempDir& d, const std::string& genotypes, const std::string& core) {
  // standard() comes first because geno.txt and par.dat are then overwritten. $COREFILE belongs to
  // the file-name section, so it is appended to kFiles and not to the numeric settings.
  standard(d);
  d.write("geno.txt", genotypes);
  d.write("core.txt", core);
  d.write("par.dat", par(kQcAnimal + "$OUT_IGMATRIX\n1\n", kFiles + "$COREFILE\ncore.txt\n"));
}

// The first 150 characters of k10000, the length at which a longer quoted name is cut. It must
// stand above kRows: objects of one file are initialised from top to bottom, and a row copies this
// string into its list of files.
const std::string k150(150, 'n');
const std::string k10000 = std::string(10000, 'n');

// clang-format off
const Row kRows[] = {
    // Missing, unreadable and wrong kinds of files.
    {.name = "par.dat missing",
     .setup = [](const TempDir&) {},
     .status = 2, .err_has = "par.dat", .out = Out::kEmpty},
    {.name = "par.dat is a directory",
     .setup = [](const TempDir& d) { make_dir(d, "par.dat"); },
     .status = 2, .err_has = "par.dat", .out = Out::kEmpty},
    {.name = "par.dat unreadable",
     .setup = [](const TempDir& d) { standard(d); make_unreadable(d, "par.dat"); },
     .status = 2, .err_has = "par.dat", .out = Out::kEmpty, .needs_non_root = true},
    {.name = "par.dat empty: the default map.dat is missing",
     .setup = [](const TempDir& d) { d.write("par.dat", ""); },
     .status = 2, .err_has = "map.dat"},
    {.name = "par.dat in another folder: a relative input name is looked for in the working "
             "directory, which is named",
     .setup = [](const TempDir& d) {
       // par.dat and snp.map move together, so the map lies right beside the parameter file that
       // names it. The run must still miss it, because a relative name counts from the working
       // directory and not from the folder of par.dat.
       standard(d);
       make_dir(d, "data");
       fs::rename(d.path() / "par.dat", d.path() / "data" / "par.dat");
       fs::rename(d.path() / "snp.map", d.path() / "data" / "snp.map");
     },
     .status = 2, .err_has = "snp.map: cannot open for reading: No such file or directory (looked "
                             "for in the working directory, /",
     .args = {"data/par.dat"}},
    {.name = "map file missing",
     .setup = [](const TempDir& d) { standard(d); fs::remove(d.path() / "snp.map"); },
     .status = 2, .err_has = "snp.map", .not_exist = {"G.txt"}},
    {.name = "marker file missing",
     .setup = [](const TempDir& d) { standard(d); fs::remove(d.path() / "geno.txt"); },
     .status = 2, .err_has = "geno.txt", .not_exist = {"G.txt"}},
    {.name = "map file is a directory",
     .setup = [](const TempDir& d) {
       standard(d);
       // The file has to be removed first: a directory cannot be created under a name that a
       // regular file holds.
       fs::remove(d.path() / "snp.map");
       make_dir(d, "snp.map");
     },
     .status = 2, .err_has = "snp.map"},
    {.name = "marker file is a directory",
     .setup = [](const TempDir& d) {
       standard(d);
       fs::remove(d.path() / "geno.txt");
       make_dir(d, "geno.txt");
     },
     .status = 2, .err_has = "geno.txt"},
    {.name = "map file unreadable",
     .setup = [](const TempDir& d) { standard(d); make_unreadable(d, "snp.map"); },
     .status = 2, .err_has = "snp.map", .needs_non_root = true},
    {.name = "marker file unreadable",
     .setup = [](const TempDir& d) { standard(d); make_unreadable(d, "geno.txt"); },
     .status = 2, .err_has = "geno.txt", .needs_non_root = true},
    {.name = "map file is a dangling symbolic link",
     .setup = [](const TempDir& d) {
       standard(d);
       fs::remove(d.path() / "snp.map");
       // The link exists but its target does not, so a look at the name itself succeeds while
       // opening it fails.
       fs::create_symlink("nowhere.map", d.path() / "snp.map");
     },
     .status = 2, .err_has = "snp.map"},
    {.name = "map file is a symbolic link to itself",
     .setup = [](const TempDir& d) {
       standard(d);
       fs::remove(d.path() / "snp.map");
       // The link leads to itself, so resolving the name gives up with an error after a bounded
       // number of steps instead of going round for ever.
       fs::create_symlink("snp.map", d.path() / "snp.map");
     },
     .status = 2, .err_has = "snp.map"},
    {.name = "pedigree needed without $PEDIGREEFILE: its default text names no file",
     .setup = [](const TempDir& d) {
       standard(d);
       // The folder does hold ped.txt, but no section names it. The run has to report the missing
       // name and not pick up a file that happens to be there.
       d.write("par.dat", par("$OUT_AMATRIX\n1\n", kMapMarker));
     },
     .status = 2, .err_has = "pedigree file not availbale"},
    {.name = "pedigree file named but missing",
     .setup = [](const TempDir& d) {
       // $AGSCALE 1 is what makes the run read a pedigree. Without such a setting the missing file
       // would go unnoticed and the row would test nothing.
       standard(d, "$AGSCALE\n1\n");
       fs::remove(d.path() / "ped.txt");
     },
     .status = 2, .err_has = "ped.txt"},
    {.name = "pedigree file is a directory",
     .setup = [](const TempDir& d) {
       standard(d, "$AGSCALE\n1\n");
       fs::remove(d.path() / "ped.txt");
       make_dir(d, "ped.txt");
     },
     .status = 2, .err_has = "ped.txt"},
    {.name = "pedigree file unreadable",
     .setup = [](const TempDir& d) { standard(d, "$AGSCALE\n1\n"); make_unreadable(d, "ped.txt"); },
     .status = 2, .err_has = "ped.txt", .needs_non_root = true},
    {.name = "base list needed without $IDBASEFILE: its default text names no file",
     .setup = [](const TempDir& d) {
       standard(d);
       // $FREQMETHOD 10 takes the allele frequencies from the base animals and so calls for the
       // list. The file base.txt lies in the folder without being named.
       d.write("par.dat", par("$FREQMETHOD\n10\n", kMapMarker));
     },
     .status = 2, .err_has = "idbase file file not availbale"},
    {.name = "base list named but missing",
     .setup = [](const TempDir& d) {
       standard(d, "$FREQMETHOD\n10\n");
       fs::remove(d.path() / "base.txt");
     },
     .status = 2, .err_has = "base.txt"},
    {.name = "base list is a directory",
     .setup = [](const TempDir& d) {
       standard(d, "$FREQMETHOD\n10\n");
       fs::remove(d.path() / "base.txt");
       make_dir(d, "base.txt");
     },
     .status = 2, .err_has = "base.txt"},
    {.name = "map file is a pipe nobody writes to",
     .setup = [](const TempDir& d) {
       standard(d);
       fs::remove(d.path() / "snp.map");
       // A plain blocking open of a pipe without a writer waits for ever. The row's limit of 10 s
       // turns such a wait into a failure.
       mkfifo((d.path() / "snp.map").c_str(), 0644);
     },
     .status = 2, .err_has = "snp.map", .out = Out::kAny, .timeout_s = 10},
    {.name = "map file is an endless device (/dev/urandom)",
     .setup = [](const TempDir& d) {
       standard(d);
       // The name is quoted because a slash ends an unquoted value. The device delivers data
       // without end, so reading until end of file would not come back.
       d.write("par.dat", par("", "$MAPFILE\n'/dev/urandom'\n$MARKERFILE\ngeno.txt\n"));
     },
     .status = 2, .err_has = "/dev/urandom", .out = Out::kAny, .timeout_s = 10},
    {.name = "par.dat is a FIFO: read once, as a regular par.dat",
     .setup = [](const TempDir& d) { standard(d); as_fifo(d, "par.dat"); },
     .status = 0, .err_has = "", .g_animals = 4, .timeout_s = 30},

    // PLINK filesets whose sizes agree with their .bim and .fam.
    {.name = "PLINK fileset of the marker file's genotypes",
     .setup = [](const TempDir& d) { with_plink(d); },
     .status = 0, .err_has = "", .g_animals = 4},
    {.name = "blank lines (blanks, tabs, CR) in the .bim and .fam are no records",
     .setup = [](const TempDir& d) {
       // Byte 17 is the end of the first .bim record. Blank lines are put before it, after it (one
       // of them a lone CR) and after the last, where a tab has no line feed. If one of them
       // counted as a record, the .bim would list more loci than the .bed holds.
       with_plink(d);
       d.write("herd.bim", "\n \t\n" + kBim.substr(0, 17) + "\r\n\n" + kBim.substr(17) + "\t");
       // Byte 27 ends the second .fam record, so the blank lines fall at the start, between
       // animals 7 and 30, and at the end.
       d.write("herd.fam", " \n" + kFam.substr(0, 27) + "\n\t\r\n" + kFam.substr(27) + "\n  ");
     },
     .status = 0, .err_has = "", .g_animals = 4},
    // Both plinks read set padding bits as padding; a .fam short of a line leaves them too.
    {.name = ".fam missing a line: the .bed's padding bits hold the last animal, with a warning",
     .setup = [](const TempDir& d) {
       with_plink(d);
       // Drops animal 7. Three animals still take one byte per locus, as four do, so the size of
       // the .bed gives nothing away. The top bit pairs of b2, ec and cb are 10, 11 and 11, none
       // of them zero, so all three loci show set padding.
       d.write("herd.fam", kFam.substr(0, 14) + kFam.substr(27));
     },
     .status = 0,
     .err_has = "relmat: warning: herd.bed: 3 loci have padding bits set after the last of the 3 "
                "animals of herd.fam (the first: locus 1, byte 4, b2); they are read as padding, "
                "as plink reads them, but a line may be missing from herd.fam (it would list "
                "fewer animals than herd.bed holds)\n",
     .g_animals = 3},
    {.name = "padding bits set at the last locus alone: one warning names it",
     .setup = [](const TempDir& d) {
       with_plink(d);
       // Animal 5 carries 1 1 (code 00) at the first two loci.
       d.write("herd.bed", std::string("\x6c\x1b\x01", 3) + "\x32\x2c\xcb");
       // 32 and 2c have 00 in their top bit pair, so with three animals their padding is clear. cb
       // alone still has 11 there; as the third byte after the three of the header it is byte 6,
       // at locus 3.
       d.write("herd.fam", kFam.substr(0, 14) + kFam.substr(27));
     },
     .status = 0,
     .err_has = "relmat: warning: herd.bed: 1 locus has padding bits set after the last of the 3 "
                "animals of herd.fam (the first: locus 3, byte 6, cb);",
     .g_animals = 3},

    // Empty files.
    {.name = "empty map file: every marker record is an ID alone",
     .setup = [](const TempDir& d) { standard(d); d.write("snp.map", ""); },
     .status = 0, .err_has = "", .g_animals = 4},
    {.name = "empty marker file: no animals, an empty G",
     .setup = [](const TempDir& d) { standard(d); d.write("geno.txt", ""); },
     .status = 0, .err_has = "", .g_animals = 0},
    {.name = "empty pedigree file while animals are genotyped",
     .setup = [](const TempDir& d) {
       // The scaling brings in the pedigree and with it the check that genotyped animals are
       // listed. That check reports on standard output, so the row looks there and asks nothing of
       // standard error.
       standard(d, "$AGSCALE\n1\n$OUT_GMATRIX\n1\n");
       d.write("ped.txt", "");
     },
     .status = kExitCheck, .err_has = "",
     .out_has = "at least one genotyped animals is not in the pedigree file",
     .not_exist = {"G.txt"}},
    {.name = "empty base list",
     .setup = [](const TempDir& d) { standard(d, "$FREQMETHOD\n10\n"); d.write("base.txt", ""); },
     .status = 2, .err_has = "base.txt", .not_exist = {"G.txt"}},

    // Binary garbage.
    {.name = "binary garbage as par.dat: no section line, the default map.dat is missing",
     .setup = [](const TempDir& d) { standard(d); d.write("par.dat", garbage(4096, 1)); },
     .status = 2, .err_has = "map.dat"},
    {.name = "binary garbage as the marker file: no animal can be read",
     .setup = [](const TempDir& d) { standard(d); d.write("geno.txt", garbage(4096, 2)); },
     .status = 0, .err_has = "geno.txt", .g_animals = 0},
    {.name = "binary garbage as the map file: 68 loci that the marker records cannot fill",
     .setup = [](const TempDir& d) { standard(d); d.write("snp.map", garbage(4096, 3)); },
     .status = 0, .err_has = "geno.txt", .g_animals = 0},
    {.name = "binary garbage as the pedigree file",
     .setup = [](const TempDir& d) {
       standard(d, "$AGSCALE\n1\n");
       d.write("ped.txt", garbage(4096, 4));
     },
     .status = 2, .err_has = "ped.txt"},
    {.name = "binary garbage as the base list",
     .setup = [](const TempDir& d) {
       standard(d, "$FREQMETHOD\n10\n");
       d.write("base.txt", garbage(4096, 5));
     },
     .status = 2, .err_has = "base.txt"},

    // NUL bytes.
    {.name = "NUL byte inside a code of the third animal: two animals are used",
     .setup = [](const TempDir& d) {
       standard(d);
       // The NUL is built as a string of length 1, because a literal is taken up to its first NUL
       // when it is joined to a string. The two records before it are whole, which is why the run
       // goes on with two animals.
       d.write("geno.txt", "11 1 2 1 1 2 2\n7 1 1 2 2 1 2\n30 2 2 1" + std::string(1, '\0') +
                               " 2 1 1\n5 1 2 2 2 2 2\n");
     },
     .status = 0, .err_has = "geno.txt", .g_animals = 2},
    {.name = "NUL byte inside a file name does not open the name's first part",
     .setup = [](const TempDir& d) {
       standard(d);
       // A valid map under the shortened name. If the NUL ended the name, the run would open this
       // file, succeed and write G.txt, and the row would fail.
       d.write("snp", kMap);
       const std::string nul(1, '\0');
       d.write("par.dat", par("$OUT_GMATRIX\n1\n", "$MAPFILE\nsnp" + nul + ".map\n$MARKERFILE\n"
                                                  "geno.txt\n$GMATRIXFILE\nG.txt\n"));
     },
     .status = 2, .err_has = "NUL", .not_exist = {"G.txt"}},
    {.name = "NUL byte inside a pedigree ID",
     .setup = [](const TempDir& d) {
       standard(d, "$AGSCALE\n1\n");
       // The NUL follows the sire's 5 directly. Taken as the end of the token it would leave a
       // valid ID, so the row makes sure that the record is refused. In the marker file the same
       // slip merely ends the count.
       d.write("ped.txt", "5 0 0\n7 0 0\n11 5" + std::string(1, '\0') + " 7\n30 5 7\n");
     },
     .status = 2, .err_has = "ped.txt"},

    // Very long lines, generated here.
    {.name = "100 MB marker record without a line feed: the surplus codes are ignored",
     .setup = [](const TempDir& d) {
       standard(d);
       // The record asks for six codes and offers 50,000,006. The rest of the line has to be
       // passed over without making up a second animal.
       d.write("geno.txt", "11 1 2 1 1 2 2" + repeat(" 1", 50'000'000));
     },
     .status = 0, .err_has = "", .g_animals = 1},
    {.name = "100 MB map record without a line feed: one locus",
     .setup = [](const TempDir& d) {
       standard(d);
       d.write("snp.map", std::string(100'000'000, 'm'));
       // With one map record the map has one locus, so the animals here carry two codes each.
       d.write("geno.txt", "11 1 2\n7 1 1\n30 2 2\n");
     },
     .status = 0, .err_has = "", .g_animals = 3},
    {.name = "100 MB comment line without a line feed at the end of par.dat",
     .setup = [](const TempDir& d) {
       standard(d);
       // The 100 MB follow the last value and do not start with a dollar sign, so they are no
       // keyword. They have to be skipped without changing the settings read before them.
       d.write("par.dat", par("$OUT_GMATRIX\n1\n") + std::string(100'000'000, 'c'));
     },
     .status = 0, .err_has = "", .g_animals = 4},

    // Line ends.
    {.name = "CR LF line ends in every input",
     .setup = [](const TempDir& d) {
       standard(d, "$AGSCALE\n1\n$OUT_GMATRIX\n1\n$OUT_IGMATRIX\n1\n");
       // The four files that this run reads are converted. base.txt stays as it is, because no
       // setting here asks for it.
       for (const char* f : {"par.dat", "snp.map", "geno.txt", "ped.txt"}) with_crlf(d, f);
     },
     .status = 0, .err_has = "", .exist = {"iG.txt"}, .g_animals = 4},

    // IDs, codes and settings out of range; values of the wrong kind.
    {.name = "animal ID beyond 4 bytes",
     .setup = [](const TempDir& d) {
       standard(d);
       // 2147483648 is 2^31, one more than the largest signed 4-byte integer.
       d.write("geno.txt", "2147483648 1 2 1 1 2 2\n");
     },
     .status = 2, .err_has = "geno.txt", .not_exist = {"G.txt"}},
    {.name = "allele code 128",
     .setup = [](const TempDir& d) {
       standard(d);
       // 127 is the largest value of a signed byte, so 128 is the first that does not fit. The bad
       // record comes after four good ones: the run must stop and not carry on with the four, as
       // it does for a record that is cut short.
       d.write("geno.txt", kMarker + "9 1 2 128 1 2 2\n");
     },
     .status = 2, .err_has = "geno.txt", .not_exist = {"G.txt"}},
    {.name = "allele code -129",
     .setup = [](const TempDir& d) {
       standard(d);
       // One below the smallest signed byte, -128, this time in the first record, so the place of
       // the bad record makes no difference to the outcome.
       d.write("geno.txt", "9 1 2 -129 1 2 2\n" + kMarker);
     },
     .status = 2, .err_has = "geno.txt", .not_exist = {"G.txt"}},
    {.name = "allele code 1.0 is no integer",
     .setup = [](const TempDir& d) {
       standard(d);
       d.write("geno.txt", "9 1 2 1.0 1 2 2\n" + kMarker);
     },
     .status = 2, .err_has = "geno.txt", .not_exist = {"G.txt"}},
    {.name = "repeat count beyond 4 bytes stops the count at the second animal",
     .setup = [](const TempDir& d) {
       standard(d);
       // n*c stands for n copies of the code c. This count does not fit in 4 bytes, and the
       // reading ends at animal 2. Animal 11 was complete by then and remains.
       d.write("geno.txt", "11 1 2 1 1 2 2\n7 99999999999*1\n");
     },
     .status = 0, .err_has = "geno.txt", .g_animals = 1},
    {.name = "pedigree ID beyond 4 bytes",
     .setup = [](const TempDir& d) {
       standard(d, "$AGSCALE\n1\n");
       // 4294967296 is 2^32, which cut to 4 bytes would turn into 0, the mark of an unknown
       // parent. It has to be refused, not wrapped.
       d.write("ped.txt", kPedigree + "4294967296 5 7\n");
     },
     .status = 2, .err_has = "ped.txt", .not_exist = {"G.txt"}},
    {.name = "pedigree ID 2147483648 does not fit in 4 bytes, and the message says so",
     .setup = [](const TempDir& d) {
       standard(d, "$AGSCALE\n1\n");
       d.write("ped.txt", kPedigree + "2147483648 5 7\n");
     },
     .status = 2, .err_has = "ped.txt: line 5: record 5: '2147483648' does not fit in 4 bytes (an "
                             "ID is an integer from -2147483648 to 2147483647)",
     .not_exist = {"G.txt"}},
    {.name = "base-list ID beyond 4 bytes",
     .setup = [](const TempDir& d) {
       standard(d, "$FREQMETHOD\n10\n");
       // One below the smallest signed 4-byte integer. The good ID before it must not be enough
       // for the run to go on.
       d.write("base.txt", "11\n-2147483649\n");
     },
     .status = 2, .err_has = "base.txt", .not_exist = {"G.txt"}},
    {.name = "$APY_CORE -3 is quoted as written",
     .setup = [](const TempDir& d) { standard(d, "$APY_CORE\n-3\n$OUT_IGMATRIX\n1\n"); },
     .status = 2, .err_has = "par.dat: line 17: $APY_CORE -3 is not a core size", .out = Out::kEmpty},
    {.name = "integer setting beyond 4 bytes",
     .setup = [](const TempDir& d) { standard(d, "$OUT_GMATRIX\n1e300\n"); },
     .status = 2, .err_has = "par.dat", .out = Out::kEmpty},
    {.name = "negative QC threshold is refused as one above 1 is",
     .setup = [](const TempDir& d) { standard(d, "$OUT_GMATRIX\n1\n$HWE_PVALUE\n-0.05\n"); },
     .status = 2, .err_has = "par.dat: $HWE_PVALUE -0.05 is not a share (0 to 1; 0 turns the "
                             "filter off)", .not_exist = {"G.txt"}},
    {.name = "$AGSCALE 3 is no method",
     .setup = [](const TempDir& d) { standard(d, "$AGSCALE\n3\n"); },
     .status = 2, .err_has = "par.dat"},
    {.name = "numeric setting with a text value",
     .setup = [](const TempDir& d) { standard(d, "$MINMAF\nnan\n"); },
     .status = 2, .err_has = "par.dat", .out = Out::kEmpty},

    // Null values, slashes and truncated records.
    {.name = "null value among the codes",
     .setup = [](const TempDir& d) {
       standard(d);
       // Two commas with nothing between them are a null value: a place in the record that holds
       // no code. The row wants a stop and no G, not a code made up for it.
       d.write("geno.txt", kMarker + "9 1,,2 1 1 2 2\n");
     },
     .status = 2, .err_has = "geno.txt", .not_exist = {"G.txt"}},
    {.name = "slash ends a marker record before its codes",
     .setup = [](const TempDir& d) {
       standard(d);
       // A slash ends the record after two of its six codes, so the codes behind it do not count
       // even though they are there.
       d.write("geno.txt", "9 1 2 / 1 1 2 2\n" + kMarker);
     },
     .status = 2, .err_has = "geno.txt", .not_exist = {"G.txt"}},
    {.name = "null value as a pedigree parent",
     .setup = [](const TempDir& d) {
       standard(d, "$AGSCALE\n1\n");
       // In record 3 the commas leave the sire empty while the dam is 7. An empty parent is not
       // read as the unknown parent 0.
       d.write("ped.txt", "5 0 0\n7 0 0\n11,,7\n30 5 7\n");
     },
     .status = 2, .err_has = "ped.txt", .not_exist = {"G.txt"}},
    {.name = "last marker record cut short: three animals",
     .setup = [](const TempDir& d) {
       standard(d);
       // Cutting \" 2 2\" and the line feed leaves \"5 1 2 2 2\", four codes of six. End of file
       // in the middle of a record drops that animal with a message, and the three whole ones are
       // used.
       d.write("geno.txt", kMarker.substr(0, kMarker.size() - 5));
     },
     .status = 0, .err_has = "geno.txt", .g_animals = 3},
    {.name = "marker records shorter than the map: records run together",
     .setup = [](const TempDir& d) { standard(d); d.write("snp.map", kMap + "snp4\n"); },
     .status = 0, .err_has = "", .g_animals = 2},
    {.name = "last pedigree record cut short",
     .setup = [](const TempDir& d) {
       standard(d, "$AGSCALE\n1\n");
       // The same kind of cut as in the marker file, but with a harder outcome: a pedigree without
       // its last parent stops the run.
       d.write("ped.txt", "5 0 0\n7 0 0\n11 5 7\n30 5");
     },
     .status = 2, .err_has = "ped.txt", .not_exist = {"G.txt"}},
    {.name = "pedigree record short by one ID names its own line",
     .setup = [](const TempDir& d) {
       standard(d, "$AGSCALE\n1\n");
       std::string ped = "5 0 0\n7 0 0\n11 5\n30 5 7\n";
       for (int i = 100; i < 136; ++i) ped += std::to_string(i) + " 0 0\n";
       d.write("ped.txt", ped);
     },
     .status = 2, .err_has = "ped.txt: line 3: record 3: the line ends after 2 of its 3 IDs",
     .not_exist = {"G.txt"}},
    {.name = "letter as a pedigree parent",
     .setup = [](const TempDir& d) {
       standard(d, "$AGSCALE\n1\n");
       d.write("ped.txt", "5 0 0\n7 0 0\n11 5 x\n30 5 7\n");
     },
     .status = 2, .err_has = "ped.txt", .not_exist = {"G.txt"}},

    // Pedigree structure.
    {.name = "pedigree loop: two animals are each other's sire",
     .setup = [](const TempDir& d) {
       standard(d, "$AGSCALE\n1\n");
       // 5 has sire 11 and 11 has sire 5, so neither can be placed before the other and no order
       // with parents first exists.
       d.write("ped.txt", "5 11 0\n7 0 0\n11 5 7\n30 5 7\n");
     },
     .status = 2, .err_has = "ped.txt", .not_exist = {"G.txt"}},
    {.name = "animal is its own dam",
     .setup = [](const TempDir& d) {
       standard(d, "$OUT_AMATRIX\n1\n");
       // The shortest loop, an animal that is its own parent. Here the pedigree is asked for by
       // $OUT_AMATRIX, so the A file must not appear either.
       d.write("ped.txt", "5 0 0\n7 0 7\n11 5 7\n30 5 7\n");
     },
     .status = 2, .err_has = "ped.txt", .not_exist = {"A.txt", "G.txt"}},
    // The console's one line names neither the ID nor its records: standard error does.
    {.name = "same ID twice in the marker file",
     .setup = [](const TempDir& d) {
       standard(d, "$AGSCALE\n1\n$OUT_GMATRIX\n1\n");
       // Repeats ID 7, so records 2 and 5 carry it. With a pedigree that is a stop; the row
       // further down on a repeated ID without a pedigree expects a warning alone.
       d.write("geno.txt", kMarker + "7 1 1 2 2 1 2\n");
     },
     .status = kExitCheck,
     .err_has = "relmat: warning: geno.txt: ID 7 is carried by records 2 and 5: with a pedigree an "
                "ID is one animal, so the pedigree check stops the run (\"inconsysyent in numbers "
                "of animals\") while two records carry it\n",
     .out_has = "inconsysyent in numbers of animals", .not_exist = {"G.txt"}},
    {.name = "two IDs twice in the .fam: the first repeat in file order is named",
     .setup = [](const TempDir& d) {
       with_plink(d, "$AGSCALE\n1\n$OUT_GMATRIX\n1\n");
       // The first record that repeats an earlier one is record 3, with ID 30. ID 11 appears
       // earlier in the file but is repeated at record 4, so 30 is the one to name. There are
       // still four lines, so the sizes of the fileset agree.
       d.write("herd.fam", "h 11 0 0 1 -9\nh 30 0 0 1 -9\nh 30 0 0 1 -9\nh 11 0 0 1 -9\n");
     },
     .status = kExitCheck,
     .err_has = "relmat: warning: herd.fam: ID 30 is carried by records 2 and 3 (one of 2 IDs "
                "carried by more than one record): with a pedigree",
     .out_has = "inconsysyent in numbers of animals", .not_exist = {"G.txt"}},
    {.name = "same ID twice in the pedigree: the first record wins",
     .setup = [](const TempDir& d) {
       standard(d, "$AGSCALE\n1\n$OUT_GMATRIX\n1\n");
       // The added record contradicts the earlier one for 11, with unknown parents in place of 5
       // and 7. The row checks that the run ends normally with four animals in G.
       d.write("ped.txt", kPedigree + "11 0 0\n");
     },
     .status = 0, .err_has = "", .g_animals = 4},
    {.name = "genotyped animal missing from the pedigree: A is written, G is not",
     .setup = [](const TempDir& d) {
       standard(d, "$OUT_AMATRIX\n1\n$OUT_GMATRIX\n1\n");
       // Animal 30 is genotyped but not listed. A is written before the check finds this and G
       // only after it, so one file is there and the other is not.
       d.write("ped.txt", "5 0 0\n7 0 0\n11 5 7\n");
     },
     .status = kExitCheck, .err_has = "",
     .out_has = "at least one genotyped animals is not in the pedigree file",
     .exist = {"A.txt"}, .not_exist = {"G.txt"}},
    {.name = "one genotyped animal with $AGSCALE 1: the means are 0/0 and the run goes on",
     .setup = [](const TempDir& d) {
       standard(d, "$AGSCALE\n1\n$OUT_GMATRIX\n1\n");
       // With one animal there is no pair to average over, which is the 0/0 of the row's name. The
       // G file still has its one record.
       d.write("geno.txt", "11 1 2 1 1 2 2\n");
     },
     .status = 0, .err_has = "", .out_has = "NaN", .g_animals = 1},
    // Selfing drives F to 1: the Mendelian sampling variance d of later animals is 0 and A has no
    // inverse (1 / d was Infinity in the A-inverse file).
    {.name = "sixty generations of selfing with A-inverse asked for",
     .setup = [](const TempDir& d) {
       standard(d, "$OUT_AINV\n1\n$OUT_HINV\n1\n");
       std::string ped = kPedigree + "101 0 0\n";
       // Four fixture records and animal 101 come first, so animal n is record n - 96 and 142 is
       // record 46. Its parent 141 has F = 1 - 2^-40, so its own d is 2^-41. The full sibs of
       // selfed_full_sibs stop one generation earlier, at 2^-40, and are accepted.
       for (int i = 102; i <= 161; ++i)
         ped += std::to_string(i) + " " + std::to_string(i - 1) + " " + std::to_string(i - 1) + "\n";
       d.write("ped.txt", ped);
     },
     .status = 2,
     .err_has = "relmat: ped.txt: record 46: animal 142 has no Mendelian sampling variance",
     .not_exist = {"Ainv.txt", "Hinv.txt"}},
    // Two of the genotyped animals are full sibs of a fully inbred parent: A22 is inverted
    // densely (the pedigree's other records are many against the genotyped ones).
    {.name = "nearly singular A22 on the dense route",
     .setup = [](const TempDir& d) {
       standard(d, "$OUT_A22INV\n1\n");
       d.write("ped.txt", kPedigree + selfed_full_sibs());
       // Six animals are genotyped against 46 pedigree records, 4 of the fixtures and 42 of the
       // selfed line. That proportion is what leads to the dense route.
       d.write("geno.txt", kMarker + "141 1 2 1 1 2 2\n142 2 2 1 2 1 1\n");
     },
     .status = 0, .err_has = kA22NearlySingular, .exist = {"A22inv.txt"}},
    // Most of the line genotyped: the sparse route, which never factorises A22.
    {.name = "nearly singular A22 on the sparse route",
     .setup = [](const TempDir& d) {
       standard(d, "$OUT_A22INV\n1\n");
       d.write("ped.txt", selfed_full_sibs());
       std::string geno;
       // 33 of the 42 animals of the line are genotyped here, 110 to 142. Both of the
       // near-identical sibs are among them, so A22 is as close to singular as in the row above.
       for (int i = 110; i <= 142; ++i)
         geno += std::to_string(i) + (i % 2 ? " 1 2 1 1 2 2\n" : " 2 2 1 2 1 1\n");
       d.write("geno.txt", geno);
     },
     .status = 0, .err_has = kA22NearlySingular, .exist = {"A22inv.txt"}},
    {.name = "base list with no genotyped ID",
     .setup = [](const TempDir& d) {
       standard(d, "$FREQMETHOD\n10\n$OUT_GMATRIX\n1\n");
       // The list can be read and has three IDs, but none of them is in geno.txt. It must be
       // refused as an empty list is, because frequencies over no animal are undefined.
       d.write("base.txt", "1\n2\n3\n");
     },
     .status = 2, .err_has = "base.txt", .not_exist = {"G.txt"}},
    {.name = "base block of A with no genotyped ID in the base list",
     .setup = [](const TempDir& d) {
       standard(d, "$AGSCALE\n2\n$FREQMETHOD\n10\n$OUT_GMATRIX\n1\n");
       d.write("base.txt", "1\n2\n3\n");
     },
     .status = 2, .err_has = "base.txt", .not_exist = {"G.txt"}},

    // G that cannot be inverted: stop code 16 after a complete G file.
    {.name = "G not positive definite: stop 16, G complete, no inverse file",
     .setup = [](const TempDir& d) {
       standard(d, "$PROP_A_to_G\n2.5\n$OUT_GMATRIX\n1\n$OUT_IGMATRIX\n1\n$CAL_DET\n1\n");
       // 11, 7 and 30 have the same genotypes, so the marker part of G has at most two independent
       // rows for four animals. G is written before it is factorised, which is why a complete
       // G.txt is expected although the run stops with 16.
       d.write("geno.txt", "11 1 2 1 1 2 2\n7 1 2 1 1 2 2\n30 1 2 1 1 2 2\n5 1 1 2 2 1 2\n");
     },
     .status = 16, .err_has = "16\n", .out_has = "POTRF information for G-matrix",
     .not_exist = {"iG.txt"}, .g_animals = 4},

    // Default names follow the format.
    {.name = "binary single-step files without names: named for the format",
     .setup = [](const TempDir& d) {
       // None of the three results is given a name, so the defaults have to follow the binary
       // format: .bin files, with an .id file beside the inverse of A22, and no .txt names.
       standard(d, "$OUT_FORMAT\n2\n$OUT_AINV\n1\n$OUT_A22INV\n1\n$OUT_HINV\n1\n");
     },
     .status = 0, .err_has = "", .exist = {"Ainv.bin", "Hinv.bin", "A22inv.bin", "A22inv.id"},
     .not_exist = {"Ainv.txt", "Hinv.txt", "A22inv.txt.bin"}},

    // Result files and standard output that cannot be written.
    {.name = "G file in a missing directory",
     .setup = [](const TempDir& d) {
       standard(d);
       // The name is quoted so that its slash is kept. Unquoted it would be cut to 'nodir' and the
       // run would succeed in writing a file of that name.
       d.write("par.dat", par("$OUT_GMATRIX\n1\n", kMapMarker + "$GMATRIXFILE\n'nodir/G.txt'\n"));
     },
     .status = 3, .err_has = "nodir/G.txt"},
    {.name = "G file on a full disk (/dev/full)",
     .setup = [](const TempDir& d) {
       standard(d);
       // /dev/full can be opened but refuses writes with \"no space left on device\". The error
       // therefore appears while writing or closing, and both have to be checked for the run to
       // end with status 3.
       d.write("par.dat", par("$OUT_GMATRIX\n1\n", kMapMarker + "$GMATRIXFILE\n'/dev/full'\n"));
     },
     .status = 3, .err_has = "/dev/full"},
    {.name = "inverse file on a full disk (/dev/full)",
     .setup = [](const TempDir& d) {
       standard(d);
       d.write("par.dat", par("$OUT_IGMATRIX\n1\n", kMapMarker + "$IGMATRIXFILE\n'/dev/full'\n"));
     },
     .status = 3, .err_has = "/dev/full"},
    {.name = "A file on a full disk (/dev/full)",
     .setup = [](const TempDir& d) {
       standard(d);
       d.write("par.dat", par("$OUT_AMATRIX\n1\n",
                              kMapMarker + "$PEDIGREEFILE\nped.txt\n$AMATRIXFILE\n'/dev/full'\n"));
     },
     .status = 3, .err_has = "/dev/full"},
    {.name = "A file in a missing directory",
     .setup = [](const TempDir& d) {
       standard(d);
       d.write("par.dat", par("$OUT_AMATRIX\n1\n", kMapMarker + "$PEDIGREEFILE\nped.txt\n"
                                                               "$AMATRIXFILE\n'nodir/A.txt'\n"));
     },
     .status = 3, .err_has = "nodir/A.txt"},
    {.name = "G file name is a directory",
     .setup = [](const TempDir& d) { standard(d); make_dir(d, "G.txt"); },
     .status = 3, .err_has = "G.txt"},
    {.name = "G file is a pipe nobody reads",
     .setup = [](const TempDir& d) { standard(d); mkfifo((d.path() / "G.txt").c_str(), 0644); },
     .status = 3, .err_has = "G.txt", .out = Out::kAny, .timeout_s = 10},
    {.name = "A file named like the marker file, which is read again after it",
     .setup = [](const TempDir& d) {
       standard(d);
       // The marker file is needed again after A is written. If A went to that name, the second
       // reading would find a matrix in place of genotypes, so the run has to refuse before it
       // opens the result.
       d.write("par.dat", par("$OUT_AMATRIX\n1\n",
                              kMapMarker + "$PEDIGREEFILE\nped.txt\n$AMATRIXFILE\ngeno.txt\n"));
     },
     .status = 3, .err_has = "geno.txt: is an input file of this run", .unchanged = {"geno.txt"}},
    {.name = "standard output on a full disk",
     .setup = [](const TempDir& d) { standard(d); },
     .status = 3, .err_has = "standard output", .out = Out::kAny, .stdout_to = Stdout::kDevFull},
    {.name = "standard output closed",
     .setup = [](const TempDir& d) { standard(d); },
     .status = kAnyNonzero, .err_has = "standard output", .out = Out::kAny,
     .stdout_to = Stdout::kClosed},

    {.name = "standard output is a pipe whose reader has gone",
     .setup = [](const TempDir& d) { standard(d); },
     .status = 3, .err_has = "standard output", .out = Out::kAny, .exist = {"G.txt"},
     .g_animals = 4, .stdout_to = Stdout::kBrokenPipe},
    {.name = "G file beyond the file size limit",
     .setup = [](const TempDir& d) {
       standard(d);
       std::string m;
        for (int i = 1; i <= 40; ++i) {
          m += std::to_string(i) + (i % 2 ? " 1 2 1 1 2 2\n" : " 2 2 1 2 1 1\n");
        }
       // 40 animals give 820 records of 49 bytes, 40,180 in all, well past the limit of 16,384
       // bytes. The write fails part of the way through, not at the start.
       d.write("geno.txt", m);
     },
     .status = 3, .err_has = "G.txt", .file_size_limit = 16384},

    // Results never destroy inputs, each other or the report.
    {.name = "G file named par.dat",
     .setup = [](const TempDir& d) {
       standard(d);
       // $GMATRIXFILE stands in kFiles already. The later mention wins, which is how this row and
       // those below change one name without writing out the whole section.
       d.write("par.dat", par("$OUT_GMATRIX\n1\n", kFiles + "$GMATRIXFILE\npar.dat\n"));
     },
     .status = 3, .err_has = "par.dat: is an input file of this run",
     .unchanged = {"par.dat"}},
    {.name = "G file is a symbolic link to par.dat",
     .setup = [](const TempDir& d) {
       standard(d);
       d.write("par.dat", par("$OUT_GMATRIX\n1\n", kFiles + "$GMATRIXFILE\nlink.txt\n"));
       // The name link.txt is no input, but the file behind it is. Comparing names would miss
       // that, and writing through the link would destroy par.dat.
       fs::create_symlink("par.dat", d.path() / "link.txt");
     },
     .status = 3, .err_has = "link.txt: is an input file of this run", .unchanged = {"par.dat"}},
    {.name = "A file named like the base list, which this run does not read",
     .setup = [](const TempDir& d) {
       standard(d);
       // Nothing in these settings reads the base list. It is named as an input all the same, and
       // that is enough to keep it from being overwritten.
       d.write("par.dat", par("$OUT_AMATRIX\n1\n", kFiles + "$AMATRIXFILE\nbase.txt\n"));
     },
     .status = 3, .err_has = "base.txt: is an input file of this run", .unchanged = {"base.txt"}},
    {.name = "inverse file named like the pedigree, which this run does not read",
     .setup = [](const TempDir& d) {
       standard(d);
       d.write("par.dat", par("$OUT_IGMATRIX\n1\n", kFiles + "$IGMATRIXFILE\nped.txt\n"));
     },
     .status = 3, .err_has = "ped.txt: is an input file of this run", .unchanged = {"ped.txt"}},
    {.name = "G file names the map file through another path",
     .setup = [](const TempDir& d) {
       standard(d);
       // The folder has to exist, since 'sub/../snp.map' cannot be resolved through a missing one.
       make_dir(d, "sub");
       d.write("par.dat", par("$OUT_GMATRIX\n1\n", kFiles + "$GMATRIXFILE\n'sub/../snp.map'\n"));
     },
     .status = 3, .err_has = "sub/../snp.map: is an input file of this run", .unchanged = {"snp.map"}},
    {.name = "G and inverse files are one file",
     .setup = [](const TempDir& d) {
       standard(d);
       d.write("par.dat", par("$OUT_GMATRIX\n1\n$OUT_IGMATRIX\n1\n",
                              kFiles + "$IGMATRIXFILE\nG.txt\n"));
     },
     .status = 3, .err_has = "G.txt: is also the G file of this run", .not_exist = {"G.txt"}},
    {.name = "A file is a link to where the G file will be",
     .setup = [](const TempDir& d) {
       standard(d, "$OUT_GMATRIX\n1\n$OUT_AMATRIX\n1\n");
       // Neither file exists when the run starts, so the link dangles and there are no two files
       // to compare. The clash can be seen only from where the names lead.
       fs::create_symlink("G.txt", d.path() / "A.txt");
     },
     .status = 3, .err_has = "G.txt: is also the A file of this run", .not_exist = {"G.txt"}},
    {.name = "A file named like the .fam of the PLINK input",
     .setup = [](const TempDir& d) {
       standard(d);
       // The .bed and .bim are not created. Status 3 with the message about herd.fam shows that
       // the names are checked before the fileset is opened, as a missing file would give status
       // 2.
       d.write("herd.fam", "1 1 0 0 0 -9\n");
       d.write("par.dat", par("$OUT_AMATRIX\n1\n",
                              "$PLINKFILE\nherd\n$PEDIGREEFILE\nped.txt\n$AMATRIXFILE\nherd.fam\n"));
     },
     .status = 3, .err_has = "herd.fam: is an input file of this run", .unchanged = {"herd.fam"}},
    {.name = "diagnostics report named like the pedigree",
     .setup = [](const TempDir& d) {
       standard(d);
       // $DIAGFILE takes a stem: 'ped' stands for ped.txt and ped.svg, and the first of these is
       // the pedigree.
       d.write("par.dat", par("$OUT_GMATRIX\n1\n", kFiles + "$DIAGFILE\nped\n"));
     },
     .status = 3, .err_has = "ped.txt: is an input file of this run", .unchanged = {"ped.txt"}},
    {.name = "binary G and inverse files are the same files",
     .setup = [](const TempDir& d) {
       standard(d);
       // In format 1 a name is the stem of several files. Both results would write G.txt.grm.bin,
       // so the check has to cover the files derived from a name and not the name alone.
       d.write("par.dat", par("$OUT_GMATRIX\n1\n$OUT_IGMATRIX\n1\n$OUT_FORMAT\n1\n",
                              kFiles + "$IGMATRIXFILE\nG.txt\n"));
     },
     .status = 3, .err_has = "G.txt.grm.bin: is also a G file of this run",
     .not_exist = {"G.txt.grm.bin"}},
    // A diagnostics file that is another result: refused on the files the names lead to, however
    // they are spelt.
    {.name = "diagnostics report is the G file",
     .setup = [](const TempDir& d) {
       standard(d);
       d.write("par.dat", par("$OUT_GMATRIX\n1\n", kFiles + "$DIAGFILE\nG\n"));
     },
     .status = 3, .err_has = "G.txt: is also the G file of this run (G.txt)",
     .not_exist = {"G.txt"}},
    {.name = "diagnostics report is the G file spelt ./G.txt",
     .setup = [](const TempDir& d) {
       standard(d);
       d.write("par.dat", par("$OUT_GMATRIX\n1\n", kFiles + "$GMATRIXFILE\n'./G.txt'\n"
                                                            "$DIAGFILE\nG\n"));
     },
     .status = 3, .err_has = "G.txt: is also the G file of this run (./G.txt)",
     .not_exist = {"G.txt"}},
    {.name = "diagnostics report is the G file through a linked folder",
     .setup = [](const TempDir& d) {
       standard(d);
       make_dir(d, "out");
       // The link text \"out\" is taken from the folder that holds the link, so 'link/G.txt' and
       // 'out/G.txt' are one file under two spellings.
       fs::create_directory_symlink("out", d.path() / "link");
       d.write("par.dat", par("$OUT_GMATRIX\n1\n", kFiles + "$GMATRIXFILE\n'out/G.txt'\n"
                                                            "$DIAGFILE\n'link/G'\n"));
     },
     .status = 3, .err_has = "link/G.txt: is also the G file of this run (out/G.txt)",
     .not_exist = {"out/G.txt"}},
    {.name = "diagnostics picture is the A file spelt ../<folder>/A.svg",
     .setup = [](const TempDir& d) {
       standard(d, "$OUT_AMATRIX\n1\n");
       // Goes up to the parent folder and back in by this folder's own name, which makes the path
       // another spelling of A.svg. The name differs from run to run, so the expected text stops
       // after '../'.
       const std::string up = "'../" + d.path().filename().string() + "/A.svg'";
       d.write("par.dat", par("$OUT_AMATRIX\n1\n", kFiles + "$AMATRIXFILE\n" + up +
                                                         "\n$DIAGFILE\nA\n"));
     },
     .status = 3, .err_has = "A.svg: is also the A file of this run (../",
     .not_exist = {"A.svg"}},
    {.name = "diagnostics report is a link to a file of the binary G",
     .setup = [](const TempDir& d) {
       standard(d);
       // The link points to one of the files that the binary G will write. The stems 'G' and
       // 'diag' have nothing in common, so the clash shows only when the link is followed.
       fs::create_symlink("G.grm.bin", d.path() / "diag.txt");
       d.write("par.dat", par("$OUT_GMATRIX\n1\n$OUT_FORMAT\n1\n",
                              kFiles + "$GMATRIXFILE\nG\n$DIAGFILE\ndiag\n"));
     },
     .status = 3, .err_has = "diag.txt: is also a G file of this run (G.grm.bin)",
     .not_exist = {"G.grm.bin"}},
    {.name = "binary G named like the diagnostics report writes other files",
     .setup = [](const TempDir& d) {
       standard(d);
       // The counterpart to the refusals above: G and the report share the text 'diag.txt', but
       // the binary G writes diag.txt.grm.bin. The files are different, so the run must go
       // through.
       d.write("par.dat", par("$OUT_GMATRIX\n1\n$OUT_FORMAT\n1\n",
                              kFiles + "$GMATRIXFILE\ndiag.txt\n$DIAGFILE\ndiag\n"));
     },
     .status = 0, .err_has = "", .exist = {"diag.txt", "diag.svg", "diag.txt.grm.bin"}},
    {.name = "G file is the standard output of the run",
     .setup = [](const TempDir& d) {
       standard(d);
       // The runner sends standard output to a file of this name in the run's folder. Writing G to
       // it would mix the matrix with the report.
       d.write("par.dat", par("$OUT_GMATRIX\n1\n", kFiles + "$GMATRIXFILE\n.stdout\n"));
     },
     .status = 3, .err_has = ".stdout: is the standard output of this run"},

    // Results never half-written under their own name.
    {.name = "G file beyond the file size limit: the previous G stays",
     .setup = [](const TempDir& d) {
       standard(d);
       d.write("geno.txt", many_animals(40));
       // Stands for the result of an earlier run. The new G needs 40,180 bytes and fails at
       // 16,384, and by then the old text must not have been touched.
       d.write("G.txt", "the G of an earlier run\n");
     },
     .status = 3, .err_has = "G.txt", .unchanged = {"G.txt"},
     .file_size_limit = 16384},
    {.name = "SIGTERM while the G file is written: no partial G remains",
     .setup = [](const TempDir& d) { standard(d); d.write("geno.txt", many_animals(2000)); },
     .status = 128 + SIGTERM, .err_has = "", .not_exist = {"G.txt", ".G.txt.relmat-partial"},
     .signal = SIGTERM, .signal_when = {"G.txt", ".G.txt.relmat-partial"}},
    {.name = "SIGINT while the A file is written: no partial A remains",
     .setup = [](const TempDir& d) {
       standard(d, "$OUT_AMATRIX\n1\n");
       std::string ped = kPedigree;
       // 3,000 unrelated founders beside the four fixture records give an A of 3,004 animals,
       // large enough for the signal to arrive while the file is being written.
       for (int i = 100; i < 3100; ++i) ped += std::to_string(i) + " 0 0\n";
       d.write("ped.txt", ped);
     },
     .status = 128 + SIGINT, .err_has = "", .not_exist = {"A.txt", ".A.txt.relmat-partial"},
     .signal = SIGINT, .signal_when = {"A.txt", ".A.txt.relmat-partial"}},
    {.name = "second run writing the same G file while one writes it",
     .setup = [](const TempDir& d) { standard(d); },
     .status = 3, .err_has = "G.txt: another run is writing this result file now",
     .exist = {".G.txt.relmat-partial"}, .not_exist = {"G.txt"},
     .locked = ".G.txt.relmat-partial"},

    // A regular result is never written in place: a folder that would refuse its temporary file
    // refuses the run before anything is computed. Devices are written in place.
    {.name = "G file in a folder that takes no new file: refused before G is formed, the old G stays",
     .setup = [](const TempDir& d) {
       standard(d);
       d.write("geno.txt", many_animals(40));
       d.write("par.dat", par("$OUT_GMATRIX\n1\n", kMapMarker + "$GMATRIXFILE\n'ro/G.txt'\n"));
       // Called last, with the folder closed to new files once everything in it is ready. The size
       // limit on this row is a second guard: a run that wrote G.txt in place would stop at 16,384
       // bytes and leave the old text damaged.
       read_only_folder(d, "ro", "G.txt", "the G of an earlier run\n");
     },
     .status = 3, .err_has = "ro/G.txt: cannot be written: its folder takes no new file",
     .unchanged = {"ro/G.txt"}, .file_size_limit = 16384, .unprivileged = true,
     .out_lacks = "Time used"},
    {.name = "diagnostics in a folder that takes no new file: refused before G is formed",
     .setup = [](const TempDir& d) {
       standard(d, "$AGSCALE\n1\n");
       d.write("par.dat", par("$AGSCALE\n1\n", kFiles + "$DIAGFILE\n'ro/diag'\n"));
       // Only the report has an older copy in the folder. The picture has none, so the row can
       // also check that no diag.svg appears.
       read_only_folder(d, "ro", "diag.txt", "the report of an earlier run\n");
     },
     .status = 3, .err_has = "ro/diag.txt: cannot be written: its folder takes no new file",
     .not_exist = {"ro/diag.svg"}, .unchanged = {"ro/diag.txt"}, .unprivileged = true,
     .out_lacks = "Time used"},
    {.name = "G file /dev/null, whose folder takes no new file: written in place",
     .setup = [](const TempDir& d) {
       standard(d);
       // /dev is closed to new files for an ordinary user, but a device is not replaced by
       // renaming a temporary file onto it. The check on the folder must therefore not apply to
       // it.
       d.write("par.dat", par("$OUT_GMATRIX\n1\n", kMapMarker + "$GMATRIXFILE\n'/dev/null'\n"));
     },
     .status = 0, .err_has = "", .out_has = "Time used for calculate MxM'", .unprivileged = true},

    // The diagnostics of a G that is not finite say so, and write no number that is not one.
    {.name = "NaN G (one animal, $AGSCALE 1) and diagnostics: a notice in both files, a warning",
     .setup = [](const TempDir& d) {
       standard(d);
       d.write("par.dat", par("$AGSCALE\n1\n", kFiles + "$DIAGFILE\ndiag\n"));
       // A single animal makes the scaling divide 0 by 0, so the one element of G is NaN. The
       // notice counts it as 1 of 1.
       d.write("geno.txt", "11 1 2 1 1 2 2\n");
     },
     .status = 0, .err_has = "relmat: warning: diag.txt, diag.svg: G holds NaN or infinity "
                             "(1 element, the first at row 1, column 1)",
     .file_has = {{"diag.txt", "G is not finite: 1 of its 1 elements (the upper triangle with the "
                               "diagonal) is not a finite number; 1 not a number, 0 \u00b1\u221e; "
                               "the first is at row 1, column 1 (animals 11 and 11)."},
                  {"diag.svg", ">G is not finite: 1 of its 1 elements"}},
     .only_numbers = {"diag.txt", "diag.svg"}},
    {.name = "infinite G diagonal and diagnostics: a notice in both files, a warning",
     .setup = [](const TempDir& d) {
       standard(d);
       // The diagonal gets both additions, and 2e308 is past the largest double of about 1.8e308,
       // so it becomes infinite. Off the diagonal 1e308 is still finite. That makes 4 of the 10
       // elements of the triangle.
       d.write("par.dat", par("$OUT_AMATRIX\n1\n$DIAG_ADD\n1e308\n$G_ADD\n1e308\n",
                              kFiles + "$DIAGFILE\ndiag\n"));
     },
     .status = 0, .err_has = "relmat: warning: diag.txt, diag.svg: G holds NaN or infinity "
                             "(4 elements, the first at row 1, column 1)",
     .file_has = {{"diag.txt", "4 of its 10 elements"}, {"diag.txt", "0 not a number, 4 \u00b1\u221e"},
                  {"diag.svg", ">G is not finite: 4 of its 10 elements"}},
     .only_numbers = {"diag.txt", "diag.svg"}},
    {.name = "finite G too large for its sums and diagnostics: undefined statistics, no picture",
     .setup = [](const TempDir& d) {
       standard(d);
       // Without $G_ADD each diagonal element stays finite near 1e308, but the sum of two already
       // overflows. The elements can be reported as finite while their mean cannot be formed.
       d.write("par.dat",
               par("$OUT_AMATRIX\n1\n$DIAG_ADD\n1e308\n", kFiles + "$DIAGFILE\ndiag\n"));
     },
     .status = 0, .err_has = "",
     .file_has = {{"diag.txt", "G diagonal                      4    undefined"},
                  {"diag.svg", "The values of G are too large to be drawn."}},
     .only_numbers = {"diag.txt", "diag.svg"}},

    // A G holding NaN or infinity is not inverted.
    {.name = "one genotyped animal with $AGSCALE 1 and the inverse: NaN G, stop 16",
     .setup = [](const TempDir& d) {
       standard(d, "$AGSCALE\n1\n$OUT_IGMATRIX\n1\n");
       // The same NaN as in the report rows, now with the inverse asked for. The run has to see it
       // and stop with 16 rather than write an inverse made of NaN.
       d.write("geno.txt", "11 1 2 1 1 2 2\n");
     },
     .status = 16, .err_has = "G holds NaN: the adjustment divided 0 by 0 (one genotyped animal",
     .out_has = "POTRF information for G-matrix", .not_exist = {"iG.txt"}},
    {.name = "one genotyped base animal with $AGSCALE 2 and the inverse: NaN G, stop 16",
     .setup = [](const TempDir& d) {
       standard(d, "$AGSCALE\n2\n$FREQMETHOD\n10\n$OUT_IGMATRIX\n1\n");
       // Four animals are genotyped but just one of them is a base animal, so the means over the
       // base block have the same 0/0 as a run with a single animal.
       d.write("base.txt", "11\n");
     },
     .status = 16, .err_has = "(one genotyped base animal",
     .out_has = "POTRF information for G-matrix", .not_exist = {"iG.txt"}},
    {.name = "no locus used and $DIAG_ONE 1: NaN G, stop 16",
     .setup = [](const TempDir& d) {
       // A minor allele frequency is at most 0.5, so 0.9 leaves no locus. $DIAG_ADD 0 keeps the
       // diagonal at exactly 0; any addition would give $DIAG_ONE something to divide by.
       standard(d, "$MINMAF\n0.9\n$DIAG_ADD\n0\n$DIAG_ONE\n1\n$OUT_IGMATRIX\n1\n");
     },
     .status = 16, .err_has = "divided by a mean diagonal of G of 0 (no locus is used)",
     .out_has = "POTRF information for G-matrix", .not_exist = {"iG.txt"}},
    {.name = "$DIAG_ONE 1e-320: an infinite inverse, stop 16",
     .setup = [](const TempDir& d) { standard(d, "$DIAG_ONE\n1e-320\n$OUT_IGMATRIX\n1\n"); },
     .status = 16, .err_has = "the inverse of G holds Infinity",
     .out_has = "POTRI information for Gmatrix", .not_exist = {"iG.txt"}},
    {.name = "NaN G written to the G file: a warning",
     .setup = [](const TempDir& d) {
       standard(d, "$AGSCALE\n1\n$OUT_GMATRIX\n1\n");
       d.write("geno.txt", "11 1 2 1 1 2 2\n");
     },
     .status = 0, .err_has = "warning: G.txt: G holds NaN", .g_animals = 1},

    // Slips the format lets pass are read as before, with a warning on standard error.
    {.name = "misspelt numeric keyword: a warning",
     .setup = [](const TempDir& d) { standard(d, "$OUT_GMATRIX\n1\n$OUT_GMATRX\n1\n"); },
     .status = 0, .err_has = "par.dat: line 18: \"$OUT_GMATRX\" is not a keyword of the numeric "
                             "section", .g_animals = 4},
    {.name = "decimal comma in a value: a warning",
     .setup = [](const TempDir& d) { standard(d, "$OUT_GMATRIX\n1\n$DIAG_ADD\n0,05\n"); },
     .status = 0, .err_has = "the value line of $DIAG_ADD holds more than its value; '0' is taken",
     .g_animals = 4},
    {.name = "no locus left after the filter: a warning",
     .setup = [](const TempDir& d) { standard(d, "$OUT_GMATRIX\n1\n$MINMAF\n0.6\n"); },
     .status = 0, .err_has = "no locus is left after the \"$MINMAF\" filter (0.6, on all 3 loci)",
     .g_animals = 4},
    {.name = "an ID twice in the marker file without a pedigree: a warning",
     .setup = [](const TempDir& d) {
       standard(d);
       // Without a pedigree the records are separate animals even when they share an ID, so G has
       // five animals and the repeat is only warned of.
       d.write("geno.txt", kMarker + "11 2 2 2 2 1 1\n");
     },
     .status = 0, .err_has = "geno.txt: 1 ID is carried by more than one record (ID 11 first)",
     .g_animals = 5},
    {.name = "a genotyped animal with ID 0 and an inverse file: a warning",
     .setup = [](const TempDir& d) {
       standard(d, "$OUT_IGMATRIX\n1\n");
       d.write("geno.txt", kMarker + "0 2 2 2 2 1 1\n");
     },
     .status = 0, .err_has = "geno.txt: an animal has ID 0, the IDs of the first record of iG.txt",
     .exist = {"iG.txt"}},
    {.name = "a header line in the map: a warning on the first record",
     .setup = [](const TempDir& d) { standard(d); d.write("snp.map", "name\n" + kMap); },
     .status = 0, .err_has = "geno.txt: line 1: the first record holds fewer than the 8 codes that "
                             "the 4 loci of snp.map ask for"},
    {.name = "a locus missing from the map: a warning on the first record",
     .setup = [](const TempDir& d) { standard(d); d.write("snp.map", "snp1\nsnp2\n"); },
     .status = 0, .err_has = "geno.txt: line 1: the first record holds more than the 4 codes"},

    {.name = "keyword and value on one line: a warning at that line",
     .setup = [](const TempDir& d) {
       standard(d);
       // The name on the keyword's own line is not taken, so the pedigree stays unnamed. The run
       // still ends with status 0, and no Ainv.txt is written.
       d.write("par.dat", kMapMarker + "$PEDIGREEFILE ped.txt\n%PARSTART\n$OUT_AINV\n1\n");
     },
     .status = 0, .err_has = "par.dat: line 5: the value of $PEDIGREEFILE must be on the next "
                             "line; 'ped.txt' on the keyword's line is ignored",
     .not_exist = {"Ainv.txt"}},
    {.name = "unquoted name with a slash: cut there, with a warning",
     .setup = [](const TempDir& d) {
       standard(d);
       d.write("par.dat", par("$OUT_HINV\n1\n", kFiles + "$HINVFILE\nresults/Hinv.txt\n"));
     },
     .status = 0, .err_has = "par.dat: line 16: the name of $HINVFILE ends at its slash (an "
                             "unquoted slash ends a value): 'results' is read and '/Hinv.txt' is "
                             "ignored; quote a name with a slash: 'results/Hinv.txt'",
     .exist = {"results"}},
    {.name = "unquoted absolute name: no name is read, with a warning",
     .setup = [](const TempDir& d) {
       standard(d);
       // The path of the temporary folder starts with a slash, so unquoted nothing is left of the
       // value. The default map.dat stays in force and, being absent, ends the run with status 2
       // after the warning.
       d.write("par.dat", par("", "$MAPFILE\n" + (d.path() / "snp.map").string() +
                                  "\n$MARKERFILE\ngeno.txt\n"));
     },
     .status = 2, .err_has = "par.dat: line 2: the name of $MAPFILE starts with a slash, which "
                             "ends an unquoted value: no name is read and $MAPFILE stays "
                             "'map.dat'; quote a name with a slash: '/"},
    {.name = "single-step file named without its $OUT_ keyword: a warning",
     .setup = [](const TempDir& d) {
       standard(d);
       d.write("par.dat", par("$OUT_GMATRIX\n1\n$OUT_AINV\n1\n",
                              kFiles + "$AINVFILE\nAi.txt\n$HINVFILE\nH.txt\n"));
     },
     .status = 0, .err_has = "par.dat: line 17: $HINVFILE names H.txt, but $OUT_HINV is not 1: "
                             "the file will not be written",
     .exist = {"Ai.txt"}, .not_exist = {"H.txt"}, .g_animals = 4},

    {.name = "APY core IDs on one line: a warning",
     .setup = [](const TempDir& d) {
       standard(d);
       d.write("core.txt", "11 7 30\n5\n");
       d.write("par.dat", par("$OUT_IGMATRIX\n1\n", kFiles + "$COREFILE\ncore.txt\n"));
     },
     .status = 0, .err_has = "relmat: warning: core.txt: line 1: record 1 holds more than one "
                             "value; only its first, ID 11, is read (a core file holds one ID per "
                             "line); 1 of its 2 records hold more than one value",
     .exist = {"iG.txt"}},

    // Line ends, byte-order marks, numbers out of range and tokens too long to hold.
    {.name = "lone CR line ends in every input read as LF",
     .setup = [](const TempDir& d) {
       standard(d, "$AGSCALE\n1\n$OUT_GMATRIX\n1\n$OUT_IGMATRIX\n1\n");
       for (const char* f : {"par.dat", "snp.map", "geno.txt", "ped.txt"}) {
         std::string t = d.read(f);
         // No LF is left in the files. A reader that looks for LF alone would take each file for a
         // single line.
         std::replace(t.begin(), t.end(), '\n', '\r');
         d.write(f, t);
       }
     },
     .status = 0, .err_has = "", .exist = {"iG.txt"}, .g_animals = 4},
    {.name = "UTF-8 byte-order mark at the start of par.dat and of every input",
     .setup = [](const TempDir& d) {
       standard(d, "$AGSCALE\n2\n$FREQMETHOD\n10\n$OUT_GMATRIX\n1\n");
       // base.txt is in this list because $FREQMETHOD 10 reads it. In front of an ID the three
       // bytes would make the token no integer if they were not skipped.
       for (const char* f : {"par.dat", "snp.map", "geno.txt", "ped.txt", "base.txt"}) {
         d.write(f, "\xEF\xBB\xBF" + d.read(f));
       }
     },
     .status = 0, .err_has = "", .g_animals = 4},
    {.name = "$MINMAF 1e-400 is a number out of range",
     .setup = [](const TempDir& d) { standard(d, "$MINMAF\n1e-400\n"); },
     .status = 2, .err_has = "the value of $MINMAF is out of range: '1e-400'", .out = Out::kEmpty},
    {.name = "$DIAG_ADD 1e400 is a number out of range",
     .setup = [](const TempDir& d) { standard(d, "$DIAG_ADD\n1e400\n"); },
     .status = 2, .err_has = "the value of $DIAG_ADD is out of range: '1e400'",
     .out = Out::kEmpty},
    {.name = "code 1e400 stops the count as a number out of range",
     .setup = [](const TempDir& d) {
       standard(d);
       // 1e400 is past the range of a double. The message must call it a number out of range, and
       // the animal before it is kept.
       d.write("geno.txt", "11 1 2 1 1 2 2\n7 1 1e400 2 2 1 2\n");
     },
     .status = 0, .err_has = "value '1e400' of animal 2 is a number out of range",
     .g_animals = 1},
    {.name = "1 GB sparse map file of NUL bytes is not held in memory",
     .setup = [](const TempDir& d) {
       standard(d);
       d.write("snp.map", "");
       // Growing an empty file leaves a hole that reads as 2^30 NUL bytes and takes next to no
       // disk space. There is no line feed in it, so a reader that holds a whole line would go far
       // beyond the 256 MB allowed.
       fs::resize_file(d.path() / "snp.map", std::uintmax_t{1} << 30);
     },
     .status = 0, .err_has = "", .max_rss_mb = 256},
    {.name = "1 GB sparse map file of one quoted text is not held in memory",
     .setup = [](const TempDir& d) {
       standard(d);
       // The quote opens a text that is not closed before the end of file, so the whole gigabyte
       // belongs to one token. This covers the reading of quoted text, where the row above covers
       // plain bytes.
       d.write("snp.map", "'");
       fs::resize_file(d.path() / "snp.map", std::uintmax_t{1} << 30);
     },
     .status = 0, .err_has = "", .max_rss_mb = 256},

    // Hostile parameter files.
    {.name = "file keyword without a value at the end of par.dat",
     .setup = [](const TempDir& d) {
       standard(d);
       // The file ends right after a keyword that needs a name, and there is no %PARSTART either.
       // The run must not fall back on a default name.
       d.write("par.dat", "$MAPFILE\nsnp.map\n$MARKERFILE\n");
     },
     .status = 2, .err_has = "par.dat", .out = Out::kEmpty},
    {.name = "numeric keyword without a value at the end of par.dat",
     .setup = [](const TempDir& d) { standard(d, "$OUT_GMATRIX\n"); },
     .status = 2, .err_has = "par.dat", .out = Out::kEmpty},
    {.name = "empty quoted file name",
     .setup = [](const TempDir& d) {
       standard(d);
       d.write("par.dat", par("", "$MAPFILE\n''\n$MARKERFILE\ngeno.txt\n"));
     },
     .status = 2, .err_has = "cannot open"},
    {.name = "10,000 repeated file keywords: the last one wins",
     .setup = [](const TempDir& d) {
       standard(d);
       // none.map does not exist, so a run that held on to one of the earlier names would stop at
       // the map file.
       d.write("par.dat", repeat("$MAPFILE\nnone.map\n", 9999) + "$MAPFILE\nsnp.map\n" +
                              par("$OUT_GMATRIX\n1\n"));
     },
     .status = 0, .err_has = "", .g_animals = 4},
    {.name = "10,000 repeated numeric keywords: the last one wins",
     .setup = [](const TempDir& d) {
       standard(d);
        // 5,000 pairs make the 10,000 settings, and all of them turn the G file off. If the last
        // mention did not win, there would be no G.txt to count four animals in.
        d.write("par.dat", par(repeat("$OUT_GMATRIX\n0\n$MINMAF\n0.5\n", 5000) +
                               "$MINMAF\n0.01\n$OUT_GMATRIX\n1\n"));
     },
     .status = 0, .err_has = "", .g_animals = 4},
    {.name = "10,000-character quoted map name is cut to 150 characters",
     .setup = [](const TempDir& d) {
       standard(d);
       // The map is stored under the cut name. The run can succeed only if the 10,000 characters
       // are shortened to exactly the first 150.
       d.write(k150, kMap);
        d.write("par.dat", par("$OUT_GMATRIX\n1\n", "$MAPFILE\n'" + k10000 + "'\n$MARKERFILE\n"
                                                      "geno.txt\n$GMATRIXFILE\nG.txt\n"));
     },
     .status = 0, .err_has = "", .g_animals = 4},
    {.name = "10,000-character quoted G file name is cut to 150 characters",
     .setup = [](const TempDir& d) {
       standard(d);
        d.write("par.dat", par("$OUT_GMATRIX\n1\n",
                               kMapMarker + "$GMATRIXFILE\n'" + k10000 + "'\n"));
     },
     .status = 0, .err_has = "", .exist = {k150}},

    // The genotype QC first: what depends on the animals is checked on those it keeps.
    {.name = "the genotype QC removing every animal under an APY core size",
     .setup = [](const TempDir& d) {
       standard(d, kQcAnimal + "$APY_CORE\n1\n$OUT_IGMATRIX\n1\n");
       // A core of 1 would suit the four animals in the file. It becomes too large because the QC
       // leaves none, and the message has to give both counts.
       d.write("geno.txt", kEveryAnimalMissing);
     },
     .status = 2, .err_has = "$APY_CORE 1 is larger than the 0 genotyped animals (a core of every "
                             "animal is the dense inverse): the genotype QC kept 0 of 4 animals",
     .not_exist = {"iG.txt"}},
    {.name = "the genotype QC removing every animal under a core file",
     .setup = [](const TempDir& d) { qc_core_file(d, kEveryAnimalMissing, "7\n"); },
     .status = 2, .err_has = "core.txt: record 1: animal 7 was removed by the genotype QC (animal "
                             "call rate, $CALLRATE_ANIMAL)",
     .not_exist = {"iG.txt"}},
    {.name = "an APY core size above the animals the genotype QC kept",
     .setup = [](const TempDir& d) {
       standard(d, kQcAnimal + "$APY_CORE\n4\n$OUT_IGMATRIX\n1\n");
       // Four animals are read and three kept. The core size of 4 fits the first number and not
       // the second, so the row shows which of them is compared.
       d.write("geno.txt", kAnimal7Missing);
     },
     .status = 2, .err_has = "$APY_CORE 4 is larger than the 3 genotyped animals (a core of every "
                             "animal is the dense inverse): the genotype QC kept 3 of 4 animals",
     .not_exist = {"iG.txt"}},
    {.name = "a core-file animal the genotype QC removed",
     .setup = [](const TempDir& d) { qc_core_file(d, kAnimal7Missing, "11\n7\n"); },
     .status = 2, .err_has = "core.txt: record 2: animal 7 was removed by the genotype QC",
     .not_exist = {"iG.txt"}},
    {.name = "an ID 0 the genotype QC removed is not warned of",
     .setup = [](const TempDir& d) {
       standard(d, kQcAnimal + "$OUT_IGMATRIX\n1\n");
       // The record with ID 0 lacks its genotype at snp2 and is removed. The inverse file then has
       // no animal of that ID, so a warning would be false.
       d.write("geno.txt", "11 1 2 1 1 2 2\n0 1 1 0 0 1 2\n30 2 2 1 2 1 1\n5 1 2 2 2 2 2\n");
     },
     .status = 0, .err_has = "", .exist = {"iG.txt"}, .err_lacks = "an animal has ID 0"},
    {.name = "a shared ID the genotype QC removed once is not warned of",
     .setup = [](const TempDir& d) {
       standard(d, kQcAnimal + "$OUT_IGMATRIX\n1\n");
       // ID 30 is in records 2 and 3, but record 2 lacks a genotype and is dropped. Among the
       // animals that remain the ID is unique.
       d.write("geno.txt", "11 1 2 1 1 2 2\n30 1 1 0 0 1 2\n30 2 2 1 2 1 1\n5 1 2 2 2 2 2\n");
     },
     .status = 0, .err_has = "", .exist = {"iG.txt"}, .err_lacks = "more than one record"},
    {.name = "A22inv and G of the animals the genotype QC kept fit where all would not",
     .setup = [](const TempDir& d) {
       standard(d);
       d.write("par.dat", par(kQcAnimal + "$OUT_IGMATRIX\n1\n$OUT_A22INV\n1\n",
                              kFiles + "$A22INVFILE\nA22i.txt\n"));
       std::string m = kMarker, ped = kPedigree;
       for (int i = 100; i < 700; ++i) {
         // The 600 added animals all lack snp2, so 604 are read and 4 kept. A square of doubles
         // for 604 animals takes 2,918,528 bytes, more than the 1 MiB limit, while one for 4 takes
         // 128. The run fits only if it sizes its matrices after the QC.
         m += std::to_string(i) + " 1 2 0 0 2 2\n";
         ped += std::to_string(i) + " 0 0\n";
       }
       d.write("geno.txt", m);
       d.write("ped.txt", ped);
     },
     .status = 0, .err_has = "", .exist = {"iG.txt", "A22i.txt"},
     .memory_limit = std::uint64_t{1} << 20},

    // Sizes beyond the memory there is: the allocation is refused before it is tried. Each row
    // sets its own limit, so that a machine with more memory refuses them all the same.
    {.name = "G of 57,000 animals beyond a 4 GiB address space",
     .setup = [](const TempDir& d) {
       standard(d);
       // With an empty map a marker record is an ID alone, so 57,000 animals need only a small
       // file. Their G as a full square of doubles would be about 26 GB, and even a triangle about
       // 13 GB, against a limit of 4 GiB.
       d.write("snp.map", "");
       std::string ids;
       for (int i = 1; i <= 57000; ++i) ids += std::to_string(i) + "\n";
       d.write("geno.txt", ids);
     },
     .status = 4, .err_has = "needed", .out_has = "allocate gmatrix Failed",
     .not_exist = {"G.txt"}, .timeout_s = 60, .address_space = std::uint64_t{4} << 30},
    // OpenBLAS maps a work buffer of 128 MiB per thread and, when it cannot, retries for ever.
    {.name = "4 animals under ulimit -v 250000 end with the BLAS buffers' allocation line",
     .setup = [](const TempDir& d) { standard(d, "$OUT_IGMATRIX\n1\n"); },
     .status = 4, .err_has = "BLAS work buffers", .out_has = "allocate BLAS work buffers Failed",
     .not_exist = {"iG.txt"}, .timeout_s = 20, .address_space = std::uint64_t{250000} << 10},
    {.name = "missing par.dat under ulimit -v 150000 exits after its diagnostic",
     .setup = [](const TempDir&) {},
     .status = 2, .err_has = "par.dat", .out = Out::kEmpty, .timeout_s = 20,
     .address_space = std::uint64_t{150000} << 10},
    // OpenBLAS maps each thread's work buffer as the thread starts: a budget past what the limit
    // holds starts fewer threads, with a warning, the same way every time.
    {.name = "64 threads under a 1 GB address-space limit run on fewer",
     .setup = [](const TempDir& d) { standard(d, "$OUT_IGMATRIX\n1\n$OUT_GMATRIX\n1\n"); },
     .status = 0, .err_has = "relmat: warning: --threads 64: the address-space limit (ulimit -v) "
                             "leaves room for the BLAS work buffers of ",
     .exist = {"iG.txt"}, .g_animals = 4, .timeout_s = 30,
     .address_space = std::uint64_t{1000000} << 10, .args = {"--threads", "64"}},
    {.name = "4 animals with room for one BLAS buffer end normally",
     .setup = [](const TempDir& d) { standard(d, "$OUT_IGMATRIX\n1\n$OUT_GMATRIX\n1\n"); },
     .status = 0, .err_has = "", .exist = {"iG.txt"}, .g_animals = 4, .timeout_s = 20,
     .address_space = std::uint64_t{400000} << 10},
    {.name = "A of 2,000 animals beyond a 4 MiB limit",
     .setup = [](const TempDir& d) {
       standard(d, "$OUT_AMATRIX\n1\n");
       std::string ped = kPedigree;
       // 2,000 founders and the four fixture records make 2,004 animals. Even the triangle of A in
       // doubles is 16,072,080 bytes, about four times the limit.
       for (int i = 100; i < 2100; ++i) ped += std::to_string(i) + " 0 0\n";
       d.write("ped.txt", ped);
     },
     .status = 4, .err_has = "needed", .out_has = "allocate amat Failed", .not_exist = {"A.txt"},
     .memory_limit = std::uint64_t{4} << 20},
    // APY with H⁻¹ holds G_APY⁻¹ whole beside the blocks, here a core of all 600 animals: 2n² +
    // 2n + 1 doubles, refused before the pedigree and APY phases under a limit of 2n² + n.
    {.name = "G_APY inverse beside its blocks beyond the limit is refused before the APY phase",
     .setup = [](const TempDir& d) {
       standard(d);
       std::string ped;
       for (int i = 1; i <= 600; ++i) ped += std::to_string(i) + " 0 0\n";
       d.write("geno.txt", many_animals(600));
       d.write("ped.txt", ped);
       // For n = 600 the need is 721,201 doubles or 5,769,608 bytes, and the limit is 720,600
       // doubles or 5,764,800 bytes. It falls short by 4,808 bytes, so an estimate that left out
       // one of the smaller terms could let the run start.
       d.write("par.dat", par("$APY_CORE\n600\n$OUT_IGMATRIX\n2\n$OUT_HINV\n1\n",
                              kFiles + "$HINVFILE\nHinv.txt\n"));
     },
     .status = 4, .err_has = "cannot allocate A22inv and gmatrix",
     .out_has = "allocate A22inv and gmatrix Failed", .not_exist = {"Hinv.txt"},
     .memory_limit = 8 * (2 * 600 * 600 + 600), .out_lacks = "APY core size"},
    {.name = "genotypes of 600 animals at 8,000 loci beyond a 1 MiB limit",
     .setup = [](const TempDir& d) {
       standard(d);
       d.write("snp.map", repeat("snp\n", 8000));
       std::string m;
       // 16000*1 is a repeat count that fills both codes at 8,000 loci, which keeps the file
       // small. The 4,800,000 genotypes would take 1,200,000 bytes even at two bits apiece, more
       // than the limit of 1,048,576.
       for (int i = 1; i <= 600; ++i) m += std::to_string(i) + " 16000*1\n";
       d.write("geno.txt", m);
     },
     .status = 4, .err_has = "needed", .out_has = "allocate xmk2 Failed",
     .memory_limit = std::uint64_t{1} << 20},
};
// clang-format on

// ---- Running a row ----------------------------------------------------------------------------

// run_relmat in this process, with the allocation limit lowered to `limit` bytes.
RunResult run_in_process(const fs::path& dir, std::uint64_t limit) {
  // The working folder belongs to the whole process and the run looks for par.dat in it, so it is
  // saved here and put back below. There is no separate process: a crash would end the test
  // program, and no time limit applies.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir);
  set_memory_limit_for_tests(limit);
  RunResult r;
  std::ostringstream err;
  {
    // The report goes to .stdout in the run's folder, the same name that the separate runs use, so
    // the checks on the report treat both kinds of run alike.
    OutFile out = OutFile::create(".stdout");
    r.status = run_relmat(out, err);
    // Closed before the file is read back, so that what is still buffered reaches it.
    out.close();
  }
  // The limit is a setting of the process. It goes back to 0 so that the lowered value does not
  // reach the rows that run after this one.
  set_memory_limit_for_tests(0);
  fs::current_path(cwd);
  // Read by way of `dir`, after the working folder has been restored. The status, both texts and
  // nothing else are filled in here: peak memory is not measured, so max_rss_mb is of no use on a
  // row with memory_limit.
  r.out = read_file(dir / ".stdout");
  r.err = err.str();
  fs::remove(dir / ".stdout");
  return r;
}

// A G file of `n` animals: n(n+1)/2 records of 48 characters.
void expect_g_file(const TempDir& d, int n) {
  // An ASSERT leaves this function alone; the calling test goes on with its remaining checks.
  ASSERT_TRUE(d.exists("G.txt")) << "no G file";
  const std::string g = d.read("G.txt");
  // The cast comes before the multiplication, so the product is formed in std::size_t. Four
  // animals give 10 records and 490 bytes with the line feeds. For n = 0 the file must be empty
  // and the loop below does not run.
  const std::size_t records = static_cast<std::size_t>(n) * (n + 1) / 2;
  EXPECT_EQ(g.size(), records * 49) << "G file of " << g.size() << " bytes";
  for (std::size_t at = 0; at < g.size(); at += 49) {
    if (g[at + 48] != '\n') {
      ADD_FAILURE() << "G record at byte " << at << " is not 48 characters";
      // One record of the wrong length shifts those after it, so the first is reported and the
      // rest are left.
      break;
    }
  }
}

// Takes off one final line feed and returns what follows the one before it: \"a\\nb\\n\" gives b.
// Text that ends in a blank line gives an empty string, as does empty text, and text without a
// line feed comes back whole.
std::string last_line(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  const std::size_t nl = s.rfind('\n');
  return nl == std::string::npos ? s : s.substr(nl + 1);
}

// Holds no state of its own. The row comes from GetParam, and what a test creates is local to it.
class BadInput : public ::testing::TestWithParam<Row> {};

// Prepares the folder, records what must not change, runs the program once and then checks the
// outcome. The general rules that hold for any row come first and the row's own demands after
// them. Most checks are EXPECTs, so one failing row shows all its differences at once.
TEST_P(BadInput, StopsCleanlyOrGivesTheDefinedResult) {
  const Row& row = GetParam();
  if (row.needs_non_root && geteuid() == 0) GTEST_SKIP() << "root reads files without permission";
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer's shadow memory alone is larger than any of these limits.
  if (row.address_space > 0) GTEST_SKIP() << "AddressSanitizer needs more address space";
#endif
  TempDir d;
  row.setup(d);
  std::vector<std::string> before;
  // Taken after the setup and before the run. The entries stand in the order of row.unchanged, and
  // the comparison further down relies on the shared index.
  for (const std::string& f : row.unchanged) before.push_back(d.read(f));
  if (row.unprivileged) {
    // Whatever the umask: the run's user reads every input and enters every folder.
    for (const auto& e : fs::recursive_directory_iterator(d.path())) {
      // Bits are only added, and none of them is a write bit, so a folder that the setup closed to
      // new files stays closed.
      fs::permissions(e.path(),
                      e.is_directory() ? fs::perms::others_read | fs::perms::others_exec
                                       : fs::perms::others_read,
                      fs::perm_options::add);
    }
    // The iterator lists what is inside the folder but not the folder itself, which needs the same
    // bits to be entered.
    fs::permissions(d.path(), fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
  }
  int lock_fd = -1;
  if (!row.locked.empty()) {
    // Another run holds the lock for as long as this run goes.
    lock_fd = open((d.path() / row.locked).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock_fd, 0);
    // The lock belongs to this open of the file, so the run meets it when it opens the file for
    // itself. O_CLOEXEC keeps the descriptor out of the started program, which would otherwise
    // share the lock.
    ASSERT_EQ(flock(lock_fd, LOCK_EX), 0);
  }
  const RunResult r = row.memory_limit > 0
                          ? run_in_process(d.path(), row.memory_limit)
                          : test::run_relmat_in(d.path(), {.stdout_to = row.stdout_to,
                                                           .timeout_s = row.timeout_s,
                                                           .file_size_limit = row.file_size_limit,
                                                           .args = row.args,
                                                           .stderr_fd = -1,
                                                           .address_space = row.address_space,
                                                           .signal = row.signal,
                                                           .signal_when = row.signal_when,
                                                           .unprivileged = row.unprivileged});
  // Closing releases the lock. It must not happen before the run has ended, or the run could find
  // the file free.
  if (lock_fd >= 0) close(lock_fd);
  // The other user may be barred from the folder that holds the binary. That says nothing about
  // the program, so the row is skipped and not failed.
  if (row.unprivileged && geteuid() == 0 && r.status == test::kUnprivilegedCannotRun) {
    GTEST_SKIP() << "the unprivileged user cannot reach " << RELMAT_BINARY;
  }
  // Both traces are attached to each failure from here to the end of the test. The start of
  // standard error and the end of the report are kept short, since some rows produce a lot of
  // text. The comparison with 600 keeps the unsigned subtraction from wrapping on a short report.
  SCOPED_TRACE("stderr: " + r.err.substr(0, 2000));
  SCOPED_TRACE("stdout (end): " + r.out.substr(r.out.size() > 600 ? r.out.size() - 600 : 0));

  // A status of 128 + n means that signal n ended the run. A row that sends a signal wants exactly
  // that number; for the others any such status is a crash, or with SIGALRM the time limit. The
  // ASSERT stops here, because output cut off by a signal would only add follow-on failures.
  if (row.signal > 0) {
    ASSERT_EQ(r.status, 128 + row.signal) << "the run was to end by the signal it was sent";
  } else {
    ASSERT_LT(r.status, 128) << "killed by signal " << r.status - 128
                             << (r.status == 128 + SIGALRM
                                     ? " (a hang: still running at the time limit)"
                                     : "");
  }
  // A sanitizer can report an error and let the program go on to a normal status, so its text is
  // searched for as well.
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos);
  EXPECT_EQ(r.err.find("runtime error:"), std::string::npos);
  if (row.status == kAnyNonzero) {
    EXPECT_NE(r.status, 0);
  } else {
    EXPECT_EQ(r.status, row.status);
  }
  // Whatever the row: a normal end closes the report, a stop says why.
  const std::string last = last_line(r.out);
  // Holds for any run with status 0, whether or not an inverse was asked for: the closing line is
  // the sign that the report came to its end. Redirected output is left out, as there is no file
  // to read it from.
  if (r.status == 0 && row.stdout_to == Stdout::kFile) {
    EXPECT_EQ(last, " Inversed G-matrix has been built successfully") << "status 0";
  }
  if (r.status == kExitCheck && row.stdout_to == Stdout::kFile) {
    EXPECT_TRUE(last == " at least one genotyped animals is not in the pedigree file" ||
                last == " inconsysyent in numbers of animals")
        << "status 5 after '" << last << "'";
  }
  if (r.status == 2 || r.status == 3 || r.status == 4) {
    // rfind with position 0 matches at the very start or not at all, so the diagnostic must be the
    // first thing on standard error. Statuses 5 and 16 are not held to this.
    EXPECT_EQ(r.err.rfind("relmat: ", 0), 0u) << "a nonzero status without a diagnostic";
  }
  if (r.status == 4) {
    // \" allocate \" has 10 characters and \" Failed\" 7. A length above 17 therefore means that
    // something is named in between, as in \" allocate gmatrix Failed\" with 24.
    EXPECT_TRUE(last.rfind(" allocate ", 0) == 0 && last.size() > 17 &&
                last.compare(last.size() - 7, 7, " Failed") == 0)
        << "status 4 after '" << last << "'";
  }
  EXPECT_NE(r.err.find(row.err_has), std::string::npos) << "stderr lacks '" << row.err_has << "'";
  if (row.out == Out::kEmpty) {
    EXPECT_EQ(r.out, "");
  } else if (row.out == Out::kNotEmpty) {
    EXPECT_NE(r.out, "");
  }
  EXPECT_NE(r.out.find(row.out_has), std::string::npos) << "stdout lacks '" << row.out_has << "'";
  if (!row.out_lacks.empty()) {
    EXPECT_EQ(r.out.find(row.out_lacks), std::string::npos)
        << "stdout holds '" << row.out_lacks << "'";
  }
  if (!row.err_lacks.empty()) {
    EXPECT_EQ(r.err.find(row.err_lacks), std::string::npos)
        << "stderr holds '" << row.err_lacks << "'";
  }
  for (const std::string& f : row.exist)
    EXPECT_TRUE(d.exists(f)) << f.substr(0, 60) << " is missing";
  for (const std::string& f : row.not_exist) EXPECT_FALSE(d.exists(f)) << f << " exists";
  for (std::size_t i = 0; i < row.unchanged.size(); ++i) {
    EXPECT_EQ(d.read(row.unchanged[i]), before[i]) << row.unchanged[i] << " was changed";
  }
  for (const auto& [f, text] : row.file_has) {
    EXPECT_NE(d.read(f).find(text), std::string::npos) << f << " lacks '" << text << "'";
  }
  for (const std::string& f : row.only_numbers) {
    std::string t = d.read(f);
    // tolower is undefined for negative values other than EOF, and the files hold UTF-8 bytes
    // above 0x7F, so the characters go through unsigned char.
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
    // An empty file would pass the search below without having been written properly, so it counts
    // as a failure by itself.
    EXPECT_FALSE(t.empty()) << f << " is empty";
    for (const char* bad : {"nan", "inf"}) {
      // This is a search for letters, not for numbers. A word such as \"information\" in the
      // report or the picture would fail it too, so their wording has to avoid both letter groups.
      EXPECT_EQ(t.find(bad), std::string::npos) << f << " holds '" << bad << "': " << t;
    }
  }
  if (row.g_animals >= 0) expect_g_file(d, row.g_animals);
  if (row.max_rss_mb > 0) {
    // The result is in kB and the row in MB: 256 becomes 262,144.
    EXPECT_LT(r.max_rss_kb, row.max_rss_mb * 1024) << "peak memory";
  }
}

// GoogleTest accepts letters, digits and underscores in a parameter name and wants each to be
// unique. \"par.dat is a directory\" becomes par_dat_is_a_directory.
std::string row_name(const ::testing::TestParamInfo<Row>& info) {
  std::string n;
  for (const char* p = info.param.name; *p; ++p) {
    const char c = *p;
    // The cast is needed because a name may hold bytes outside ASCII, which a signed char would
    // pass as negative numbers.
    if (std::isalnum(static_cast<unsigned char>(c))) {
      n += c;
    } else if (!n.empty() && n.back() != '_') {
      n += '_';
    }
  }
  while (!n.empty() && n.back() == '_') n.pop_back();
  return n;
}

// Makes one test per row, named Rows/BadInput.StopsCleanlyOrGivesTheDefinedResult/ followed by the
// result of row_name, so a single row can be picked with --gtest_filter. A new row needs nothing
// beyond its entry in kRows.
INSTANTIATE_TEST_SUITE_P(Rows, BadInput, ::testing::ValuesIn(kRows), row_name);

}  // namespace
}  // namespace relmat

// Times each pass over a marker file beside a minimal loop that only scans the same file's
// integers (what this machine can do), and prints MB/s per pass and the ratio to that loop.
//
//   bench_markers MAP MARKER
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <vector>

#include "base/outfile.hpp"
#include "genotype/markers.hpp"
#include "genotype/text_source.hpp"
#include "run/params.hpp"
#include "state/genomevar.hpp"

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The yardstick: read the file in large blocks and sum every integer in it.
long long scan_integers(const char* path) {
  int fd = open(path, O_RDONLY);
  std::vector<char> buf(std::size_t{4} << 20);
  long long sum = 0, v = 0;
  bool in = false;
  for (;;) {
    ssize_t got = read(fd, buf.data(), buf.size());
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      const unsigned d = static_cast<unsigned char>(buf[i]) - '0';
      if (d < 10) {
        v = v * 10 + d;
        in = true;
      } else if (in) {
        sum += v;
        v = 0;
        in = false;
      }
    }
  }
  close(fd);
  return sum + v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s MAP MARKER\n", argv[0]);
    return 2;
  }
  using namespace relmat;
  const double mb = static_cast<double>(std::filesystem::file_size(argv[2])) / 1e6;
  std::ostringstream warn;
  OutFile out(STDOUT_FILENO, "standard output", false);
  RecordWriter console(out);
  genomevar g;
  set_defaults(g);
  g.mapfile = argv[1];
  g.mkfile = argv[2];

  // Warm the page cache so every pass and the yardstick read from memory.
  scan_integers(argv[2]);
  double t = now();
  volatile long long sink = scan_integers(argv[2]);
  (void)sink;
  const double yard = mb / (now() - t);

  genotype::TextSource src(g);
  src.open();
  t = now();
  // The map, then two passes over the marker file.
  const genotype::Survey s = survey_genotypes(src, console, warn);
  g.nloci0 = s.nloci0;
  g.nanimals = s.nanimals;
  const double survey = 2 * mb / (now() - t);
  t = now();
  GenotypePass pass = read_genotypes(g, src, {s.ids.data(), s.ids.size()}, console, warn);
  const double geno = mb / (now() - t);
  t = now();
  const Coding c = code_markers(g, g, std::move(pass.data), {}, {}, console, warn);
  const kernel::CodedGenotypes& coded = c.coded;
  g.nloci = static_cast<std::int32_t>(coded.k);
  const double coding = now() - t;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);

  std::printf("marker file %.0f MB: %d animals x %d loci (%d used)\n", mb, g.nanimals, g.nloci0,
              g.nloci);
  std::printf("%-28s %8.0f MB/s\n", "yardstick (scan integers)", yard);
  std::printf("%-28s %8.0f MB/s  %.2f of yardstick\n", "counting and ID passes", survey,
              survey / yard);
  std::printf("%-28s %8.0f MB/s  %.2f of yardstick\n", "genotype pass", geno, geno / yard);
  std::printf("%-28s %8.2f s\n", "summary and coding", coding);
  std::printf("%-28s %8.0f MB\n", "peak resident memory", ru.ru_maxrss / 1024.0);
  out.flush();
  return 0;
}

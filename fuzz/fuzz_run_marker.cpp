// A whole run on a fuzzed marker file. The first byte of the input picks one of a few par.dat
// settings (frequency and scale methods, base population, blend with A, which files to write);
// the rest is the marker file. The map file (4 loci), the pedigree and the base list are fixed.
// The genotype pass of the same file on several threads must give what one thread gives (the
// store, the IDs, or the error): a difference aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/outfile.hpp"
#include "base/record.hpp"
#include "base/threads.hpp"
#include "fuzz_support.hpp"
#include "genotype/markers.hpp"
#include "genotype/text_source.hpp"

namespace {

using relmat::fuzz::Variant;

const Variant kVariants[] = {
    {"$OUT_GMATRIX\n1\n$OUT_IGMATRIX\n1\n$CAL_DET\n1\n", {true, true, false}},
    {"$FREQMETHOD\n10\n$OUT_GMATRIX\n1\n", {true, false, false}},
    {"$SCALEMETHOD\n2\n$MINMAF\n0\n$OUT_IGMATRIX\n1\n", {false, true, false}},
    {"$FREQMETHOD\n5\n$SCALEMETHOD\n5\n$DIAG_ONE\n1\n$OUT_GMATRIX\n1\n$OUT_IGMATRIX\n2\n",
     {true, false, false}},
    {"$FREQMETHOD\n0\n$SCALEMETHOD\n3\n$G_ADD\n0.5\n$OUT_GMATRIX\n1\n$OUT_IGMATRIX\n1\n",
     {true, true, false}},
    {"$AGSCALE\n1\n$PROP_A_to_G\n0.3\n$OUT_GMATRIX\n1\n$OUT_IGMATRIX\n1\n", {true, true, false}},
};
constexpr std::size_t kNumVariants = sizeof kVariants / sizeof kVariants[0];

std::string pedigree() {
  std::string p;
  for (int id = 1; id <= 40; ++id) {
    p += std::to_string(id) + " " + std::to_string(id > 20 ? id - 20 : 0) + " " +
         std::to_string(id > 30 ? id - 29 : 0) + "\n";
  }
  return p;
}

constexpr const char* kMap = "snp1\nsnp2 1 200\n\nsnp3\nsnp4\n";

// The survey and the genotype pass of `marker` on `threads` threads, as text: the warnings, the
// IDs and every genotype's slots with the locus tables, or the error.
std::string genotype_pass(std::string_view marker, int threads) {
  using namespace relmat;
  set_thread_budget(threads);
  OutFile file = OutFile::create("pass-console.txt");
  RecordWriter console(file);
  std::ostringstream warn, out;
  genotype::TextSource src(FreeReader::from_string(kMap, "map.dat"),
                           FreeReader::from_string(marker, "marker.dat"));
  try {
    genotype::Survey s = survey_genotypes(src, console, warn);
    counts c;
    c.nloci0 = s.nloci0;
    c.nanimals = s.nanimals;
    GenotypePass p = read_genotypes(c, src, {s.ids.data(), s.ids.size()}, console, warn);
    const genotype_store& st = p.data.xmk2;
    out << warn.str();
    for (const std::int32_t id : p.idnum) out << id << ' ';
    for (std::size_t l = 0; l < st.nloci0(); ++l) {
      out << '\n';
      if (st.wide(l)) {
        for (std::size_t i = 0; i < 2 * st.nanimals(); ++i) out << int{st.wide_codes(l)[i]} << ' ';
        continue;
      }
      for (int slot = 0; slot < st.nslots(l); ++slot) out << 'c' << int{st.code(l, slot)} << ' ';
      for (std::size_t k = 0; k < st.nanimals(); ++k) {
        const auto [s1, s2] = st.slots(l, k);
        out << s1 << s2 << ' ';
      }
    }
  } catch (const Error& e) {
    out << "error " << e.status() << ": " << e.what();
  }
  set_thread_budget(1);
  return out.str();
}

void check_threaded_pass(std::string_view marker) {
  const std::string one = genotype_pass(marker, 1);
  for (const int threads : {2, 3}) {
    if (genotype_pass(marker, threads) == one) continue;
    std::fprintf(stderr, "the genotype pass on %d threads differs from one thread's\n", threads);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  relmat::fuzz::enter_scratch_dir();
  relmat::fuzz::write_file("map.dat", kMap);
  relmat::fuzz::write_file("ped.txt", pedigree());
  relmat::fuzz::write_file("base.txt", "1\n3\n5\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  relmat::fuzz::run_fuzzed_file(kVariants, kNumVariants, "marker.dat", data, size);
  if (size > 0) {
    check_threaded_pass({reinterpret_cast<const char*>(data) + 1, size - 1});
  }
  return 0;
}

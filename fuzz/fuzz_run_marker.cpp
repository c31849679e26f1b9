// A whole run on a fuzzed marker file. The first byte of the input picks one of a few par.dat
// settings (frequency and scale methods, base population, blend with A, which files to write);
// the rest is the marker file. The map file (4 loci), the pedigree and the base list are fixed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"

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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  relmat::fuzz::enter_scratch_dir();
  relmat::fuzz::write_file("map.dat", "snp1\nsnp2 1 200\n\nsnp3\nsnp4\n");
  relmat::fuzz::write_file("ped.txt", pedigree());
  relmat::fuzz::write_file("base.txt", "1\n3\n5\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  relmat::fuzz::run_fuzzed_file(kVariants, kNumVariants, "marker.dat", data, size);
  return 0;
}

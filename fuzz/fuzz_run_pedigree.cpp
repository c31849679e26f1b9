// A whole run on a fuzzed pedigree file. The first byte of the input picks one of a few par.dat
// settings that need A (the A file, the adjustment on all animals or on the base population, the
// blend, A needed without a blend, text IDs); the rest is the pedigree file. The map file (4 loci),
// the marker file (animals 1 to 6) and the base list are fixed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"

namespace {

using relmat::fuzz::Variant;

const Variant kVariants[] = {
    {"$OUT_AMATRIX\n1\n$OUT_GMATRIX\n1\n", {true, false, true}},
    {"$AGSCALE\n1\n$OUT_GMATRIX\n1\n$OUT_IGMATRIX\n1\n", {true, true, false}},
    {"$AGSCALE\n2\n$FREQMETHOD\n10\n$OUT_GMATRIX\n1\n", {true, false, false}},
    {"$PROP_A_to_G\n0.5\n$OUT_IGMATRIX\n1\n$CAL_DET\n1\n", {false, true, false}},
    {"$PROP_A_to_G\n5e-7\n$OUT_AMATRIX\n1\n$OUT_GMATRIX\n1\n$OUT_IGMATRIX\n1\n",
     {true, true, true}},
    // Text IDs: the pedigree's IDs through the code table (the marker file's 1 to 6 are texts
    // too), with the cross-reference and the inbreeding file.
    {"$TEXT_IDS\n1\n$OUT_AMATRIX\n1\n$OUT_INBREEDING\n1\n$OUT_XREF\n1\n", {false, false, true}},
};
constexpr std::size_t kNumVariants = sizeof kVariants / sizeof kVariants[0];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  relmat::fuzz::enter_scratch_dir();
  relmat::fuzz::write_file("map.dat", "snp1\nsnp2\nsnp3\nsnp4\n");
  relmat::fuzz::write_file("marker.dat",
                           "1 1 1 1 2 2 2 1 2\n"
                           "2 1 2 1 1 2 2 2 2\n"
                           "3 2 2 1 2 1 1 1 2\n"
                           "4 1 2 2 2 1 2 1 1\n"
                           "5 1 1 1 1 1 2 2 2\n"
                           "6 2 2 1 2 1 2 1 2\n");
  relmat::fuzz::write_file("base.txt", "1\n2\n3\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  relmat::fuzz::run_fuzzed_file(kVariants, kNumVariants, "ped.txt", data, size);
  return 0;
}

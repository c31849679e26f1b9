/*
 * Picks the genotype source from the two file settings, with the text files as the fallback, and
 * puts the subset lists in front of it. It also declares which of the codes 1 and 2 a locus really
 * has, so that the slots in use run from 1 without a gap.
 */
#include "genotype/source.hpp"

#include "base/error.hpp"
#include "genotype/plink.hpp"
#include "genotype/subset.hpp"
#include "genotype/text_source.hpp"
#include "genotype/vcf.hpp"

namespace relmat::genotype {

std::unique_ptr<Source> make_source(const settings& s, const std::string& parfile) {
  const bool plink = !s.plinkfile.empty(), vcf = !s.vcffile.empty();
  if (plink && vcf) {
    throw Error(kExitInput, parfile +
                                ": $PLINKFILE and $VCFFILE both name the genotypes: give "
                                "one of them");
  }
  std::unique_ptr<Source> src;
  if (plink) {
    src = std::make_unique<PlinkSource>(s.plinkfile);
  } else if (vcf) {
    src = std::make_unique<VcfSource>(s.vcffile);
  } else {
    src = std::make_unique<TextSource>(s);
  }
  return with_lists(s, std::move(src));
}

void declare_two_codes(genotype_store& st, std::size_t l, std::uint64_t code1,
                       std::uint64_t code2) {
  if (code1 > 0 && code2 > 0) {
    st.set_codes(l, {1, 2});
    st.set_slot_counts(l, code1, code2);
  } else if (code1 > 0) {
    st.set_codes(l, {1});
    st.set_slot_counts(l, code1, 0);
  } else if (code2 > 0) {
    // The bytes move before the code is declared, since a lone code belongs in slot 1: counts 0
    // and 7 end as codes {2} with slot counts 7 and 0.
    st.move_slot2_to_slot1(l);
    st.set_codes(l, {2});
    st.set_slot_counts(l, code2, 0);
  } else {
    st.set_slot_counts(l, 0, 0);  // no genotype at all: slot 0 (missing) only
  }
}

}  // namespace relmat::genotype

#include "grm/product.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "base/error.hpp"
#include "base/threads.hpp"
#include "kernel/block_product.hpp"
#include "kernel/product.hpp"
#include "state/genotype_class.hpp"

namespace relmat::grm {

namespace {

using i64 = std::int64_t;

// Bytes of one chunk of unpacked classes (rows and columns of this process's blocks).
constexpr std::size_t kChunkBytes = std::size_t{4} << 20;
// Animals per side of the integer product's tiles: a 1 MiB 32-bit tile and a 2 MiB tile of sums.
constexpr std::size_t kTile = 512;
// Loci per update of the double product.
constexpr std::size_t kDoubleLoci = 256;

// Genotypes with a missing allele at the used loci over all animals (the counted runs).
std::uint64_t count_missing(Backend& be, const kernel::CodedGenotypes& coded,
                            const GenotypeShare& share) {
  std::uint64_t m = 0;
  for (const auto& [first, count] : share.counted) m += coded.packed.missing(first, count);
  be.sum(&m, 1);
  return m;
}

// The path every process takes: integer only when all would choose it.
kernel::ProductPath agree_product_path(Backend& be, i64 nanimals,
                                       const kernel::CodedGenotypes& coded, std::uint64_t missing) {
  std::int64_t integer =
      kernel::choose_product_path(static_cast<std::uint64_t>(std::max<i64>(nanimals, 0)), coded.k,
                                  coded.xfactor,
                                  [missing] { return missing; }) == kernel::ProductPath::kInteger;
  be.min(&integer, 1);
  return integer ? kernel::ProductPath::kInteger : kernel::ProductPath::kDouble;
}

// This process's blocks of G from its packed share; local.
void form_local_g(const kernel::CodedGenotypes& coded, const GenotypeShare& share,
                  kernel::ProductPath path, int threads, AllocationReporter& report, Matrix& gm) {
  const kernel::PackedClasses& classes = coded.packed;
  const std::size_t mr = static_cast<std::size_t>(gm.mr), mc = static_cast<std::size_t>(gm.mc);
  const std::size_t nloci = coded.k;
  const std::size_t ld = static_cast<std::size_t>(gm.lld);
  if (mr == 0 || mc == 0) return;
  if (nloci == 0) {
    std::fill(gm.a.begin(), gm.a.end(), 0.0);
    return;
  }
  // Kept-animal positions of the local rows and columns, and back.
  const std::size_t nkept = share.keep.size();
  std::vector<std::int32_t> who(mr + mc), where_r(nkept, -1), where_c(nkept, -1);
  auto position = [&](i64 global) {
    const auto it = std::lower_bound(share.keep.begin(), share.keep.end(), global);
    return static_cast<std::int32_t>(it - share.keep.begin());
  };
  for (std::size_t l = 0; l < mr; ++l) {
    who[l] = position(gm.row(static_cast<i64>(l)));
    where_r[static_cast<std::size_t>(who[l])] = static_cast<std::int32_t>(l);
  }
  for (std::size_t l = 0; l < mc; ++l) {
    who[mr + l] = position(gm.col(static_cast<i64>(l)));
    where_c[static_cast<std::size_t>(who[mr + l])] = static_cast<std::int32_t>(l);
  }
  // On the grid's diagonal the columns are the rows' animals: unpacked once.
  bool same = mr == mc;
  for (std::size_t l = 0; same && l < mr; ++l) same = who[l] == who[mr + l];
  const std::size_t cols = same ? 0 : mr;  // where the columns' animals start
  const std::size_t m = same ? mr : mr + mc;
  const std::size_t chunk = std::clamp<std::size_t>(kChunkBytes / m, 64, 4096);

  // The chunk as the kernels' view: the rows (then the columns, off the diagonal) as its animals,
  // the chunk's loci as its loci, their values read in place.
  Array<std::uint8_t> chunk_classes =
      allocate<std::uint8_t>(report, "chunk of classes", m * std::min(chunk, nloci));
  kernel::Classes part;
  part.n = m;
  part.xclass = chunk_classes.data();
  part.xfactor = coded.xfactor;
  kernel::Tiling tiling;
  tiling.tile_rows = tiling.tile_cols = kTile;
  tiling.block_loci = kDoubleLoci;
  kernel::BlockProduct product(path, threads, report);
  const kernel::Block mine{0, mr, cols, mc, gm.a.data(), ld, false};
  for (std::size_t l0 = 0; l0 < nloci; l0 += chunk) {
    const std::size_t nl = std::min(chunk, nloci - l0);
    std::uint8_t* y = chunk_classes.data();
    for (std::size_t l = 0; l < nl; ++l) {
      classes.unpack(l0 + l, who.data(), mr, where_r.data(), y + l * m);
      if (!same) classes.unpack(l0 + l, who.data() + mr, mc, where_c.data(), y + l * m + mr);
    }
    part.k = nl;
    part.xvalue = coded.xvalue.data() + kClasses * l0;
    part.xcentred = coded.xcentred.data() + kClasses * l0;
    product.form(part, {&mine, 1}, tiling, l0 > 0);
  }
}

}  // namespace

ProductPlan prepare_product(Backend& be, kernel::CodedGenotypes& coded, const GenotypeShare* share,
                            std::int64_t nanimals) {
  if (be.holds_whole_matrices()) return {};
  if (!share) throw Error(kExitInternal, "a distributed product without a genotype share");
  const std::uint64_t missing = count_missing(be, coded, *share);
  return {share, agree_product_path(be, nanimals, coded, missing)};
}

kernel::ProductPath form_g(Backend& be, const ProductPlan& plan, kernel::CodedGenotypes coded,
                           Matrix& gm, AllocationReporter& report) {
  // A process that could not have its blocks stops the others before they form theirs.
  be.checkpoint();
  if (!plan.share) return kernel::form_g(coded, gm.a.data(), report);
  form_local_g(coded, *plan.share, plan.path, thread_budget(), report, gm);
  return plan.path;
}

}  // namespace relmat::grm

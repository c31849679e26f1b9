// Packing the classes to two bits and reading them back: the layout is in packed.hpp.
#include "kernel/packed.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "state/genotype_class.hpp"

namespace relmat::kernel {

PackedClasses::PackedClasses(Array<std::uint8_t>&& xclass, std::size_t n, std::size_t nloci)
    : bits_(std::move(xclass)), n_(n), k_(nloci), stride_((n + 3) / 4) {
  start_.assign(k_ + 1, 0);
  std::vector<std::uint8_t> locus(n_);
  // Locus l is packed to [l * stride, (l + 1) * stride), which lies before the classes of every
  // later locus; its own classes are copied out first.
  for (std::size_t l = 0; l < k_; ++l) {
    std::copy_n(bits_.data() + l * n_, n_, locus.data());
    std::uint8_t* dst = bits_.data() + l * stride_;
    std::fill_n(dst, stride_, 0);
    for (std::size_t a = 0; a < n_; ++a) {
      std::uint8_t c = locus[a];
      if (c >= kBothMissing) {
        extra_.push_back(static_cast<std::uint32_t>(c - kBothMissing) << 30 |
                         static_cast<std::uint32_t>(a));
        c = 3;
      }
      dst[a >> 2] |= static_cast<std::uint8_t>(c << (2 * (a & 3)));
    }
    start_[l + 1] = extra_.size();
  }
  // The pages past the packed classes go back to the system (they stay mapped, reading zero).
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t used = (stride_ * k_ + page - 1) / page * page;
  if (bits_.size() > used) ::madvise(bits_.data() + used, bits_.size() - used, MADV_DONTNEED);
}

void PackedClasses::unpack(std::size_t l, const std::int32_t* who, std::size_t m,
                           const std::int32_t* where, std::uint8_t* dst) const {
  const std::uint8_t* src = bits_.data() + l * stride_;
  for (std::size_t i = 0; i < m; ++i) {
    const std::size_t a = static_cast<std::size_t>(who[i]);
    dst[i] = (src[a >> 2] >> (2 * (a & 3))) & 3;
  }
  for (std::uint64_t t = start_[l]; t < start_[l + 1]; ++t) {
    const std::uint32_t e = extra_[t];
    const std::int32_t at = where[e & 0x3FFFFFFFu];
    if (at >= 0) dst[at] = static_cast<std::uint8_t>(kBothMissing + (e >> 30));
  }
}

}  // namespace relmat::kernel

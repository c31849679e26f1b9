#include "pedigree/metafounders.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/error.hpp"

namespace relmat::pedigree {

namespace {

using i32 = std::int32_t;

}  // namespace

i32 Gamma::k() const { return static_cast<i32>(std::lround(std::sqrt(value.size()))); }

Gamma read_gamma_file(FreeReader& in, i32 groups) {
  const std::size_t k = static_cast<std::size_t>(groups);
  Gamma g;
  g.value.assign(k * k, 0.0);
  std::vector<char> given(k * k, 0);
  for (i32 record = 1;; ++record) {
    in.begin();
    i32 i = 0, j = 0;
    double v = 0.0;
    FreeReader::Status s = in.int32(i);
    if (s == FreeReader::kEof) break;
    if (s == FreeReader::kOk) s = in.int32(j);
    if (s == FreeReader::kOk) s = in.real(v);
    const std::string at = in.path() + ": line " + std::to_string(in.line()) + ": record " +
                           std::to_string(record) + ": ";
    if (s != FreeReader::kOk) {
      throw Error(kExitInput, at + "a record of the gamma file is 'i j gamma_ij': two group "
                                   "numbers and the element of Gamma");
    }
    in.end();
    if (i < 1 || j < 1 || i > groups || j > groups) {
      throw Error(kExitInput, at + "group " + std::to_string(i < 1 || i > groups ? i : j) +
                                  " is not one of the " + std::to_string(groups) +
                                  " groups of the group file (numbered from 1 in its order)");
    }
    const std::size_t a = static_cast<std::size_t>(i - 1), b = static_cast<std::size_t>(j - 1);
    if (given[a + b * k]) {
      throw Error(kExitInput, at + "the element " + std::to_string(i) + " " + std::to_string(j) +
                                  " of Gamma is given twice");
    }
    given[a + b * k] = given[b + a * k] = 1;
    g.value[a + b * k] = g.value[b + a * k] = v;
  }
  return g;
}

Gamma one_metafounder(double gamma) {
  Gamma g;
  g.value = {gamma};
  return g;
}

void check_gamma(Gamma& g, const std::string& from) {
  const std::size_t k = static_cast<std::size_t>(g.k());
  // Cholesky, Γ = L L', then Γ⁻¹ from L's inverse: Γ is small (one row a metafounder).
  std::vector<double> l(k * k, 0.0);
  g.logdet = 0.0;
  for (std::size_t j = 0; j < k; ++j) {
    double d = g.value[j + j * k];
    for (std::size_t t = 0; t < j; ++t) d -= l[j + t * k] * l[j + t * k];
    if (!(d > 0.0)) {
      throw Error(kExitStop16, "Gamma, the relationship matrix of the metafounders (" + from +
                                   "), is not positive definite (its leading minor of order " +
                                   std::to_string(j + 1) + " is not), so A^Gamma has no inverse");
    }
    l[j + j * k] = std::sqrt(d);
    g.logdet += 2.0 * std::log(l[j + j * k]);
    for (std::size_t i = j + 1; i < k; ++i) {
      double v = g.value[i + j * k];
      for (std::size_t t = 0; t < j; ++t) v -= l[i + t * k] * l[j + t * k];
      l[i + j * k] = v / l[j + j * k];
    }
  }
  // L⁻¹ by forward substitution, then Γ⁻¹ = L⁻ᵀ L⁻¹.
  std::vector<double> li(k * k, 0.0);
  for (std::size_t c = 0; c < k; ++c) {
    for (std::size_t i = c; i < k; ++i) {
      double v = i == c ? 1.0 : 0.0;
      for (std::size_t t = c; t < i; ++t) v -= l[i + t * k] * li[t + c * k];
      li[i + c * k] = v / l[i + i * k];
    }
  }
  g.inverse.assign(k * k, 0.0);
  for (std::size_t a = 0; a < k; ++a)
    for (std::size_t b = 0; b < k; ++b) {
      double v = 0.0;
      for (std::size_t t = std::max(a, b); t < k; ++t) v += li[t + a * k] * li[t + b * k];
      g.inverse[a + b * k] = v;
    }
}

}  // namespace relmat::pedigree

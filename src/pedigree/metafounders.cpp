/*
 * Obtains the relationship matrix Gamma of the metafounders and prepares it for use. It comes from
 * a file of elements or, for a single metafounder, from a number that may be estimated from allele
 * frequencies or from matrix means. Those sources fill only the values; check_gamma then adds the
 * log determinant and the inverse, so it has to run before either is read. A separate function
 * multiplies A by an indicator vector through the pedigree, without forming A.
 */
#include "pedigree/metafounders.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/error.hpp"

namespace relmat::pedigree {

namespace {

using i32 = std::int32_t;

}  // namespace

// value holds k * k elements. Rounding, rather than cutting off, keeps a root a hair below a whole
// number from losing one.
i32 Gamma::k() const { return static_cast<i32>(std::lround(std::sqrt(value.size()))); }

Gamma read_gamma_file(FreeReader& in, i32 groups) {
  const std::size_t k = static_cast<std::size_t>(groups);
  Gamma g;
  // An element that the file leaves out stays 0.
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
      // Names the first of the two numbers that is out of range.
      throw Error(kExitInput, at + "group " + std::to_string(i < 1 || i > groups ? i : j) +
                                  " is not one of the " + std::to_string(groups) +
                                  " groups of the group file (numbered from 1 in its order)");
    }
    const std::size_t a = static_cast<std::size_t>(i - 1), b = static_cast<std::size_t>(j - 1);
    if (given[a + b * k]) {
      throw Error(kExitInput, at + "the element " + std::to_string(i) + " " + std::to_string(j) +
                                  " of Gamma is given twice");
    }
    // One record sets both mirror elements, so '2 1' after '1 2' counts as given twice.
    given[a + b * k] = given[b + a * k] = 1;
    g.value[a + b * k] = g.value[b + a * k] = v;
  }
  return g;
}

std::vector<double> a_times_indicator(const Graph& graph, const SparseA& a, const i32* pos,
                                      i32 ng) {
  const std::size_t un = static_cast<std::size_t>(graph.n);
  const i32* sire = graph.sire();
  const i32* dam = graph.dam();
  std::vector<double> y(un, 0.0);
  for (i32 k = 0; k < ng; ++k) y[static_cast<std::size_t>(pos[k])] = 1.0;
  // T' x: offspring before their parents, each giving half of its value to each known parent.
  for (std::size_t t = un; t-- > 0;) {
    const i32 c = graph.order[t];
    const double half = 0.5 * y[static_cast<std::size_t>(c)];
    if (sire[c] >= 0) y[static_cast<std::size_t>(sire[c])] += half;
    if (dam[c] >= 0) y[static_cast<std::size_t>(dam[c])] += half;
  }
  // T D (T' x): parents first, each record taking half of each known parent's value. D by
  // Henderson's rule from the parents' inbreeding.
  for (std::size_t t = 0; t < un; ++t) {
    const i32 c = graph.order[t];
    const i32 s = sire[c], d = dam[c];
    double& z = y[static_cast<std::size_t>(c)];
    // The scaling by D comes before the parents' shares are added, because those are already final
    // values and must not be scaled again.
    z *= s >= 0 && d >= 0   ? 0.5 - 0.25 * (a.inbreeding(s) + a.inbreeding(d))
         : s >= 0 || d >= 0 ? 0.75 - 0.25 * a.inbreeding(s >= 0 ? s : d)
                            : 1.0;
    if (s >= 0) z += 0.5 * y[static_cast<std::size_t>(s)];
    if (d >= 0) z += 0.5 * y[static_cast<std::size_t>(d)];
  }
  return y;
}

// Twice the mean of (2p - 1)^2: frequencies 0.5 and 0.9 give 2 * (0 + 0.64) / 2 = 0.64. A
// frequency of 0.5 adds nothing, and no frequencies give 0.
double naive_gamma(const std::vector<double>& p) {
  double sum = 0.0;
  for (const double f : p) sum += (2.0 * f - 1.0) * (2.0 * f - 1.0);
  return p.empty() ? 0.0 : 2.0 * sum / static_cast<double>(p.size());
}

// Solves g_mean = a22_mean * (1 - gamma / 2) + gamma for gamma: means of 0.3 and 0.1 give 0.2 /
// 0.95, about 0.21.
double moments_gamma(double g_mean, double a22_mean) {
  return (g_mean - a22_mean) / (1.0 - a22_mean / 2.0);
}

const char* gamma_method_name(i32 method) {
  switch (method) {
    case 1:
      return "the naive estimate ($GAMMA_METHOD 1)";
    case 2:
      return "the method of moments ($GAMMA_METHOD 2)";
    default:
      return "the gamma file ($GAMMA_METHOD 0)";
  }
}

Gamma one_metafounder(double gamma) {
  Gamma g;
  g.value = {gamma};
  return g;
}

// Reads only the diagonal and lower triangle of the values, so they must be symmetric for the
// inverse to belong to the whole matrix.
void check_gamma(Gamma& g, const std::string& from) {
  const std::size_t k = static_cast<std::size_t>(g.k());
  // Cholesky, Γ = L L', then Γ⁻¹ from L's inverse: Γ is small (one row a metafounder).
  std::vector<double> l(k * k, 0.0);
  g.logdet = 0.0;
  for (std::size_t j = 0; j < k; ++j) {
    double d = g.value[j + j * k];
    for (std::size_t t = 0; t < j; ++t) d -= l[j + t * k] * l[j + t * k];
    // Written as a negation so that a NaN pivot is refused as well.
    if (!(d > 0.0)) {
      throw Error(kExitStop16, "Gamma, the relationship matrix of the metafounders (" + from +
                                   "), is not positive definite (its leading minor of order " +
                                   std::to_string(j + 1) + " is not), so A^Gamma has no inverse");
    }
    l[j + j * k] = std::sqrt(d);
    // The determinant is the product of the squared diagonal of L. For a diagonal of 1 and
    // off-diagonal of 0.5 the pivots are 1 and 0.75, so logdet is log 0.75.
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
    // The inverse of a lower triangle is lower too, so column c starts at its diagonal.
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
      // Below max(a, b) one of the two factors is zero, so those terms are left out.
      for (std::size_t t = std::max(a, b); t < k; ++t) v += li[t + a * k] * li[t + b * k];
      g.inverse[a + b * k] = v;
    }
}

}  // namespace relmat::pedigree

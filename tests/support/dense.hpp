// Dense matrices for the tests of the single-step matrices: products, a plain inverse, the text
// records of the sparse and dense result files read back, and random genotypes to run on.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/memory.hpp"
#include "local/backend.hpp"
#include "pedigree/phase.hpp"
#include "ssgblup/ssgblup.hpp"
#include "support/test_support.hpp"

namespace relmat::test {

// Column-major, n rows and c columns (square by default).
struct Dense {
  std::size_t n = 0, c = 0;
  std::vector<double> a;
  explicit Dense(std::size_t size = 0) : Dense(size, size) {}
  Dense(std::size_t rows, std::size_t cols) : n(rows), c(cols), a(rows * cols, 0.0) {}
  double& operator()(std::size_t i, std::size_t j) { return a[i + j * n]; }
  double operator()(std::size_t i, std::size_t j) const { return a[i + j * n]; }
};

inline Dense product(const Dense& x, const Dense& y) {
  Dense r(x.n, y.c);
  for (std::size_t j = 0; j < y.c; ++j)
    for (std::size_t k = 0; k < x.c; ++k)
      for (std::size_t i = 0; i < x.n; ++i) r(i, j) += x(i, k) * y(k, j);
  return r;
}

inline Dense transpose(const Dense& x) {
  Dense t(x.c, x.n);
  for (std::size_t j = 0; j < x.c; ++j)
    for (std::size_t i = 0; i < x.n; ++i) t(j, i) = x(i, j);
  return t;
}

inline double max_difference(const Dense& x, const Dense& y) {
  double worst = 0.0;
  for (std::size_t k = 0; k < x.a.size(); ++k) worst = std::max(worst, std::fabs(x.a[k] - y.a[k]));
  return worst;
}

inline double distance_from_identity(const Dense& m) {
  double worst = 0.0;
  for (std::size_t j = 0; j < m.c; ++j)
    for (std::size_t i = 0; i < m.n; ++i)
      worst = std::max(worst, std::fabs(m(i, j) - (i == j ? 1.0 : 0.0)));
  return worst;
}

// Gauss-Jordan with partial pivoting; `logdet` the log of |det| (the matrices here are positive
// definite).
inline Dense inverse(Dense m, double* logdet = nullptr) {
  const std::size_t n = m.n;
  Dense r(n);
  for (std::size_t i = 0; i < n; ++i) r(i, i) = 1.0;
  double ld = 0.0;
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t piv = c;
    for (std::size_t i = c + 1; i < n; ++i)
      if (std::fabs(m(i, c)) > std::fabs(m(piv, c))) piv = i;
    for (std::size_t j = 0; j < n; ++j) {
      std::swap(m(c, j), m(piv, j));
      std::swap(r(c, j), r(piv, j));
    }
    const double d = m(c, c);
    ld += std::log(std::fabs(d));
    for (std::size_t j = 0; j < n; ++j) {
      m(c, j) /= d;
      r(c, j) /= d;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (i == c || m(i, c) == 0.0) continue;
      const double f = m(i, c);
      for (std::size_t j = 0; j < n; ++j) {
        m(i, j) -= f * m(c, j);
        r(i, j) -= f * r(c, j);
      }
    }
  }
  if (logdet) *logdet = ld;
  return r;
}

// Upper-triangle text records "row ID, column ID, value" into a symmetric dense matrix over
// `ids`; every record's row must come before its column in that order, and the records go row
// by row.
inline Dense read_records(const std::string& text, const std::vector<std::int32_t>& ids,
                          std::size_t* records = nullptr) {
  std::map<std::int32_t, std::size_t> at;
  for (std::size_t k = 0; k < ids.size(); ++k) at.emplace(ids[k], k);
  Dense m(ids.size());
  std::istringstream in(text);
  std::int32_t r, c;
  double v;
  std::size_t count = 0, last_row = 0, last_col = 0;
  while (in >> r >> c >> v) {
    const std::size_t i = at.at(r), j = at.at(c);
    EXPECT_LE(i, j) << r << " " << c;
    if (count > 0) {
      EXPECT_TRUE(i > last_row || (i == last_row && j > last_col)) << "order";
    }
    last_row = i;
    last_col = j;
    m(i, j) = m(j, i) = v;
    ++count;
  }
  if (records) *records = count;
  return m;
}

// snp.map and geno.txt: random codes 1/2 at `loci` loci for each of `ids`.
inline void write_random_genotypes(const TempDir& dir, const std::vector<std::int32_t>& ids,
                                   int loci, unsigned seed) {
  std::mt19937 rng(seed);
  std::string geno, map;
  for (int j = 0; j < loci; ++j)
    map += "snp" + std::to_string(j) + " 1 " + std::to_string(j) + "\n";
  for (std::int32_t id : ids) {
    geno += std::to_string(id);
    for (int j = 0; j < 2 * loci; ++j) geno += rng() % 2 ? " 1" : " 2";
    geno += "\n";
  }
  dir.write("snp.map", map);
  dir.write("geno.txt", geno);
}

// The record positions of `ids` in the graph.
inline Array<std::int32_t> positions_of(const pedigree::Graph& graph,
                                        const std::vector<std::int32_t>& ids) {
  CapturedConsole console;
  Array<std::int32_t> pos = allocate<std::int32_t>(console.out, "pos", ids.size());
  const std::int32_t* all = graph.ids();
  for (std::size_t k = 0; k < ids.size(); ++k)
    pos[k] = static_cast<std::int32_t>(std::find(all, all + graph.n, ids[k]) - all);
  return pos;
}

// The two routes to A22⁻¹ of `ped` (its positions set) from `ainv` agree, and so do their
// determinants.
inline void expect_a22_routes_agree(pedigree::Pedigree& ped, const ssgblup::SparseUpper& ainv) {
  CapturedConsole console;
  const std::int32_t ng = static_cast<std::int32_t>(ped.pos.size());
  LocalBackend be;
  Matrix dense, sparse;
  double ld_dense = 0.0, ld_sparse = 0.0;
  ASSERT_TRUE(ssgblup::invert_a22(be, console.out, ped, ainv, ng, ssgblup::A22Route::kDense, dense,
                                  ld_dense, nullptr));
  ASSERT_TRUE(ssgblup::invert_a22(be, console.out, ped, ainv, ng, ssgblup::A22Route::kSparse,
                                  sparse, ld_sparse, nullptr));
  for (std::size_t e = 0; e < dense.a.size(); ++e) ASSERT_NEAR(sparse.a[e], dense.a[e], 1e-10) << e;
  EXPECT_NEAR(ld_sparse, ld_dense, 1e-10);
}

}  // namespace relmat::test

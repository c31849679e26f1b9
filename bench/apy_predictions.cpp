// apy_predictions: the genomic predictions a = (I + lambda G^-1)^-1 y made with two inverses of G
// (the dense one and APY's), solved densely, and their correlations.
//
//   apy_predictions N TRAIT DENSE_INVERSE APY_NAME [lambda]
//
// The dense inverse is a binary result of $OUT_FORMAT 1 (name.grm.bin, float32) or 2 (name.bin,
// float64), told apart by its size; APY_NAME names APY's inverse in the block layout
// (APY_NAME.grm.apy.* in float32, APY_NAME.apy.* in float64; docs/formats.md) of the same run's
// format. TRAIT holds "ID y tbv" per animal in marker-file order (gen_family_markers). lambda
// defaults to 1 (heritability 0.5). Prints the correlation of the two predictions and of each with
// the true values.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

extern "C" void dposv_(const char* uplo, const int* n, const int* nrhs, double* a, const int* lda,
                       double* b, const int* ldb, int* info, std::size_t uplo_len);

namespace {

// The lower triangle by rows into the upper triangle of a column-major n x n matrix.
std::vector<double> read_inverse(const char* path, long n) {
  FILE* f = std::fopen(path, "rb");
  if (!f) {
    std::perror(path);
    std::exit(1);
  }
  std::fseek(f, 0, SEEK_END);
  const long bytes = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  const long elements = n * (n + 1) / 2;
  const bool single = bytes == 4 * elements;
  if (!single && bytes != 8 * elements) {
    std::fprintf(stderr, "%s: %ld bytes is not a triangle of %ld animals\n", path, bytes, n);
    std::exit(1);
  }
  std::vector<double> a(static_cast<std::size_t>(n * n), 0.0);
  std::vector<char> row(static_cast<std::size_t>(8 * n));
  for (long i = 0; i < n; ++i) {
    const std::size_t size = single ? 4 : 8;
    if (std::fread(row.data(), size, static_cast<std::size_t>(i + 1), f) !=
        static_cast<std::size_t>(i + 1)) {
      std::fprintf(stderr, "%s: short read\n", path);
      std::exit(1);
    }
    for (long j = 0; j <= i; ++j) {
      double v;
      if (single) {
        float x;
        std::memcpy(&x, row.data() + 4 * j, 4);
        v = x;
      } else {
        std::memcpy(&v, row.data() + 8 * j, 8);
      }
      a[j + i * n] = v;  // (j, i), j <= i: the upper triangle
    }
  }
  std::fclose(f);
  return a;
}

std::vector<char> whole_file(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::vector<char> bytes;
  char buf[1 << 16];
  for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, f)) > 0;)
    bytes.insert(bytes.end(), buf, buf + got);
  std::fclose(f);
  return bytes;
}

// The block layout of `name` into the upper triangle of a column-major n x n matrix, rows by
// marker-file position (`ids`, marker-file order).
std::vector<double> read_blocks(const std::string& name, const std::vector<long>& ids,
                                bool single) {
  const long n = static_cast<long>(ids.size());
  std::unordered_map<long, long> pos;
  for (long k = 0; k < n; ++k) pos.emplace(ids[static_cast<std::size_t>(k)], k);
  // float32 files are name.grm.apy.*, float64 ones name.apy.*
  const std::string at_name = name + (single ? ".grm.apy." : ".apy.");
  std::vector<long> at;  // core first, then noncore
  {
    const std::vector<char> text = whole_file(at_name + "id");
    long id = 0;
    bool neg = false, in = false, first = true;
    for (char ch : text) {
      if (ch == '-') {
        neg = in = true;
      } else if (ch >= '0' && ch <= '9') {
        id = id * 10 + (ch - '0');
        in = true;
      } else if (in) {
        if (first) at.push_back(pos.at(neg ? -id : id));
        first = ch == '\n';
        id = 0;
        neg = in = false;
      } else if (ch == '\n') {
        first = true;
      }
    }
  }
  const std::size_t es = single ? 4 : 8;
  auto values = [&](const char* part) {
    const std::vector<char> b = whole_file(at_name + part + ".bin");
    std::vector<double> v(b.size() / es);
    for (std::size_t k = 0; k < v.size(); ++k) {
      if (single) {
        float x;
        std::memcpy(&x, b.data() + 4 * k, 4);
        v[k] = x;
      } else {
        std::memcpy(&v[k], b.data() + 8 * k, 8);
      }
    }
    return v;
  };
  const std::vector<double> core = values("core"), cross = values("cross"), diag = values("diag");
  const long c = n - static_cast<long>(diag.size());
  std::vector<double> a(static_cast<std::size_t>(n * n), 0.0);
  auto put = [&](long i, long j, double v) {  // marker positions
    a[static_cast<std::size_t>(std::min(i, j) + std::max(i, j) * n)] = v;
  };
  std::size_t t = 0;
  for (long i = 0; i < c; ++i)
    for (long j = 0; j <= i; ++j) put(at[i], at[j], core[t++]);
  for (long k = 0; k < n - c; ++k) {
    for (long i = 0; i < c; ++i) put(at[i], at[c + k], cross[static_cast<std::size_t>(k * c + i)]);
    put(at[c + k], at[c + k], diag[static_cast<std::size_t>(k)]);
  }
  return a;
}

std::vector<double> predict(std::vector<double> a, const std::vector<double>& y, long n,
                            double lambda) {
  for (double& v : a) v *= lambda;
  for (long i = 0; i < n; ++i) a[i + i * n] += 1.0;
  std::vector<double> b = y;
  const int in = static_cast<int>(n), one = 1;
  int info = 0;
  dposv_("U", &in, &one, a.data(), &in, b.data(), &in, &info, 1);
  if (info != 0) {
    std::fprintf(stderr, "dposv: info %d\n", info);
    std::exit(1);
  }
  return b;
}

double correlation(const std::vector<double>& a, const std::vector<double>& b) {
  const double n = static_cast<double>(a.size());
  double ma = 0, mb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) ma += a[i] / n, mb += b[i] / n;
  double sab = 0, saa = 0, sbb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  return sab / std::sqrt(saa * sbb);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s N TRAIT DENSE_INVERSE APY_NAME [lambda]\n", argv[0]);
    return 2;
  }
  const long n = std::atol(argv[1]);
  const double lambda = argc > 5 ? std::atof(argv[5]) : 1.0;
  std::vector<double> y(static_cast<std::size_t>(n)), tbv(static_cast<std::size_t>(n));
  std::vector<long> ids(static_cast<std::size_t>(n));
  FILE* t = std::fopen(argv[2], "r");
  for (long k = 0; k < n; ++k) {
    long& id = ids[static_cast<std::size_t>(k)];
    if (!t || std::fscanf(t, "%ld %lf %lf", &id, &y[k], &tbv[k]) != 3) {
      std::fprintf(stderr, "%s: cannot read record %ld\n", argv[2], k + 1);
      return 1;
    }
  }
  std::fclose(t);
  const std::vector<double> dense = predict(read_inverse(argv[3], n), y, n, lambda);
  const std::string dense_name = argv[3];
  const bool single = dense_name.size() > 8 && dense_name.ends_with(".grm.bin");
  const std::vector<double> apy = predict(read_blocks(argv[4], ids, single), y, n, lambda);
  std::printf("correlation of the predictions, dense vs APY: %.6f\n", correlation(dense, apy));
  std::printf("correlation with the true values: dense %.6f, APY %.6f\n", correlation(dense, tbv),
              correlation(apy, tbv));
  return 0;
}

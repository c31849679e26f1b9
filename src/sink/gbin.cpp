// The binary G and inverse-G files: values converted row by row straight into the output
// buffer, which goes out in blocks of megabytes; no per-element formatting. The counts file, as
// large as the triangle and one value throughout, is stamped from one block on a second thread
// when the thread budget has one, so that the two files fill the page cache side by side.
#include "sink/gbin.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <exception>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/outfile.hpp"
#include "base/progress.hpp"
#include "base/threads.hpp"
#include "sink/writer.hpp"

namespace relmat {

namespace gbin {

FileNames file_names(const std::string& name, Precision p) {
  if (p == Precision::kFloat32) return {name + ".grm.bin", name + ".grm.N.bin", name + ".grm.id"};
  return {name + ".bin", name + ".N.bin", name + ".id"};
}

std::vector<std::string> all_files(const std::string& name, Precision p, bool inverse,
                                   bool logdet) {
  const FileNames f = file_names(name, p);
  std::vector<std::string> v = {f.bin};
  if (!inverse) v.push_back(f.count);
  v.push_back(f.id);
  if (logdet) v.push_back(name + ".logdet");
  return v;
}

}  // namespace gbin

namespace {

static_assert(sizeof(float) == 4 && sizeof(double) == 8, "IEEE single and double");
// The files are little-endian by definition; values are copied as they lie in memory.
static_assert(std::endian::native == std::endian::little, "a big-endian host must swap bytes");

template <class T>
void put_row(OutFile& out, const double* col, std::size_t len) {
  char* p = out.reserve(len * sizeof(T));
  for (std::size_t j = 0; j < len; ++j) {
    const T v = static_cast<T>(col[j]);
    std::memcpy(p + j * sizeof(T), &v, sizeof(T));
  }
  out.commit(len * sizeof(T));
}

// `count` copies of `value`, stamped into the file's own buffer a few MiB at a time; stops early
// (the file left incomplete) once `stop` is set, when another file of the result has failed.
template <class T>
void put_constant(OutFile& out, double value, std::uint64_t count, const std::atomic<bool>& stop) {
  constexpr std::size_t kBlock = std::size_t{1} << 20;  // values per write
  const T v = static_cast<T>(value);
  while (count > 0 && !stop.load(std::memory_order_relaxed)) {
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(count, kBlock));
    char* p = out.reserve(k * sizeof(T));
    for (std::size_t j = 0; j < k; ++j) std::memcpy(p + j * sizeof(T), &v, sizeof(T));
    out.commit(k * sizeof(T));
    count -= k;
  }
  out.flush();
}

void write_counts(OutFile& out, std::size_t n, double used, Precision p,
                  const std::atomic<bool>& stop) {
  const std::uint64_t count = gbin::triangle_elements(n);
  if (p == Precision::kFloat32) {
    put_constant<float>(out, used, count, stop);
  } else {
    put_constant<double>(out, used, count, stop);
  }
}

void write_ids(const std::string& path, const std::int32_t* ids, std::size_t n,
               const InputRegistry& inputs, const IdTable* names) {
  OutFile out = OutFile::create_result(path, inputs);
  if (names && names->text()) {
    for (std::size_t k = 0; k < n; ++k) out.put(sink::id_line(ids[k], names));
  } else {
    for (std::size_t k = 0; k < n; ++k) out.commit(sink::put_id_line(out.reserve(24), ids[k]));
  }
  out.close();
}

}  // namespace

// Writes the counts file on a thread of its own while the caller writes the triangle; with no
// thread to spare, finish() writes it on the calling thread. The files are opened and closed by
// the caller; the helper only fills one of them. An error of the helper is thrown by finish().
class CountsWriter {
 public:
  CountsWriter(OutFile& out, std::size_t n, double used, Precision p)
      : out_(out), n_(n), used_(used), p_(p) {
    if (thread_budget() < 2 || gbin::triangle_elements(n) < kThreadElements) return;
    try {
      helper_ = std::thread([this] {
        try {
          write_counts(out_, n_, used_, p_, stop_);
        } catch (...) {
          error_ = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      // No thread to spare: finish() writes the file on this thread.
    }
  }
  // On an error of the caller's own file: the helper stops at its next block.
  ~CountsWriter() {
    stop_ = true;
    if (helper_.joinable()) helper_.join();
  }

  void finish() {
    if (!helper_.joinable()) {
      write_counts(out_, n_, used_, p_, stop_);
      return;
    }
    helper_.join();
    if (error_) std::rethrow_exception(error_);
  }

 private:
  static constexpr std::uint64_t kThreadElements = std::uint64_t{1} << 20;  // smaller: inline

  OutFile& out_;
  std::size_t n_;
  double used_;
  Precision p_;
  std::atomic<bool> stop_{false};
  std::exception_ptr error_;
  std::thread helper_;
};

TriangleStream::TriangleStream(const std::string& name, Precision p, std::size_t n,
                               const std::int32_t* ids, const double* nloci,
                               const InputRegistry& inputs, const IdTable* names, bool progress)
    : id_path_(gbin::file_names(name, p).id),
      p_(p),
      n_(n),
      ids_(ids),
      inputs_(inputs),
      names_(names),
      progress_(progress),
      bin_(OutFile::create_result(gbin::file_names(name, p).bin, inputs)) {
  if (!nloci) return;
  nloci_ = *nloci;
  count_.emplace(OutFile::create_result(gbin::file_names(name, p).count, inputs));
}

// The counts file fills beside the last rows only: earlier, its thread would take a CPU from
// whatever forms the rows.
void TriangleStream::start_counts() {
  if (count_ && !counts_) counts_ = std::make_unique<CountsWriter>(*count_, n_, nloci_, p_);
}

// The counts' helper stops before its file goes.
TriangleStream::~TriangleStream() { counts_.reset(); }

void TriangleStream::rows(std::size_t i0, std::size_t count, const double* a, std::size_t ld) {
  if (i0 + count == n_) start_counts();
  for (std::size_t t = 0; t < count; ++t) {
    const std::size_t len = i0 + t + 1;
    if (p_ == Precision::kFloat32) {
      put_row<float>(bin_, a + t * ld, len);
    } else {
      put_row<double>(bin_, a + t * ld, len);
    }
    if (progress_) progress::add(len);  // elements, as the text files count records
  }
}

void TriangleStream::close() {
  start_counts();
  bin_.close();
  if (counts_) {
    counts_->finish();
    counts_.reset();
    count_->close();
  }
  write_ids(id_path_, ids_, n_, inputs_, names_);
}

void write_binary_result(const std::string& name, Precision p, const double* a, std::size_t n,
                         const std::int32_t* ids, const double* nloci, const double* logdet,
                         const InputRegistry& inputs, const IdTable* names) {
  if (logdet) {
    OutFile out = OutFile::create_result(name + ".logdet", inputs);
    out.put(sink::logdet_record(*logdet));
    out.close();
  }
  TriangleStream out(name, p, n, ids, nloci, inputs, names);
  out.rows(0, n, a, n);
  out.close();
}

}  // namespace relmat

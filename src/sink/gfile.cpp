// The G and inverse-G files: the upper triangle as fixed-width records keyed by animal IDs.
//
// Every record is 12 + 12 + 24 characters and a line feed, so the work splits into chunks of
// whole records that format independently. Formatting a record and copying it into the page
// cache cost the same order of time (a few tens of ns each), so they overlap: up to two threads,
// within the thread budget, format chunks into a small ring of buffers while the calling thread
// writes them in order. With a budget of one thread the calling thread formats and writes.
#include "sink/gfile.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/format.hpp"
#include "base/outfile.hpp"
#include "base/progress.hpp"
#include "base/threads.hpp"
#include "sink/writer.hpp"

namespace relmat {

namespace sink {

namespace {

constexpr std::size_t kRecordBytes = kTextRecord;
constexpr std::size_t kSlots = 2 * kMaxFormatters;  // buffers in flight: being formatted, queued
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// A run of `count` records in upper-triangle order starting at element (row, col).
struct Chunk {
  std::size_t row = 0, col = 0, count = 0;
};

std::vector<Chunk> plan_chunks(std::size_t n, std::size_t chunk_records) {
  std::vector<Chunk> chunks;
  Chunk cur;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i; j < n;) {
      if (cur.count == 0) cur = Chunk{i, j, 0};
      const std::size_t take = std::min(n - j, chunk_records - cur.count);
      cur.count += take;
      j += take;
      if (cur.count == chunk_records) {
        chunks.push_back(cur);
        cur.count = 0;
      }
    }
  }
  if (cur.count > 0) chunks.push_back(cur);
  return chunks;
}

// What every chunk reads: the matrix and the 12-character ID field of each animal.
struct Source {
  const double* a;
  std::size_t n;
  const char* ids;
};

// Row i of the upper triangle is read as column i from the diagonal down: the matrix is exactly
// symmetric when written (mirrored after the product and after the inversion), and the column
// is contiguous.
void format_chunk(const Source& s, const Chunk& ch, char* out) {
  std::size_t i = ch.row, j = ch.col, left = ch.count;
  while (left > 0) {
    const double* col = s.a + i * s.n;
    const char* id_i = s.ids + i * kInt12Width;
    const std::size_t end = std::min(s.n, j + left);
    left -= end - j;
    for (; j < end; ++j, out += kRecordBytes)
      put_text_record(out, id_i, s.ids + j * kInt12Width, col[j]);
    ++i;
    j = i;
  }
}

// The formatting threads fill chunk c into slot c % kSlots once the writer has emptied it; the
// writer takes the chunks in order. A write error stops the formatters before it propagates.
class Pipeline {
 public:
  Pipeline(const Source& src, const std::vector<Chunk>& chunks, std::size_t chunk_records)
      : src_(src), chunks_(chunks), ready_(kSlots, kNone) {
    for (auto& b : slots_) b.resize(chunk_records * kRecordBytes);
  }

  void run(OutFile& out, int formatters) {
    std::vector<std::thread> workers;
    workers.reserve(static_cast<std::size_t>(formatters));
    try {
      for (int t = 0; t < formatters; ++t) workers.emplace_back([this] { format_loop(); });
    } catch (const std::system_error&) {
      // No thread to spare: fewer threads only cost speed; with none, the writer formats alone.
    } catch (...) {
      // Threads already started must be joined before the vector goes, or the process ends.
      stop(workers);
      throw Error(kExitMemory, "cannot start a thread to format " + out.name());
    }
    try {
      write_loop(out, workers.empty());
    } catch (...) {
      stop(workers);
      throw;
    }
    stop(workers);
  }

 private:
  void format_loop() {
    for (;;) {
      std::size_t c;
      {
        std::unique_lock lock(m_);
        c = next_++;
        cv_.wait(lock, [&] { return abort_ || c >= chunks_.size() || c < written_ + kSlots; });
        if (abort_ || c >= chunks_.size()) return;
      }
      format_chunk(src_, chunks_[c], slots_[c % kSlots].data());
      {
        std::lock_guard lock(m_);
        ready_[c % kSlots] = c;
      }
      cv_.notify_all();
    }
  }

  void write_loop(OutFile& out, bool alone) {
    for (std::size_t c = 0; c < chunks_.size(); ++c) {
      const std::size_t s = c % kSlots;
      if (alone) {
        format_chunk(src_, chunks_[c], slots_[s].data());
      } else {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return ready_[s] == c; });
      }
      out.put(std::string_view(slots_[s].data(), chunks_[c].count * kRecordBytes));
      progress::add(chunks_[c].count);
      {
        std::lock_guard lock(m_);
        ready_[s] = kNone;
        written_ = c + 1;
      }
      cv_.notify_all();
    }
  }

  void stop(std::vector<std::thread>& workers) {
    {
      std::lock_guard lock(m_);
      abort_ = true;
    }
    cv_.notify_all();
    for (auto& w : workers) w.join();
  }

  const Source& src_;
  const std::vector<Chunk>& chunks_;
  std::vector<char> slots_[kSlots];
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::size_t> ready_;  // chunk index held complete in each slot, or kNone
  std::size_t next_ = 0;            // next chunk a formatter takes
  std::size_t written_ = 0;         // chunks written so far
  bool abort_ = false;
};

}  // namespace

int formatting_threads(int budget) { return std::clamp(budget - 1, 0, kMaxFormatters); }

void write_upper_records(OutFile& out, const double* a, std::size_t n, const std::int32_t* id,
                         std::size_t chunk_records, int formatters) {
  if (n == 0) return;
  const std::vector<char> ids = id_fields(id, n);
  const Source src{a, n, ids.data()};
  chunk_records = std::max<std::size_t>(chunk_records, 1);
  const std::vector<Chunk> chunks = plan_chunks(n, chunk_records);

  if (chunks.size() == 1) {  // small files: no threads, format straight into the file buffer
    const std::size_t bytes = chunks[0].count * kRecordBytes;
    format_chunk(src, chunks[0], out.reserve(bytes));
    out.commit(bytes);
    progress::add(chunks[0].count);
    return;
  }
  if (formatters < 0) formatters = formatting_threads(thread_budget());
  Pipeline(src, chunks, chunk_records).run(out, std::min(formatters, kMaxFormatters));
}

}  // namespace sink

void write_upper_text(const std::string& path, const double* a, std::size_t n,
                      const std::int32_t* ids, const double* logdet, const InputRegistry& inputs) {
  OutFile out = OutFile::create_result(path, inputs, Packing::kGzipByName);
  if (logdet) out.put(sink::logdet_record(*logdet));
  sink::write_upper_records(out, a, n, ids, sink::kChunkRecords);
  out.close();
}

}  // namespace relmat

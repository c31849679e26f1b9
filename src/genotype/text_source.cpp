#include "genotype/text_source.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/progress.hpp"
#include "base/threads.hpp"
#include "genotype/markers.hpp"

namespace relmat::genotype {

namespace {

std::string animal_at(const FreeReader& in, std::int64_t k) {
  return in.path() + ": line " + std::to_string(in.line()) + " (animal " + std::to_string(k) + ")";
}

[[noreturn]] void bad_value(const FreeReader& in, std::int64_t k, FreeReader::Status s,
                            const char* what, const char* expected) {
  std::string why;
  switch (s) {
    case FreeReader::kNull:
      why = std::string("a null value where the ") + what + " should be";
      break;
    case FreeReader::kEnded:
      why = std::string("a slash ends the record before its ") + what;
      break;
    case FreeReader::kEof:
      why = std::string("the file ends before its ") + what;
      break;
    default:
      why = std::string(what) + " '" + in.last_token() + "' is not " + expected;
  }
  throw Error(kExitInput, animal_at(in, k) + ": " + why);
}

bool read_succeeded(FreeReader::Status s) {
  return s != FreeReader::kEof && s != FreeReader::kError;
}

// Reads one animal's ID (as an integer) and checks it.
std::int32_t read_id(FreeReader& in, std::int64_t k) {
  std::int32_t id = 0;
  FreeReader::Status s = in.int32(id);
  if (s != FreeReader::kOk) bad_value(in, k, s, "ID", "a 4-byte integer");
  return id;
}

}  // namespace

// Reads one animal's ID, as text coded through the table when there is one.
std::int32_t TextSource::next_id(FreeReader& in, std::int64_t k, bool survey) {
  if (!table_) return read_id(in, k);
  std::string_view tok;
  const FreeReader::Status s = in.token(tok);
  if (s != FreeReader::kOk) bad_value(in, k, s, "ID", "a text");
  return code_id(tok, {}, k, survey, [&] { return animal_at(in, k); });
}

namespace {

// Copies nb rows of `ncols` codes (rows `stride` apart) into columns `ld` apart (animal
// fastest), 8 x 8 bytes at a time so that each store writes 8 animals of one column.
void transpose_block(const std::int8_t* rows, std::size_t stride, std::size_t ncols, std::size_t nb,
                     std::int8_t* dst, std::size_t ld) {
  const std::size_t nb8 = nb & ~std::size_t{7}, nc8 = ncols & ~std::size_t{7};
  for (std::size_t c = 0; c < nc8; c += 8) {
    for (std::size_t b = 0; b < nb8; b += 8) {
      const std::int8_t* r = rows + b * stride + c;
      __m128i x[8];
      for (int i = 0; i < 8; ++i) {
        x[i] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(r + i * stride));
      }
      const __m128i t0 = _mm_unpacklo_epi8(x[0], x[1]), t1 = _mm_unpacklo_epi8(x[2], x[3]);
      const __m128i t2 = _mm_unpacklo_epi8(x[4], x[5]), t3 = _mm_unpacklo_epi8(x[6], x[7]);
      const __m128i u0 = _mm_unpacklo_epi16(t0, t1), u1 = _mm_unpackhi_epi16(t0, t1);
      const __m128i u2 = _mm_unpacklo_epi16(t2, t3), u3 = _mm_unpackhi_epi16(t2, t3);
      const __m128i v[4] = {_mm_unpacklo_epi32(u0, u2), _mm_unpackhi_epi32(u0, u2),
                            _mm_unpacklo_epi32(u1, u3), _mm_unpackhi_epi32(u1, u3)};
      std::int8_t* d = dst + c * ld + b;
      for (int j = 0; j < 4; ++j) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + (2 * j) * ld), v[j]);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + (2 * j + 1) * ld),
                         _mm_unpackhi_epi64(v[j], v[j]));
      }
    }
    for (std::size_t b = nb8; b < nb; ++b) {
      for (std::size_t j = c; j < c + 8; ++j) dst[j * ld + b] = rows[b * stride + j];
    }
  }
  for (std::size_t j = nc8; j < ncols; ++j) {
    for (std::size_t b = 0; b < nb; ++b) dst[j * ld + b] = rows[b * stride + j];
  }
}

// Genotype pass: IDs and genotypes into the store. Animals are read into a small row
// block, which is transposed a few loci at a time (the piece stays in the first-level cache) and
// encoded against each locus's table of codes, so every store writes whole runs of a column.
// With a share, only the kept animals go into the row block (the others' codes are read into a
// scratch row and checked alike); the kept animals of a block are consecutive in the store.
template <class NextId>
void genotype_pass(FreeReader& in, std::size_t n, std::size_t ncodes, std::int32_t* ids,
                   genotype_store& store, const GenotypeShare* share, NextId&& next_id) {
  constexpr std::size_t kBlock = 64, kPieceLoci = 64;
  std::vector<std::int8_t> rows(std::min(kBlock, n) * ncodes);
  std::vector<std::int8_t> scratch(share ? ncodes : 0);
  std::vector<std::int8_t> piece(2 * kPieceLoci * kBlock);
  std::size_t next = 0;  // the next kept animal (index into share->keep), and its store position
  for (std::size_t k0 = 0; k0 < n; k0 += kBlock) {
    const std::size_t nb = std::min(kBlock, n - k0);
    const std::size_t first = next;
    std::size_t kept = 0;
    for (std::size_t b = 0; b < nb; ++b) {
      const std::int64_t k = static_cast<std::int64_t>(k0 + b) + 1;
      std::int8_t* dst = rows.data() + b * ncodes;
      if (share) {
        const bool keep =
            next < share->keep.size() && static_cast<std::size_t>(share->keep[next]) == k0 + b;
        dst = keep ? rows.data() + kept * ncodes : scratch.data();
        if (keep) ++next, ++kept;
      } else {
        ++kept;
      }
      in.begin();
      ids[k0 + b] = next_id(in, k);
      std::size_t done = 0;
      FreeReader::Status s = in.int8s(dst, ncodes, done);
      if (s != FreeReader::kOk) bad_value(in, k, s, "code", "an integer from -128 to 127");
      in.end();
    }
    const std::size_t at = share ? first : k0;
    const std::size_t nloci0 = ncodes / 2;
    for (std::size_t l0 = 0; kept > 0 && l0 < nloci0; l0 += kPieceLoci) {
      const std::size_t nl = std::min(kPieceLoci, nloci0 - l0);
      transpose_block(rows.data() + 2 * l0, ncodes, 2 * nl, kept, piece.data(), kBlock);
      for (std::size_t i = 0; i < nl; ++i) {
        const std::int8_t* a1 = piece.data() + 2 * i * kBlock;
        store.encode(l0 + i, at, kept, a1, a1 + kBlock);
      }
    }
    progress::advance_to(in.offset());
  }
}

struct LocusCodes {
  std::int32_t low = 0, high = 0;
};

}  // namespace

TextSource::TextSource(const settings& s)
    : echo_map_(s.mapfile),
      echo_marker_(s.mkfile),
      map_name_(file_name(s.mapfile)),
      marker_name_(file_name(s.mkfile)) {}

TextSource::TextSource(FreeReader map, FreeReader marker)
    : echo_map_(map.path()),
      echo_marker_(marker.path()),
      map_name_(map.path()),
      marker_name_(marker.path()) {
  map_.emplace(std::move(map));
  marker_.emplace(std::move(marker));
}

std::vector<InputFile> TextSource::files() const {
  return {{map_name_, "the map file"}, {marker_name_, "the marker file"}};
}

void TextSource::open() {
  if (!map_) map_.emplace(map_name_);
  if (!marker_) marker_.emplace(marker_name_);
}

void TextSource::count_loci() {
  FreeReader& in = *map_;
  char item[50];
  std::int64_t n = 0;
  for (;;) {
    in.begin();
    FreeReader::Status s = in.text(item, sizeof item);
    in.end();
    if (!read_succeeded(s)) break;
    if (++n > INT32_MAX) throw Error(kExitInput, in.path() + ": more than 2^31-1 loci");
    if ((n & 4095) == 0) progress::advance_to(in.offset());
  }
  nloci0_ = static_cast<std::int32_t>(n);
  in.rewind();
}

// The first record, one animal per line as files are written, shows a map that does not fit
// the marker file: a header line in the map makes the record run into the next line, a locus
// missing from the map leaves codes over. Either shifts every genotype after it.
void TextSource::first_record_fit(FreeReader& in, std::int64_t first_line,
                                  std::ostream& warn) const {
  const bool spans = in.line() != first_line;
  if (!spans && in.rest_of_line_blank()) return;
  warn << "relmat: warning: " << in.path() << ": line " << first_line << ": the first record "
       << (spans ? "holds fewer" : "holds more") << " than the " << codes_per_animal()
       << " codes that the " << nloci0_ << " loci of " << map_name_ << " ask for"
       << (spans ? " (a header line in the map?)" : " (a locus missing from the map?)")
       << "; the records are read by the map's count\n";
}

void TextSource::count_animals(std::ostream& warn) {
  FreeReader& in = *marker_;
  const std::uint64_t ncodes = codes_per_animal();
  char id[50];
  std::int64_t n = 0;
  record_end_.clear();
  record_lines_.clear();
  id_value_.clear();
  id_line_.clear();
  for (;;) {
    in.begin();
    FreeReader::Status s = in.text(id, sizeof id);
    const bool started = read_succeeded(s);
    const std::int64_t first_line = in.line();
    // The ID as the ID pass will read it: the token, or the null or slash that stood for it.
    std::string first(s == FreeReader::kOk     ? in.last_value()
                      : s == FreeReader::kNull ? std::string_view(",")
                                               : std::string_view("/"));
    std::size_t done = 0;
    if (started) s = in.skip_reals(ncodes, done);
    if (n == 0 && s == FreeReader::kOk) first_record_fit(in, first_line, warn);
    in.end();
    if (read_succeeded(s)) {
      if (++n > INT32_MAX) throw Error(kExitInput, in.path() + ": more than 2^31-1 animals");
      record_end_.push_back(in.offset());
      record_lines_.push_back(in.lines_read());
      id_value_.push_back(std::move(first));
      id_line_.push_back(first_line);
      progress::advance_to(in.offset());
      continue;
    }
    // An end of file before an animal's first value is the clean end; anything else drops the
    // rest of the file, which the user must hear about.
    if (s == FreeReader::kError) {
      warn << "relmat: warning: " << in.path() << ": line " << in.line() << ": value '"
           << in.last_token() << "' of animal " << n + 1
           << (in.out_of_range() ? " is a number out of range" : " is not a number")
           << "; counting stops there: " << n
           << " animals are used and the rest of the file is ignored\n";
    } else if (started) {
      warn << "relmat: warning: " << in.path() << ": the file ends after " << done << " of the "
           << ncodes << " codes of animal " << n + 1 << " (line " << in.line() << "); " << n
           << " animals are used\n";
    }
    break;
  }
  nanimals_ = static_cast<std::int32_t>(n);
  in.rewind();
}

Array<std::int32_t> TextSource::read_ids(RecordWriter& console) {
  FreeReader& in = *marker_;
  Array<std::int32_t> ids =
      allocate<std::int32_t>(console, "idtemp", static_cast<std::uint64_t>(nanimals_));
  // Each ID is read again from its value as the count kept it, under its own line: the same
  // value, status and message as a read of the file there, without a pass over the codes.
  for (std::int64_t k = 0; k < nanimals_; ++k) {
    const std::size_t r = static_cast<std::size_t>(k);
    FreeReader value = FreeReader::piece(id_value_[r], in, id_line_[r] - 1);
    value.begin();
    ids[k] = next_id(value, k + 1, true);
    if ((k & 1023) == 0) progress::advance_to(record_end_[r]);
  }
  std::vector<std::string>().swap(id_value_);
  std::vector<std::int64_t>().swap(id_line_);
  return ids;
}

Survey TextSource::survey(RecordWriter& console, std::ostream& warn) {
  progress::phase("reading the map file", map_->size(), progress::Unit::kBytes);
  count_loci();
  progress::phase("counting animals", marker_->size(), progress::Unit::kBytes);
  count_animals(warn);
  progress::phase("reading animal IDs", marker_->size(), progress::Unit::kBytes);
  Survey s;
  s.nloci0 = nloci0_;
  s.nanimals = nanimals_;
  s.ids = read_ids(console);
  return s;
}

namespace {

// True when encoding the 2 * count codes `a` (both alleles of a locus, one column after the
// other) would take locus l past its two non-zero codes: the store then moves it to wide codes,
// which touches what every locus shares, so that locus is encoded on one thread.
bool may_widen(const genotype_store& st, std::size_t l, const std::int8_t* a, std::size_t n2) {
  if (st.wide(l)) return false;
  const int ns = st.nslots(l);
  std::int8_t known[2] = {0, 0};  // 0 stands for a free slot: codes are non-zero
  for (int s = 1; s < ns; ++s) known[s - 1] = st.code(l, s);
  std::size_t k = 0;
  if (ns == genotype_store::kSlots) {
    const __m128i zero = _mm_setzero_si128(), t1 = _mm_set1_epi8(known[0]),
                  t2 = _mm_set1_epi8(known[1]);
    for (; k + 16 <= n2; k += 16) {
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k));
      const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(c, zero),
                                       _mm_or_si128(_mm_cmpeq_epi8(c, t1), _mm_cmpeq_epi8(c, t2)));
      if (_mm_movemask_epi8(hit) != 0xFFFF) return true;
    }
  }
  int used = ns - 1;
  for (; k < n2; ++k) {
    const std::int8_t c = a[k];
    if (c == 0 || (used > 0 && c == known[0]) || (used > 1 && c == known[1])) continue;
    if (used == 2) return true;
    known[used++] = c;
  }
  return false;
}

// One thread's records of a block: where they are and what went wrong in them.
struct BlockPart {
  std::size_t first = 0, count = 0;  // records (0-based) of the block
  std::optional<Error> error;        // the first bad record's, which ends the part
};

}  // namespace

// The genotype pass on `threads` threads. A block of records is taken from the file as bytes;
// each thread parses its run of records into the block's rows, as the one-thread pass reads
// them; then each thread encodes its share of the loci into the store. Text IDs are looked up
// in file order on the calling thread.
void TextSource::threaded_pass(std::int32_t* ids, genotype_store& store, const GenotypeShare* share,
                               int threads) {
  FreeReader& in = *marker_;
  const std::size_t n = static_cast<std::size_t>(nanimals_);
  const std::size_t ncodes = static_cast<std::size_t>(codes_per_animal());
  const std::size_t nloci0 = ncodes / 2;
  WorkerPool pool(threads);
  const std::size_t parts = static_cast<std::size_t>(pool.size());
  // A block's rows stay within a few tens of MiB whatever the loci: at least one record.
  constexpr std::size_t kRowBytes = std::size_t{24} << 20, kPerThread = 16, kPieceLoci = 64;
  const std::size_t block = std::max<std::size_t>(
      1, std::min(parts * kPerThread, kRowBytes / std::max<std::size_t>(ncodes, 1)));
  std::vector<std::int8_t> rows(std::min(block, n) * ncodes);
  std::vector<std::vector<std::int8_t>> scratch(parts,
                                                std::vector<std::int8_t>(share ? ncodes : 0));
  std::vector<std::vector<std::int8_t>> piece(parts);
  std::vector<std::vector<std::size_t>> deferred(parts);
  std::vector<std::string> tokens(table_ ? std::min(block, n) : 0);
  std::vector<std::int32_t> row_of(std::min(block, n));  // kept position in the block, or -1
  // On three threads or more the calling thread reads the next block's bytes while the others
  // parse this block's records.
  const bool read_ahead = parts >= 3;
  const std::size_t parsers = read_ahead ? parts - 1 : parts;
  std::vector<char> bytes, ahead;
  std::optional<Error> read_error;
  std::vector<BlockPart> part(parsers);
  in.peek();  // past a byte-order mark: offset() is then where the first record starts
  std::uint64_t at = in.offset();
  const std::int64_t lines0 = in.lines_read();
  // The bytes of the block of records [k0, k0 + block) into buf.
  const auto take_block = [&](std::vector<char>& buf, std::size_t k0) {
    const std::uint64_t from = k0 == 0 ? at : record_end_[k0 - 1];
    buf.resize(static_cast<std::size_t>(record_end_[std::min(n, k0 + block) - 1] - from));
    buf.resize(in.take_bytes(buf.data(), buf.size()));
  };
  take_block(bytes, 0);
  std::size_t next = 0;  // the next kept animal (index into share->keep)
  for (std::size_t k0 = 0; k0 < n; k0 += block) {
    const std::size_t nb = std::min(block, n - k0);
    const std::size_t first_kept = share ? next : k0;
    std::size_t kept = 0;
    for (std::size_t b = 0; b < nb; ++b) {
      const bool keep = !share || (next < share->keep.size() &&
                                   static_cast<std::size_t>(share->keep[next]) == k0 + b);
      row_of[b] = keep ? static_cast<std::int32_t>(kept++) : -1;
      if (share && keep) ++next;
    }
    const std::uint64_t to = record_end_[k0 + nb - 1];
    // Each thread a run of records, split where the counting pass saw them start.
    for (std::size_t t = 0; t < parsers; ++t) {
      part[t].first = nb * t / parsers;
      part[t].count = nb * (t + 1) / parsers - part[t].first;
      part[t].error.reset();
    }
    pool.run(static_cast<int>(parts), [&](int thread) {
      if (read_ahead && thread == 0) {
        try {
          if (k0 + nb < n) take_block(ahead, k0 + nb);
        } catch (const Error& e) {
          read_error = e;  // after any bad record of this block, which comes first in the file
        }
        return;
      }
      const std::size_t t = static_cast<std::size_t>(thread) - (read_ahead ? 1 : 0);
      BlockPart& p = part[t];
      if (p.count == 0) return;
      const std::size_t r0 = k0 + p.first;
      const auto offset_of = [&](std::size_t r) {
        return static_cast<std::size_t>((r == k0 ? at : record_end_[r - 1]) - at);
      };
      const std::size_t from = offset_of(r0);
      const std::size_t end =
          std::min(bytes.size(), static_cast<std::size_t>(record_end_[r0 + p.count - 1] - at));
      FreeReader piece_in = FreeReader::piece(
          std::string_view(bytes.data() + std::min(from, end), end - std::min(from, end)), in,
          r0 == 0 ? lines0 : record_lines_[r0 - 1]);
      try {
        for (std::size_t r = r0; r < r0 + p.count; ++r) {
          const std::size_t b = r - k0;
          const std::int64_t k = static_cast<std::int64_t>(r) + 1;
          std::int8_t* dst = row_of[b] >= 0
                                 ? rows.data() + static_cast<std::size_t>(row_of[b]) * ncodes
                                 : scratch[t].data();
          piece_in.begin();
          if (table_) {
            std::string_view tok;
            const FreeReader::Status s = piece_in.token(tok);
            if (s != FreeReader::kOk) bad_value(piece_in, k, s, "ID", "a text");
            tokens[b].assign(tok);
          } else {
            ids[r] = read_id(piece_in, k);
          }
          std::size_t done = 0;
          const FreeReader::Status s = piece_in.int8s(dst, ncodes, done);
          if (s != FreeReader::kOk)
            bad_value(piece_in, k, s, "code", "an integer from -128 to 127");
          piece_in.end();
        }
      } catch (const Error& e) {
        p.error = e;
      }
    });
    // The first bad record in file order: the threads' runs are in file order.
    for (const BlockPart& p : part) {
      if (p.error) throw *p.error;
    }
    if (read_error) throw *read_error;
    if (table_) {
      for (std::size_t b = 0; b < nb; ++b) ids[k0 + b] = table_->find(tokens[b]);
    }
    at = to;
    const std::size_t npieces = (nloci0 + kPieceLoci - 1) / kPieceLoci;
    pool.run(static_cast<int>(parts), [&](int t) {
      std::vector<std::int8_t>& pc = piece[static_cast<std::size_t>(t)];
      std::vector<std::size_t>& later = deferred[static_cast<std::size_t>(t)];
      later.clear();
      pc.resize(2 * kPieceLoci * kept);
      for (std::size_t q = static_cast<std::size_t>(t); kept > 0 && q < npieces; q += parts) {
        const std::size_t l0 = q * kPieceLoci, nl = std::min(kPieceLoci, nloci0 - l0);
        transpose_block(rows.data() + 2 * l0, ncodes, 2 * nl, kept, pc.data(), kept);
        for (std::size_t i = 0; i < nl; ++i) {
          const std::int8_t* a1 = pc.data() + 2 * i * kept;
          if (may_widen(store, l0 + i, a1, 2 * kept)) {
            later.push_back(l0 + i);
          } else {
            store.encode(l0 + i, first_kept, kept, a1, a1 + kept);
          }
        }
      }
    });
    // Loci that go wide, one at a time, from their rows.
    std::vector<std::int8_t> column(2 * kept);
    for (const std::vector<std::size_t>& later : deferred) {
      for (const std::size_t l : later) {
        for (std::size_t b = 0; b < kept; ++b) {
          column[b] = rows[b * ncodes + 2 * l];
          column[kept + b] = rows[b * ncodes + 2 * l + 1];
        }
        store.encode(l, first_kept, kept, column.data(), column.data() + kept);
      }
    }
    if (!read_ahead && k0 + nb < n) take_block(ahead, k0 + nb);
    bytes.swap(ahead);
    progress::advance_to(at);
  }
}

void TextSource::read(std::int32_t* ids, genotype_store& store, std::ostream&,
                      const GenotypeShare* share) {
  progress::phase("reading genotypes", marker_->size(), progress::Unit::kBytes);
  const int threads = thread_budget();
  if (threads > 1 && nanimals_ > 1 && record_end_.size() == static_cast<std::size_t>(nanimals_)) {
    threaded_pass(ids, store, share, threads);
  } else {
    genotype_pass(*marker_, static_cast<std::size_t>(nanimals_),
                  static_cast<std::size_t>(codes_per_animal()), ids, store, share,
                  [&](FreeReader& in, std::int64_t k) { return next_id(in, k, false); });
  }
  // The marker file is read in several passes: a file changed in between is caught by its size
  // and time here, and by its IDs by the caller.
  marker_->check_unchanged();
}

std::vector<std::string> TextSource::locus_names(const std::vector<std::size_t>& records) {
  std::vector<std::string> names;
  names.reserve(records.size());
  for (const std::size_t l : records) names.push_back(std::to_string(l + 1));
  return names;
}

}  // namespace relmat::genotype

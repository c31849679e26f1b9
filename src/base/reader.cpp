#include "base/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/error.hpp"

namespace relmat {

namespace {

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }
inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }
// Ends an undelimited value.
inline bool ends_plain(char c) {
  return is_blank(c) || c == ',' || c == '/' || c == '\n' || c == '\r';
}

template <class Int>
bool parse_int(std::string_view t, Int& v) {
  const char* b = t.data();
  const char* e = b + t.size();
  // from_chars takes a '-' but no '+': drop a '+', and then no second sign may follow ("+-5").
  if (b != e && *b == '+') {
    ++b;
    if (b != e && *b == '-') return false;
  }
  if (b == e || (*b == '-' && b + 1 == e)) return false;
  Int x;
  auto r = std::from_chars(b, e, x);
  if (r.ec != std::errc() || r.ptr != e) return false;
  v = x;
  return true;
}

}  // namespace

bool looks_integer(std::string_view t) {
  std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  if (i == t.size()) return false;
  for (; i < t.size(); ++i) {
    if (!is_digit(t[i])) return false;
  }
  return true;
}

bool parse_int32(std::string_view t, std::int32_t& v) { return parse_int(t, v); }
bool parse_int8(std::string_view t, std::int8_t& v) { return parse_int(t, v); }

namespace {
// The grammar of a real; sets the end of the mantissa and the exponent letter's position.
bool real_syntax(std::string_view t, std::size_t& mant, std::size_t& exp_at) {
  std::size_t i = 0, n = t.size();
  if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
  mant = i;
  std::size_t digits = 0;
  while (i < n && is_digit(t[i])) ++i, ++digits;
  if (i < n && t[i] == '.') {
    ++i;
    while (i < n && is_digit(t[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  exp_at = n;
  if (i < n) {
    char c = t[i];
    if (c != 'e' && c != 'E' && c != 'd' && c != 'D') return false;
    exp_at = i++;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (i == n) return false;
    while (i < n && is_digit(t[i])) ++i;
    if (i != n) return false;
  }
  return true;
}
}  // namespace

bool looks_real(std::string_view t) {
  std::size_t mant = 0, exp_at = 0;
  return real_syntax(t, mant, exp_at);
}

bool parse_real(std::string_view t, double& v) {
  // Check the grammar by hand (from_chars would also take "inf", "nan" and hex forms), then
  // convert a copy with the exponent letter made 'e' and any leading '+' dropped.
  const std::size_t n = t.size();
  std::size_t mant = 0, exp_at = n;
  if (!real_syntax(t, mant, exp_at)) return false;
  char small[128];
  std::string big;
  char* s = small;
  if (n + 1 > sizeof small) {
    big.resize(n + 1);
    s = big.data();
  }
  std::size_t k = 0;
  if (t[0] == '-') s[k++] = '-';
  for (std::size_t j = mant; j < n; ++j) s[k++] = (j == exp_at) ? 'e' : t[j];
  double x;
  auto r = std::from_chars(s, s + k, x);
  if (r.ec != std::errc() || r.ptr != s + k) return false;
  v = x;
  return true;
}

FreeReader::FreeReader(std::string path, std::size_t buffer_bytes)
    : FreeReader(path, buffer_bytes, InFile(path)) {
  size_ = file_->size();
}

FreeReader FreeReader::once(std::string path, std::size_t buffer_bytes) {
  InFile f(path, InFile::kOnce);
  FreeReader r(std::move(path), buffer_bytes, std::move(f));
  r.size_ = r.file_->size();
  return r;
}

void FreeReader::check_unchanged() const {
  if (file_) file_->check_unchanged();
}

FreeReader::FreeReader(std::string path, std::size_t buffer_bytes, std::optional<InFile> file)
    : path_(std::move(path)),
      file_(std::move(file)),
      // No larger than the whole file: a small input (par.dat, a base list) costs no megabytes
      // of buffer, which a sanitizer build maps afresh for every reader.
      buf_(std::max<std::size_t>(file_ && !file_->compressed()
                                     ? std::min<std::uint64_t>(buffer_bytes, file_->size() + 1)
                                     : buffer_bytes,
                                 16)),
      hold_(std::max<std::size_t>(buffer_bytes, kHoldBytes)) {}

FreeReader FreeReader::from_string(std::string_view content, std::string name) {
  FreeReader r(std::move(name), content.size() + 1, std::nullopt);
  std::memcpy(r.buf_.data(), content.data(), content.size());
  r.end_ = content.size();
  r.size_ = content.size();
  r.file_eof_ = true;
  r.skip_bom();
  return r;
}

FreeReader FreeReader::piece(std::string_view content, const FreeReader& whole,
                             std::int64_t lines_before) {
  FreeReader r(whole.path_, content.size() + 1, std::nullopt);
  std::memcpy(r.buf_.data(), content.data(), content.size());
  r.end_ = content.size();
  r.size_ = content.size();
  r.file_eof_ = true;
  r.hold_ = whole.hold_;  // a token is cut where the whole file's reader would cut it
  r.lines_done_ = lines_before;
  r.token_line_ = lines_before + 1;
  r.at_start_ = false;
  return r;
}

FreeReader::FreeReader(FreeReader&& o) noexcept
    : path_(std::move(o.path_)),
      file_(std::move(o.file_)),
      buf_(std::move(o.buf_)),
      pos_(o.pos_),
      end_(o.end_),
      file_eof_(o.file_eof_),
      dropped_(o.dropped_),
      size_(o.size_),
      lines_done_(o.lines_done_),
      token_line_(o.token_line_),
      last_tok_(o.last_tok_),
      first_(o.first_),
      comma_seen_(o.comma_seen_),
      ended_(o.ended_),
      repeat_left_(o.repeat_left_),
      repeat_null_(o.repeat_null_),
      repeat_tok_(std::move(o.repeat_tok_)),
      saved_tok_(std::move(o.saved_tok_)),
      long_tok_(std::move(o.long_tok_)),
      hold_(o.hold_),
      at_start_(o.at_start_),
      coder_(std::move(o.coder_)) {
  o.file_.reset();
  // The moved strings keep their characters, but a view into one must be taken anew.
  if (last_tok_.data() == o.repeat_tok_.data()) last_tok_ = repeat_tok_;
  if (last_tok_.data() == o.saved_tok_.data()) last_tok_ = saved_tok_;
  if (last_tok_.data() == o.long_tok_.data()) last_tok_ = long_tok_;
  if (repeat_left_ > 0 && !repeat_null_) last_tok_ = repeat_tok_;
}

void FreeReader::skip_bom() {
  // A UTF-8 byte-order mark is no part of the first record.
  if (!at_start_ || pos_ != 0 || dropped_ != 0) return;
  if (end_ < 3 && !file_eof_) return;  // not read yet
  at_start_ = false;
  if (end_ >= 3 && std::memcmp(buf_.data(), "\xEF\xBB\xBF", 3) == 0) pos_ = 3;
}

FreeReader::~FreeReader() = default;

void FreeReader::rewind() {
  if (file_) {
    file_->rewind();  // and checks that the file is as it was at the open
    end_ = 0;
    file_eof_ = false;
    dropped_ = 0;
  }
  pos_ = 0;
  lines_done_ = 0;
  token_line_ = 1;
  last_tok_ = {};
  at_start_ = true;
  skip_bom();
}

void FreeReader::fill() {
  // Keep [pos_, end_) and read more behind it; grow only when one token fills the buffer.
  // The last token moves out of the buffer first: diagnostics quote it after end() and after
  // the refills of later values.
  if (last_tok_.data() >= buf_.data() && last_tok_.data() < buf_.data() + buf_.size()) {
    saved_tok_.assign(last_tok_.substr(0, kQuotedChars));
    last_tok_ = saved_tok_;
  }
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    dropped_ += pos_;
    end_ -= pos_;
    pos_ = 0;
  }
  if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
  const std::size_t want = buf_.size() - end_;
  const std::size_t got = file_->read(buf_.data() + end_, want);
  if (got < want) file_eof_ = true;  // read() stops short only at the end of the file
  end_ += got;
  if (at_start_) skip_bom();
}

bool FreeReader::avail(std::size_t rel) {
  while (pos_ + rel >= end_) {
    if (file_eof_) return false;
    fill();
  }
  return true;
}

void FreeReader::begin() {
  first_ = true;
  comma_seen_ = false;
  ended_ = false;
  repeat_left_ = 0;
  repeat_null_ = false;
}

void FreeReader::end() {
  repeat_left_ = 0;
  for (;;) {
    if (!avail(0)) return;
    const char* b = buf_.data() + pos_;
    const std::size_t n = end_ - pos_;
    const char* nl = static_cast<const char*>(std::memchr(b, '\n', n));
    // A CR ends the line too: alone (classic Mac line ends) or before the LF of a CR LF.
    const char* cr =
        static_cast<const char*>(std::memchr(b, '\r', nl ? static_cast<std::size_t>(nl - b) : n));
    if (cr) {
      pos_ += static_cast<std::size_t>(cr - b) + 1;
      if (avail(0) && buf_[pos_] == '\n') ++pos_;
      ++lines_done_;
      return;
    }
    if (nl) {
      pos_ += static_cast<std::size_t>(nl - b) + 1;
      ++lines_done_;
      return;
    }
    pos_ = end_;
  }
}

bool FreeReader::rest_of_line_blank() {
  if (repeat_left_ > 0) return false;
  while (avail(0)) {
    const char c = buf_[pos_];
    if (c != ' ' && c != '\t') return c == '\n' || c == '\r';
    ++pos_;
  }
  return true;
}

char FreeReader::peek() { return avail(0) ? buf_[pos_] : '\0'; }

std::string FreeReader::slash_tail() {
  // A slash that ended the request is consumed already; one right after a value is not.
  std::string tail = ended_ ? "/" : "";
  if (repeat_left_ > 0 || (!ended_ && (!avail(0) || buf_[pos_] != '/'))) return tail;
  // Character by character: avail() may move the buffer's contents.
  while (tail.size() < kQuotedChars && avail(0) && !is_blank(buf_[pos_]) && buf_[pos_] != '\n' &&
         buf_[pos_] != '\r') {
    tail += buf_[pos_++];
  }
  return tail;
}

std::size_t FreeReader::scan_plain(std::size_t rel) {
  while (avail(rel) && !ends_plain(buf_[pos_ + rel])) {
    if (++rel < hold_) continue;
    // A token this long is only ever cut, counted or skipped: keep its head and pass over the
    // rest without holding it.
    cut_long(rel);
    while (avail(0) && !ends_plain(buf_[pos_])) {
      const char* b = buf_.data() + pos_;
      const char* e = buf_.data() + end_;
      const char* p = b;
      while (p < e && !ends_plain(*p)) ++p;
      pos_ += static_cast<std::size_t>(p - b);
    }
    return 0;
  }
  return rel;
}

std::size_t FreeReader::scan_quoted(std::size_t rel) {
  const char q = buf_[pos_ + rel];
  ++rel;
  // At a delimiter at `at`: the text's end just past it when it closes the text; 0 when it is
  // none, or doubled (standing for one character). An unterminated text ends at the line end or
  // at the end of the file.
  const auto closes = [&](std::size_t at) -> std::size_t {
    if (buf_[pos_ + at] != q) return 0;
    return avail(at + 1) && buf_[pos_ + at + 1] == q ? 0 : at + 1;
  };
  for (; rel < hold_; ++rel) {
    if (!avail(rel)) return rel;
    const char c = buf_[pos_ + rel];
    if (c == '\n' || c == '\r') return rel;
    if (c == q) {
      if (const std::size_t end = closes(rel)) return end;
      ++rel;  // a doubled delimiter
    }
  }
  // As long a text as a plain token that is cut: keep its head, pass over the rest unheld.
  cut_long(rel);
  for (;;) {
    if (!avail(0)) return 0;
    const char* b = buf_.data() + pos_;
    const char* e = buf_.data() + end_;
    const char* p = b;
    while (p < e && *p != q && *p != '\n' && *p != '\r') ++p;
    pos_ += static_cast<std::size_t>(p - b);
    if (p == e) continue;
    if (*p != q) return 0;
    if (const std::size_t end = closes(0)) {
      pos_ += end;
      return 0;
    }
    pos_ += 2;
  }
}

void FreeReader::cut_long(std::size_t rel) {
  long_tok_.assign(buf_.data() + pos_, kLongHead);
  cut_ = true;
  pos_ += rel;
}

FreeReader::Kind FreeReader::next(std::string_view& tok) {
  cut_ = false;
  if (repeat_left_ > 0) {
    --repeat_left_;
    if (repeat_null_) return kNullValue;
    tok = repeat_tok_;
    return kValue;
  }
  if (ended_) return kSlash;
  for (;;) {
    if (!avail(0)) return kEnd;
    const char c = buf_[pos_];
    if (is_blank(c)) {
      ++pos_;
    } else if (c == '\n') {
      ++pos_;
      ++lines_done_;
    } else if (c == '\r') {
      // CR LF reads as LF; a lone CR ends the line itself.
      ++pos_;
      if (!avail(0) || buf_[pos_] != '\n') ++lines_done_;
    } else if (c == ',') {
      ++pos_;
      const bool null = first_ || comma_seen_;
      first_ = false;
      comma_seen_ = true;
      if (null) {
        token_line_ = lines_done_ + 1;
        return kNullValue;
      }
    } else if (c == '/') {
      ++pos_;
      ended_ = true;
      token_line_ = lines_done_ + 1;  // diagnostics of a record cut short name the slash's line
      return kSlash;
    } else {
      break;
    }
  }
  first_ = false;
  comma_seen_ = false;
  token_line_ = lines_done_ + 1;
  // A repeat count: digits followed by '*'.
  std::size_t rel = 0;
  while (avail(rel) && is_digit(buf_[pos_ + rel])) ++rel;
  if (rel > 0 && avail(rel) && buf_[pos_ + rel] == '*') {
    std::int64_t r = 0;
    for (std::size_t i = 0; i < rel && r <= INT32_MAX; ++i) r = r * 10 + (buf_[pos_ + i] - '0');
    last_tok_ = std::string_view(buf_.data() + pos_, rel + 1);
    if (r < 1 || r > INT32_MAX) {
      pos_ += rel + 1;
      return kBadRepeat;
    }
    pos_ += rel + 1;
    if (!avail(0) || ends_plain(buf_[pos_])) {
      repeat_left_ = r - 1;
      repeat_null_ = true;
      return kNullValue;
    }
    const char q = buf_[pos_];
    std::size_t len = (q == '\'' || q == '"') ? scan_quoted(0) : scan_plain(0);
    if (cut_) {
      repeat_tok_ = long_tok_;
    } else {
      repeat_tok_.assign(buf_.data() + pos_, len);
    }
    pos_ += len;
    repeat_left_ = r - 1;
    repeat_null_ = false;
    tok = last_tok_ = repeat_tok_;
    return kValue;
  }
  const char q = buf_[pos_];
  std::size_t len = (q == '\'' || q == '"') ? scan_quoted(0) : scan_plain(rel);
  if (cut_) {
    tok = last_tok_ = long_tok_;
    return kValue;
  }
  tok = last_tok_ = std::string_view(buf_.data() + pos_, len);
  pos_ += len;
  return kValue;
}

std::string FreeReader::last_token() const {
  return std::string(last_tok_.substr(0, kQuotedChars));
}

template <class F>
FreeReader::Status FreeReader::item(F&& parse) {
  range_ = false;
  std::string_view tok;
  switch (next(tok)) {
    case kValue:
      return parse(tok) ? kOk : kError;
    case kNullValue:
      return kNull;
    case kSlash:
      return kEnded;
    case kEnd:
      return kEof;
    case kBadRepeat:
      return kError;
  }
  return kError;
}

FreeReader::Status FreeReader::text(char* dst, std::size_t len) {
  return item([&](std::string_view tok) {
    std::size_t n = 0;
    if (!tok.empty() && (tok[0] == '\'' || tok[0] == '"')) {
      // The token ends just after its closing delimiter (or at the line end when unterminated).
      const char q = tok[0];
      for (std::size_t i = 1; i < tok.size(); ++i) {
        if (tok[i] == q) {
          if (i + 1 >= tok.size() || tok[i + 1] != q) break;
          ++i;
        }
        if (n < len) dst[n++] = tok[i];
      }
    } else {
      n = std::min(len, tok.size());
      std::memcpy(dst, tok.data(), n);
    }
    std::memset(dst + n, ' ', len - n);
    return true;
  });
}

FreeReader::Status FreeReader::int32(std::int32_t& v) {
  if (coder_) {
    std::string_view tok;
    const Status s = token(tok);
    if (s == kOk) v = coder_(tok, *this);
    return s;
  }
  return item([&](std::string_view tok) {
    if (!cut_ && parse_int32(tok, v)) return true;
    range_ = cut_ || looks_integer(tok);
    return false;
  });
}

FreeReader::Status FreeReader::token(std::string_view& v) {
  return item([&](std::string_view tok) {
    if (tok.size() >= 2 && (tok[0] == '\'' || tok[0] == '"') && tok.back() == tok[0] &&
        tok.substr(1, tok.size() - 2).find(tok[0]) == std::string_view::npos) {
      tok = tok.substr(1, tok.size() - 2);
    }
    // A delimited value may hold blanks; a token may not.
    if (tok.find_first_of(" \t") != std::string_view::npos) return false;
    v = tok;
    return true;
  });
}

FreeReader::Status FreeReader::int8(std::int8_t& v) {
  return item([&](std::string_view tok) {
    if (!cut_ && parse_int8(tok, v)) return true;
    range_ = cut_ || looks_integer(tok);
    return false;
  });
}

FreeReader::Status FreeReader::real(double& v) {
  return item([&](std::string_view tok) {
    if (!cut_ && parse_real(tok, v)) return true;
    range_ = !cut_ && looks_real(tok);
    return false;
  });
}

std::size_t FreeReader::take_bytes(char* dst, std::size_t n) {
  avail(0);  // the first fill passes over a byte-order mark
  std::size_t got = std::min(n, end_ - pos_);
  std::memcpy(dst, buf_.data() + pos_, got);
  pos_ += got;
  if (got == n || !file_) return got;
  // The rest straight from the file: the buffer is empty now.
  dropped_ += end_;
  pos_ = end_ = 0;
  while (got < n && !file_eof_) {
    const std::size_t want = n - got;
    const std::size_t r = file_->read(dst + got, want);
    if (r < want) file_eof_ = true;
    got += r;
    dropped_ += r;
  }
  return got;
}

template <bool kStore>
std::size_t FreeReader::digit_run(std::int8_t* dst, std::size_t n) {
  if (repeat_left_ != 0 || ended_) return 0;
  const char* b = buf_.data();
  const char* p = b + pos_;
  const char* e = b + end_;
  std::size_t i = 0;
  // Four codes at a time: " d d d d" followed by a blank or a line feed.
  while (n - i >= 4 && e - p >= 9) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t blanks = w & 0x00FF00FF00FF00FFull;
    const std::uint64_t digits = ((w >> 8) & 0x00FF00FF00FF00FFull) - 0x0030003000300030ull;
    // Each digit lane is below 10 exactly when adding 0x76 leaves bit 7 clear (no borrow
    // above: lanes hold 0..255 after the subtraction only when the byte was >= '0').
    const bool ok = blanks == 0x0020002000200020ull &&
                    (((digits + 0x0076007600760076ull) | digits) & 0xFF80FF80FF80FF80ull) == 0 &&
                    (p[8] == ' ' || p[8] == '\n');
    if (!ok) break;
    if constexpr (kStore) {
      dst[i] = static_cast<std::int8_t>(digits);
      dst[i + 1] = static_cast<std::int8_t>(digits >> 16);
      dst[i + 2] = static_cast<std::int8_t>(digits >> 32);
      dst[i + 3] = static_cast<std::int8_t>(digits >> 48);
    }
    i += 4;
    p += 8;
  }
  // Then one at a time: " d" followed by a blank or a line feed.
  while (i < n && e - p >= 3 && p[0] == ' ' && is_digit(p[1]) && (p[2] == ' ' || p[2] == '\n')) {
    if constexpr (kStore) dst[i] = static_cast<std::int8_t>(p[1] - '0');
    ++i;
    p += 2;
  }
  if (i > 0) {
    pos_ = static_cast<std::size_t>(p - b);
    first_ = false;
    comma_seen_ = false;
    last_tok_ = std::string_view(p - 1, 1);
    token_line_ = lines_done_ + 1;
  }
  return i;
}

FreeReader::Status FreeReader::int8s(std::int8_t* dst, std::size_t n, std::size_t& done) {
  std::size_t i = 0;
  while (i < n) {
    i += digit_run<true>(dst + i, n - i);
    if (i == n) break;
    Status s = int8(dst[i]);
    if (s != kOk) {
      done = i;
      return s;
    }
    ++i;
  }
  done = n;
  return kOk;
}

FreeReader::Status FreeReader::skip_reals(std::size_t n, std::size_t& done) {
  std::size_t i = 0;
  double sink = 0;
  while (i < n) {
    i += digit_run<false>(nullptr, n - i);
    if (i == n) break;
    Status s = real(sink);
    if (s == kEof || s == kError) {
      done = i;
      return s;
    }
    if (s == kEnded) break;  // the rest of the request is left unchanged: a success
    ++i;
  }
  done = n;
  return kOk;
}

}  // namespace relmat

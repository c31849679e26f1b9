// The free-format reader under a script of item requests.
//
// Input: one header byte (low 5 bits: script length; high 3 bits: buffer size), the script (one
// byte per step: low 3 bits the kind, high 5 bits its argument), then the text. The script runs,
// repeated up to a step budget, over the text held in memory (from_string) and over the same
// text in a file read through a buffer of 16 to 65536 bytes, so refills fall inside tokens,
// quotes and repeat counts. Both readers must agree on every status, value, line and token, and
// the memory reader's numeric and text items must agree with a plain reference grammar.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/reader.hpp"
#include "fuzz_support.hpp"

namespace {

using relmat::FreeReader;
using relmat::fuzz::fail;

constexpr std::size_t kBufferSizes[8] = {16, 17, 18, 19, 23, 32, 100, 65536};
constexpr int kStepBudget = 3000;

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// [+-]digits within [lo, hi].
bool ref_int(std::string_view t, long long lo, long long hi, long long& v) {
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) neg = t[0] == '-', t.remove_prefix(1);
  if (!all_digits(t)) return false;
  long long x = 0;
  for (char c : t) {
    x = x * 10 + (c - '0');
    if (x > hi + 1) return false;
  }
  x = neg ? -x : x;
  if (x < lo || x > hi) return false;
  v = x;
  return true;
}

// [+-](digits[.digits] | .digits)([EeDd][+-]digits). Returns 1 for a value, 0 for no value of
// the grammar, -1 when the value is of the grammar but out of the double range (either answer
// is acceptable then).
int ref_real(std::string_view t, double& v) {
  std::string s(t);
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return 0;
  if (i < s.size()) {
    if (std::strchr("EeDd", s[i]) == nullptr || s[i] == '\0') return 0;
    s[i] = 'e';
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!all_digits(std::string_view(s).substr(i))) return 0;
  }
  errno = 0;
  char* end = nullptr;
  v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return 0;
  return errno == ERANGE ? -1 : 1;
}

// The stored text of a token: delimited values lose their delimiters (a doubled delimiter is
// one character), then the text is cut or blank-padded to `len`.
std::string ref_text(std::string_view tok, std::size_t len) {
  std::string r;
  if (!tok.empty() && (tok[0] == '\'' || tok[0] == '"')) {
    const char q = tok[0];
    for (std::size_t i = 1; i < tok.size(); ++i) {
      if (tok[i] == q) {
        if (i + 1 < tok.size() && tok[i + 1] == q) {
          r += q;
          ++i;
          continue;
        }
        break;
      }
      r += tok[i];
    }
  } else {
    r = std::string(tok);
  }
  r.resize(len, ' ');
  return r;
}

// What one step did, for comparing the two readers.
struct Outcome {
  int status = -1;
  std::size_t done = 0;
  std::string bytes;  // the item's storage after the step
  std::int64_t line = 0;
  std::string token;
};

const char* kStatusNames[] = {"ok", "null", "ended", "eof", "error"};

Outcome step(FreeReader& in, std::uint8_t op, bool check_grammar) {
  const int kind = op & 7;
  const int arg = op >> 3;
  Outcome o;
  switch (kind) {
    case 0: {  // text of 1 to 156 characters, in storage of exactly that size
      const std::size_t len = static_cast<std::size_t>(arg) * 5 + 1;
      std::vector<char> item(len, '#');
      o.status = in.text(item.data(), len);
      o.bytes.assign(item.begin(), item.end());
      if (check_grammar && o.status == FreeReader::kOk && in.last_token().size() < 40) {
        if (o.bytes != ref_text(in.last_token(), len))
          fail("text item '" + o.bytes + "' from token '" + in.last_token() + "'");
      }
      if ((o.status == FreeReader::kNull || o.status == FreeReader::kEnded ||
           o.status == FreeReader::kEof) &&
          o.bytes != std::string(len, '#'))
        fail("a text item changed without a value");
      break;
    }
    case 1:
    case 2: {
      const bool small = kind == 1;
      long long got = 77;
      if (small) {
        std::int8_t v = 77;
        o.status = in.int8(v);
        got = v;
      } else {
        std::int32_t v = 77;
        o.status = in.int32(v);
        got = v;
      }
      o.bytes = std::to_string(got);
      if (o.status != FreeReader::kOk && got != 77) fail("an integer item changed without a value");
      const std::string tok = in.last_token();
      if (check_grammar && (o.status == FreeReader::kOk || o.status == FreeReader::kError) &&
          tok.size() < 40) {
        long long want = 0;
        const bool fits =
            small ? ref_int(tok, -128, 127, want) : ref_int(tok, INT32_MIN, INT32_MAX, want);
        if (o.status == FreeReader::kOk && (!fits || want != got))
          fail("integer token '" + tok + "' read as " + std::to_string(got));
        if (o.status == FreeReader::kError && fits && tok.find('*') == std::string::npos)
          fail("integer token '" + tok + "' refused");
      }
      break;
    }
    case 3: {
      double v = 77.0;
      o.status = in.real(v);
      o.bytes.assign(reinterpret_cast<const char*>(&v), sizeof v);
      if (o.status != FreeReader::kOk && v != 77.0) fail("a real item changed without a value");
      const std::string tok = in.last_token();
      if (check_grammar && (o.status == FreeReader::kOk || o.status == FreeReader::kError) &&
          tok.size() < 40) {
        double want = 0;
        const int r = ref_real(tok, want);
        if (o.status == FreeReader::kOk && r == 0) fail("real token '" + tok + "' accepted");
        if (o.status == FreeReader::kOk && r == 1 && std::memcmp(&want, &v, sizeof v) != 0)
          fail("real token '" + tok + "' read as a different value");
        if (o.status == FreeReader::kError && r == 1 && tok.find('*') == std::string::npos)
          fail("real token '" + tok + "' refused");
      }
      break;
    }
    case 4: {
      const std::size_t n = static_cast<std::size_t>(arg) * 3;
      std::vector<std::int8_t> codes(n, 77);
      o.status = in.int8s(codes.data(), n, o.done);
      o.bytes.assign(reinterpret_cast<const char*>(codes.data()), n);
      if (o.done > n) fail("int8s reports more items than asked");
      if (o.status == FreeReader::kOk && o.done != n) fail("int8s ok before its last item");
      break;
    }
    case 5: {
      const std::size_t n = static_cast<std::size_t>(arg) * 3;
      o.status = in.skip_reals(n, o.done);
      if (o.done > n) fail("skip_reals reports more items than asked");
      if (o.status == FreeReader::kOk && o.done != n) fail("skip_reals ok before its last item");
      break;
    }
    case 6:
      in.end();
      in.begin();
      o.status = 0;
      break;
    case 7:
      in.end();
      in.rewind();
      in.begin();
      o.status = 0;
      break;
  }
  if (o.status < 0 || o.status > FreeReader::kError) fail("status out of range");
  o.line = in.line();
  // Only a value just read is a token of this step (an earlier one may be gone after a refill).
  if (kind <= 3 && (o.status == FreeReader::kOk || o.status == FreeReader::kError))
    o.token = in.last_token();
  // The caller of a request that met the end of the file or an error stops the request.
  if (kind <= 5 && (o.status == FreeReader::kEof || o.status == FreeReader::kError)) {
    in.end();
    in.begin();
  }
  return o;
}

int memfd() {
  static int fd = -1;
  if (fd < 0) fd = memfd_create("relmat-fuzz-reader", 0);
  if (fd < 0) fail("memfd_create failed");
  return fd;
}

std::string show(const Outcome& o) {
  return std::string(o.status >= 0 && o.status <= 4 ? kStatusNames[o.status] : "?") +
         " done=" + std::to_string(o.done) + " line=" + std::to_string(o.line) + " token='" +
         o.token + "'";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t nops = data[0] & 31;
  const std::size_t buffer = kBufferSizes[data[0] >> 5];
  if (size < 1 + nops) return 0;
  std::vector<std::uint8_t> script(data + 1, data + 1 + nops);
  if (script.empty()) script.push_back(10 << 3);  // one 50-character text per request
  const std::string_view text(reinterpret_cast<const char*>(data) + 1 + nops, size - 1 - nops);

  const int fd = memfd();
  if (ftruncate(fd, 0) != 0 ||
      pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    fail("cannot fill the memory file");
  try {
    FreeReader mem = FreeReader::from_string(text, "fuzz.txt");
    FreeReader file("/proc/self/fd/" + std::to_string(fd), buffer);
    mem.begin();
    file.begin();
    for (int s = 0; s < kStepBudget; ++s) {
      const std::uint8_t op = script[static_cast<std::size_t>(s) % script.size()];
      const Outcome a = step(mem, op, true);
      const Outcome b = step(file, op, false);
      if (a.status != b.status || a.done != b.done || a.bytes != b.bytes || a.line != b.line ||
          a.token != b.token) {
        fail("step " + std::to_string(s) + " (op " + std::to_string(op) + "): memory " + show(a) +
             ", file " + show(b));
      }
    }
  } catch (const relmat::Error& e) {
    fail(std::string("the reader threw: ") + e.what());
  }
  return 0;
}

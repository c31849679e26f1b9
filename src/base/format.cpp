#include "base/format.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace relmat {

namespace {

// Copies [s, s+n) right-aligned into a field of `width` blanks.
inline void right_align(char* out, int width, const char* s, int n) {
  if (n > width) {
    std::memset(out, '*', static_cast<std::size_t>(width));
    return;
  }
  std::memset(out, ' ', static_cast<std::size_t>(width - n));
  std::memcpy(out + (width - n), s, static_cast<std::size_t>(n));
}

// ---- Exact decimal rounding of doubles with 128-bit integers --------------------------------
//
// A finite double is m * 2^e2 * 2^-52 exactly. Its rounding to P+1 significant digits is
// round(m * 2^(e2-52) * 10^s) with s = P - E and E = floor(log10 |x|). Writing that as
// m * M / 2^126 with M = 10^s * 2^(e2+74), an integer below 2^128 whenever the result stays under
// 10^16, the quotient and the discarded bits come from a 64x128-bit product at a fixed position,
// which decides the rounding exactly. M is tabulated per binade for 2^-74 <= |x| < 1e15, which
// holds practically every relationship coefficient; everything else goes through std::to_chars.

using u128 = unsigned __int128;

constexpr int kMinE2 = -74;  // 2^-74 ~ 5.3e-23: the multipliers need e2 + 74 >= 0
constexpr int kMaxE2 = 49;   // binade holding 1e15, the first value with an exponent form
constexpr int kMinE10 = -23;
constexpr int kMaxE10 = 14;
constexpr int kProductShift = 126;
constexpr std::uint64_t kHidden = std::uint64_t{1} << 52;

constexpr u128 pow10_u128(int n) {
  u128 r = 1;
  for (int i = 0; i < n; ++i) r *= 10;
  return r;
}

// Per binade [2^e2, 2^(e2+1)): the decimal exponent of its start, the least significand (hidden
// bit included) from which the values reach the next power of ten (2^53: none do), and M for
// 15 and 16 digits ([digits - 15]) at either exponent ([reached]); 0 marks unused combinations.
struct Binade {
  std::uint64_t first_up;
  int exp10;
  std::uint64_t mul_lo[2][2];
  std::uint64_t mul_hi[2][2];
};

constexpr std::array<Binade, kMaxE2 - kMinE2 + 1> make_binades() {
  std::array<Binade, kMaxE2 - kMinE2 + 1> t{};
  for (int e2 = kMinE2; e2 <= kMaxE2; ++e2) {
    Binade& b = t[static_cast<std::size_t>(e2 - kMinE2)];
    int e10 = 0;
    if (e2 >= 0) {
      while (pow10_u128(e10 + 1) <= (u128{1} << e2)) ++e10;
    } else {
      while (pow10_u128(-e10) < (u128{1} << -e2)) --e10;
    }
    // Least m with m * 2^(e2-52) >= 10^(e10+1); 52 - e2 >= 3 over the table.
    const int f = e10 + 1;
    const u128 num = (u128{1} << (52 - e2)) * (f >= 0 ? pow10_u128(f) : 1);
    const u128 den = f < 0 ? pow10_u128(-f) : 1;
    u128 first = (num + den - 1) / den;
    if (first > (u128{1} << 53)) first = u128{1} << 53;
    b.first_up = static_cast<std::uint64_t>(first);
    b.exp10 = e10;
    for (int d = 0; d < 2; ++d) {
      for (int up = 0; up < 2; ++up) {
        const int s = 14 + d - (e10 + up);
        const int sh = e2 + 74;
        const bool fits = s >= 0 && s <= 38 && pow10_u128(s) <= (~u128{0} >> sh);
        const u128 mul = fits ? pow10_u128(s) << sh : 0;
        b.mul_lo[d][up] = static_cast<std::uint64_t>(mul);
        b.mul_hi[d][up] = static_cast<std::uint64_t>(mul >> 64);
      }
    }
  }
  return t;
}
constexpr auto kBinades = make_binades();

// Every multiplier the fast path can pick exists: 15 digits for exponents -1..14, 16 digits for
// the whole range, at each exponent a binade actually holds.
constexpr bool multipliers_cover_range() {
  for (const Binade& b : kBinades) {
    for (int up = 0; up < 2; ++up) {
      const int e10 = b.exp10 + up;
      if ((up == 1 && b.first_up >= (std::uint64_t{1} << 53)) || e10 < kMinE10 || e10 > kMaxE10)
        continue;
      if (e10 >= -1 && (b.mul_hi[0][up] | b.mul_lo[0][up]) == 0) return false;
      if ((b.mul_hi[1][up] | b.mul_lo[1][up]) == 0) return false;
    }
  }
  return true;
}
static_assert(multipliers_cover_range());

// round(m * M / 2^126), ties to even; the caller's M keeps the result below 10^16.
inline std::uint64_t scaled_round(std::uint64_t m, std::uint64_t mul_lo, std::uint64_t mul_hi) {
  const u128 lo = static_cast<u128>(m) * mul_lo;
  const u128 top = (lo >> 64) + static_cast<u128>(m) * mul_hi;  // product bits 64..191
  const auto q = static_cast<std::uint64_t>(top >> (kProductShift - 64));
  const auto rest = static_cast<std::uint64_t>(top);
  const std::uint64_t half = std::uint64_t{1} << (kProductShift - 65);
  const std::uint64_t above = ((rest & (half - 1)) | static_cast<std::uint64_t>(lo)) != 0;
  // Bitwise on purpose: the half bit is a coin flip, a branch on it would mispredict.
  return q + ((rest >> (kProductShift - 65)) & (above | q) & 1);
}

// Least significand in the binade of 0.1 whose 15-digit rounding is 0.1, i.e.
// x * 10^16 >= 10^15 - 1/2 (the tie rounds up, to the even 10^15).
constexpr std::uint64_t kTenthFirst = static_cast<std::uint64_t>(
    ((pow10_u128(15) * 2 - 1) * (u128{1} << 56) + pow10_u128(16) * 2 - 1) / (pow10_u128(16) * 2));
static_assert(kBinades[-4 - kMinE2].exp10 == -2 && kBinades[-4 - kMinE2].first_up < kHidden * 2);

// Eight ASCII digits of n < 10^8, the first in the lowest byte, by splitting in lanes of one
// register: 4+4 digits, then 2+2 in each half, then 1+1; the multiply-shifts divide exactly for
// these ranges.
inline std::uint64_t digits8(std::uint32_t n) {
  const std::uint64_t merged = (n / 10000) | (static_cast<std::uint64_t>(n % 10000) << 32);
  const std::uint64_t top = ((merged * 10486) >> 20) & ((std::uint64_t{0x7F} << 32) | 0x7F);
  const std::uint64_t bot = merged - 100 * top;
  const std::uint64_t hundreds = (bot << 16) + top;
  std::uint64_t tens = ((hundreds * 103) >> 10) & 0x000F000F000F000FULL;
  tens += (hundreds - 10 * tens) << 8;
  return tens + 0x3030303030303030ULL;
}

// Writes the bytes of `w`, lowest first, whatever the machine's byte order.
inline void store8(char* p, std::uint64_t w) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &w, 8);
  } else {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(w >> (8 * i));
  }
}

// The 24 bytes of a field, lowest first.
inline void store24(char* out, std::uint64_t w0, std::uint64_t w1, std::uint64_t w2) {
  store8(out, w0);
  store8(out + 8, w1);
  store8(out + 16, w2);
}

constexpr std::uint64_t kBlanks = 0x2020202020202020ULL;

// Masks of the k lowest bytes of 16, k = 0..16.
constexpr std::array<u128, 17> make_low_bytes() {
  std::array<u128, 17> t{};
  for (int k = 0; k < 16; ++k) t[static_cast<std::size_t>(k)] = (u128{1} << (8 * k)) - 1;
  t[16] = ~u128{0};
  return t;
}
constexpr auto kLowBytes = make_low_bytes();

// Fixed form: q holds the 15 significant digits (10^14 <= q < 10^15), k of them before the point.
inline void write_fixed(char* out, bool neg, std::uint64_t q, int k) {
  // at0 = "0" d0 .. d14 and at1 = d0 .. d14: columns 3..18 take d[0..k) '.' d[k..15), that is
  // at1 below byte k, the point at byte k, at0 above.
  const u128 at0 = digits8(static_cast<std::uint32_t>(q / 100000000)) |
                   (static_cast<u128>(digits8(static_cast<std::uint32_t>(q % 100000000))) << 64);
  const u128 at1 = at0 >> 8;
  const u128 before = kLowBytes[static_cast<std::size_t>(k)];
  const u128 through = kLowBytes[static_cast<std::size_t>(k) + 1];
  const u128 dots = (u128{0x2E2E2E2E2E2E2E2EULL} << 64) | 0x2E2E2E2E2E2E2E2EULL;
  const u128 body = (at1 & before) | (at0 & ~through) | ((through ^ before) & dots);
  // Columns 0..2: blanks and the sign, or "-0" / " 0" before a leading point.
  const std::uint64_t sign = neg ? '-' : ' ';
  const std::uint64_t head = k == 0 ? (0x300020 | (sign << 8)) : (0x2020 | (sign << 16));
  store24(out, head | static_cast<std::uint64_t>(body << 24),
          static_cast<std::uint64_t>(body >> 40),
          static_cast<std::uint64_t>(body >> 104) | (kBlanks << 24));
}

constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Exponent form: q holds the 16 significant digits (or is 0 for zero), e10 the exponent.
inline void write_exponent(char* out, bool neg, std::uint64_t q, int e10) {
  const std::uint64_t hi = digits8(static_cast<std::uint32_t>(q / 100000000));  // d0 .. d7
  const std::uint64_t lo = digits8(static_cast<std::uint32_t>(q % 100000000));  // d8 .. d15
  const auto a = static_cast<unsigned>(e10 < 0 ? -e10 : e10);
  const char* tens_units = kPairs + 2 * (a % 100);
  const std::uint64_t exp = 'E' | (std::uint64_t{e10 < 0 ? 0x2Du : 0x2Bu} << 8) |
                            (std::uint64_t{'0' + a / 100} << 16) |
                            (std::uint64_t{static_cast<unsigned char>(tens_units[0])} << 24) |
                            (std::uint64_t{static_cast<unsigned char>(tens_units[1])} << 32);
  const std::uint64_t sign = neg ? '-' : ' ';
  // " s d0 . d1..d4 | d5..d12 | d13..d15 E s e e e"
  store24(out, 0x2E000020 | (sign << 8) | ((hi & 0xFF) << 16) | ((hi >> 8) << 32),
          (hi >> 40) | (lo << 24), (lo >> 40) | (exp << 24));
}

}  // namespace

void format_int12(char* out, std::int32_t v) {
  char tmp[16];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  right_align(out, kInt12Width, tmp, static_cast<int>(r.ptr - tmp));
}

void format_real24(char* out, double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  const bool neg = (bits >> 63) != 0;
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  std::uint64_t m = bits & (kHidden - 1);
  if (biased == 0 && m == 0) return write_exponent(out, neg, 0, 0);
  const int e2 = biased - 1023;  // subnormals, infinities and NaN fall outside the table
  if (e2 < kMinE2 || e2 > kMaxE2) return detail::format_real24_reference(out, v);
  m |= kHidden;
  const Binade& b = kBinades[static_cast<std::size_t>(e2 - kMinE2)];
  const int up = m >= b.first_up ? 1 : 0;
  const int e10 = b.exp10 + up;
  if (e10 < kMinE10 || e10 > kMaxE10) return detail::format_real24_reference(out, v);

  // 0.1 <= |x| and x not reaching 10^15 at 15 digits (999999999999999.5 is the tie rounding up).
  if (e10 >= -1 && (e10 < 14 || std::fabs(v) < 999999999999999.5)) {
    std::uint64_t q = scaled_round(m, b.mul_lo[0][up], b.mul_hi[0][up]);
    int k = e10 + 1;
    if (q == 1000000000000000ULL) {
      q = 100000000000000ULL;
      ++k;
    }
    return write_fixed(out, neg, q, k);
  }
  // Just below 0.1 but rounding to it at 15 digits.
  if (e2 == -4 && m >= kTenthFirst) return write_fixed(out, neg, 100000000000000ULL, 0);

  int x10 = e10;
  std::uint64_t q = scaled_round(m, b.mul_lo[1][up], b.mul_hi[1][up]);
  if (q == 10000000000000000ULL) {  // not reached in the table's range, kept for safety
    q = 1000000000000000ULL;
    ++x10;
  }
  write_exponent(out, neg, q, x10);
}

void format_f63(char* out, double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  const bool neg = (bits >> 63) != 0;
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  // From 128 on the field overflows anyway; NaN and infinities are there too.
  if (biased >= 1023 + 7) return detail::format_f63_reference(out, v);
  std::uint64_t m = bits & (kHidden - 1);
  int e = -1074;
  if (biased != 0) {
    m |= kHidden;
    e = biased - 1075;
  }
  // round(|x| * 1000) = round(m * 125 * 2^(e+3)); m * 125 < 2^60 and the shift is at least 43.
  const std::uint64_t p = m * 125;
  const int sh = -(e + 3);
  std::uint64_t q = 0;  // a shift of 64 or more leaves under 2^-4: rounds to 0
  if (sh < 64) {
    q = p >> sh;
    const std::uint64_t rem = p & ((std::uint64_t{1} << sh) - 1);
    const std::uint64_t half = std::uint64_t{1} << (sh - 1);
    q += (rem > half) | ((rem == half) & (q & 1));
  }
  const auto ip = static_cast<unsigned>(q / 1000);
  const auto fr = static_cast<unsigned>(q % 1000);
  // "-d.ddd", " d.ddd" and "dd.ddd" are the only shapes within six columns.
  if (ip >= 100 || (neg && ip >= 10)) {
    std::memset(out, '*', kF63Width);
    return;
  }
  out[0] = ip >= 10 ? static_cast<char>('0' + ip / 10) : neg ? '-' : ' ';
  out[1] = static_cast<char>('0' + ip % 10);
  out[2] = '.';
  out[3] = static_cast<char>('0' + fr / 100);
  std::memcpy(out + 4, kPairs + 2 * (fr % 100), 2);
}

namespace detail {

void format_real24_reference(char* out, double v) {
  if (std::isnan(v)) return right_align(out, kReal24Width, "NaN", 3);
  if (std::isinf(v)) {
    return v < 0 ? right_align(out, kReal24Width, "-Infinity", 9)
                 : right_align(out, kReal24Width, "Infinity", 8);
  }
  // 15 significant digits decide the form: "d.dddddddddddddde+XX".
  char sci[40];
  char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific, 14).ptr;
  const bool neg = sci[0] == '-';
  const char* mant = sci + (neg ? 1 : 0);  // d.dddddddddddddd
  const char* epos =
      static_cast<const char*>(std::memchr(mant, 'e', static_cast<std::size_t>(end - mant)));
  int e10 = 0;
  std::from_chars(epos + 1 + (epos[1] == '+' ? 1 : 0), end, e10);
  const int k = e10 + 1;
  char field[32];
  int n = 0;
  if (v != 0.0 && k >= 0 && k <= 15) {
    if (neg) field[n++] = '-';
    char digits[15];
    digits[0] = mant[0];
    std::memcpy(digits + 1, mant + 2, 14);
    if (k == 0) {
      field[n++] = '0';
      field[n++] = '.';
      std::memcpy(field + n, digits, 15);
      n += 15;
    } else {
      std::memcpy(field + n, digits, static_cast<std::size_t>(k));
      n += k;
      field[n++] = '.';
      std::memcpy(field + n, digits + k, static_cast<std::size_t>(15 - k));
      n += 15 - k;
    }
    right_align(out, 19, field, n);
    std::memset(out + 19, ' ', 5);
    return;
  }
  // Exponent form carries 16 significant digits.
  end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific, 15).ptr;
  epos = static_cast<const char*>(std::memchr(sci, 'e', static_cast<std::size_t>(end - sci)));
  std::from_chars(epos + 1 + (epos[1] == '+' ? 1 : 0), end, e10);
  n = static_cast<int>(epos - sci);
  std::memcpy(field, sci, static_cast<std::size_t>(n));
  field[n++] = 'E';
  field[n++] = e10 < 0 ? '-' : '+';
  int a = e10 < 0 ? -e10 : e10;
  field[n++] = static_cast<char>('0' + a / 100);
  field[n++] = static_cast<char>('0' + a / 10 % 10);
  field[n++] = static_cast<char>('0' + a % 10);
  right_align(out, kReal24Width, field, n);
}

void format_f63_reference(char* out, double v) {
  if (std::isnan(v)) return right_align(out, kF63Width, "NaN", 3);
  if (std::isinf(v)) return right_align(out, kF63Width, "******", 6);
  char tmp[400];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::fixed, 3);
  int n = static_cast<int>(r.ptr - tmp);
  // A negative value that rounds to zero keeps its sign, as a negative value does.
  if (std::signbit(v) && tmp[0] != '-') {
    std::memmove(tmp + 1, tmp, static_cast<std::size_t>(n));
    tmp[0] = '-';
    ++n;
  }
  right_align(out, kF63Width, tmp, n);
}

}  // namespace detail

}  // namespace relmat

/*
 * Turns one number into the text of a fixed-width field. The caller supplies a buffer of at least
 * the field's width, which is filled to that width without a terminating zero. Each formatter
 * builds its digits with std::to_chars in a local buffer and lets right_align place them, so the
 * result does not depend on the locale and no state is shared.
 */
#include "run/format.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace relmat {

namespace {

// Copies [s, s+n) right-aligned into a field of `width` blanks.
inline void right_align(char* out, int width, const char* s, int n) {
  // Text too long for the field becomes all asterisks, since a cut number would read as a
  // different value.
  if (n > width) {
    std::memset(out, '*', static_cast<std::size_t>(width));
    return;
  }
  std::memset(out, ' ', static_cast<std::size_t>(width - n));
  std::memcpy(out + (width - n), s, static_cast<std::size_t>(n));
}

}  // namespace

void format_int12(char* out, std::int32_t v) {
  char tmp[16];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  right_align(out, kInt12Width, tmp, static_cast<int>(r.ptr - tmp));
}

void format_real24(char* out, double v) {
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
  const char* epos = static_cast<const char*>(std::memchr(mant, 'e', static_cast<std::size_t>(end - mant)));
  int e10 = 0;
  // std::from_chars takes a minus sign but rejects a plus, so the plus is stepped over.
  std::from_chars(epos + 1 + (epos[1] == '+' ? 1 : 0), end, e10);
  // k counts the digits before the point: 1234.5 has e10 = 3 and k = 4, giving 1234.50000000000.
  // The exponent comes after rounding, so 0.09999999999999999 counts as 0.1 with k = 0.
  const int k = e10 + 1;
  char field[32];
  int n = 0;
  // Zero is sent to the exponent form and prints as 0.000000000000000E+000.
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
    // The longest text here is a sign, "0." and 15 digits, 18 characters, so it fits the 19
    // columns.
    right_align(out, 19, field, n);
    std::memset(out + 19, ' ', 5);
    return;
  }
  // Exponent form carries 16 significant digits.
  end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific, 15).ptr;
  // The exponent must be read again because 16 digits can round differently from 15:
  // 9999999999999998 gave e+16 above but is 9.999999999999998E+015 here.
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

void format_f63(char* out, double v) {
  if (std::isnan(v)) return right_align(out, kF63Width, "NaN", 3);
  if (std::isinf(v)) return right_align(out, kF63Width, "******", 6);
  // The largest double has 309 digits before the point; with sign, point and three decimals that
  // is 314 characters.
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

}  // namespace relmat

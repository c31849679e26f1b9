// Number fields and record layout: the boundary values of the output policy.
#include "base/format.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>

namespace relmat {
namespace {

std::string real24(double v) {
  char f[kReal24Width];
  format_real24(f, v);
  return std::string(f, kReal24Width);
}
std::string f63(double v) {
  char f[kF63Width];
  format_f63(f, v);
  return std::string(f, kF63Width);
}
std::string real24_reference(double v) {
  char f[kReal24Width];
  detail::format_real24_reference(f, v);
  return std::string(f, kReal24Width);
}
std::string f63_reference(double v) {
  char f[kF63Width];
  detail::format_f63_reference(f, v);
  return std::string(f, kF63Width);
}
std::string int12(std::int32_t v) {
  char f[kInt12Width];
  format_int12(f, v);
  return std::string(f, kInt12Width);
}

TEST(FormatReal24, FixedAndExponentForms) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {1.0, "   1.00000000000000     "},
      {0.5, "  0.500000000000000     "},
      {12.25, "   12.2500000000000     "},
      {0.1, "  0.100000000000000     "},
      {0.09, "  9.000000000000000E-002"},
      {0.0010000000474974513, "  1.000000047497451E-003"},
      {0.0, "  0.000000000000000E+000"},
      {1e15, "  1.000000000000000E+015"},
      {999999999999999.0, "   999999999999999.     "},
      // 15 digits round it to 10^15, so the exponent form, which shows 16 digits.
      {999999999999999.9, "  9.999999999999999E+014"},
      {0.09999999999999999, "  0.100000000000000     "},  // rounds up into the fixed form
      {-0.035547880971834730, " -3.554788097183473E-002"},
      {-12.6587656851855, "  -12.6587656851855     "},
      {0.0625, "  6.250000000000000E-002"},
      {0.1875, "  0.187500000000000     "},
      {2.5, "   2.50000000000000     "},
      {0.3333333333333333, "  0.333333333333333     "},
      {1.0 / 3.0 * 1e-5, "  3.333333333333333E-006"},
      {1e300, "  1.000000000000000E+300"},
      {-0.0, " -0.000000000000000E+000"},
      {-0.001, " -1.000000000000000E-003"},
      {1e-17, "  1.000000000000000E-017"},
      {9.9999999999999992e-18, "  9.999999999999999E-018"},
      {1e14, "   100000000000000.     "},
      {-1.5e-300, " -1.500000000000000E-300"},
      {123456789.0, "   123456789.000000     "},
      {5e-324, "  4.940656458412465E-324"},
      {std::nan(""), "                     NaN"},
      {inf, "                Infinity"},
      {-inf, "               -Infinity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(real24(c.v), c.want);
  }
}

TEST(FormatReal24, FifteenDigitTiesGoToEven) {
  // 2^-4 * odd values with 16 significant digits are exact binary ties at 15 digits.
  EXPECT_EQ(real24(1.0000000000000625), "   1.00000000000006     ");  // just above the tie
  EXPECT_EQ(real24(0.1234567890123125), "  0.123456789012312     ");  // below (binary < decimal)
}

TEST(FormatReal24, BinaryExactTies) {
  // Binary fractions (.5, .25, .125, 3 * 5^10 / 2^11) whose digits past the 15th (or 16th) are
  // exactly 5: true ties, which go to the even neighbour.
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {123456789012345.5, "   123456789012346.     "},
      {123456789012344.5, "   123456789012344.     "},
      {-123456789012345.5, "  -123456789012346.     "},
      {100000000000000.5, "   100000000000000.     "},
      {100000000000001.5, "   100000000000002.     "},
      {12345678901234.25, "   12345678901234.2     "},
      {12345678901234.75, "   12345678901234.8     "},
      {1234567890123.125, "   1234567890123.12     "},
      {1234567890123.375, "   1234567890123.38     "},
      {29296875.0 / 2048, "   14305.1147460938     "},  // 3 * 5^10 / 2^11
      {-29296875.0 / 2048, "  -14305.1147460938     "},
      // Near 10^15: the 15-digit tie goes up to 10^15, then 16 digits are shown.
      {999999999999999.375, "   999999999999999.     "},
      {999999999999999.5, "  9.999999999999995E+014"},
      {999999999999999.625, "  9.999999999999996E+014"},
      {999999999999999.75, "  9.999999999999998E+014"},  // 16-digit tie, to even
      {999999999999999.875, "  9.999999999999999E+014"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(real24(c.v), c.want);
    EXPECT_EQ(real24_reference(c.v), c.want);
  }
}

TEST(FormatReal24, JustBelowOneTenth) {
  // The doubles within 5e-17 below 0.1 round up to it at 15 digits and take the fixed form.
  struct Case {
    int steps_down;
    const char* want;
  } cases[] = {
      {0, "  0.100000000000000     "}, {1, "  0.100000000000000     "},
      {4, "  0.100000000000000     "}, {5, "  9.999999999999994E-002"},
      {6, "  9.999999999999992E-002"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps_down);
    double v = 0.1;
    for (int i = 0; i < c.steps_down; ++i) v = std::nextafter(v, 0.0);
    EXPECT_EQ(real24(v), c.want);
    EXPECT_EQ(real24(-v), std::string(" -") + (c.want + 2));
  }
}

// Compares the fast path with the reference; returns false on a mismatch, reported once.
bool same_as_reference(double v) {
  const std::string got = real24(v);
  const std::string want = real24_reference(v);
  if (got == want) return true;
  ADD_FAILURE() << "value " << std::hexfloat << v << " (bits 0x" << std::hex
                << std::bit_cast<std::uint64_t>(v) << "): got [" << got << "] want [" << want
                << "]";
  return false;
}

TEST(FormatReal24, PowersOfTenAndNeighboursMatchReference) {
  // Every decimal exponent in and around the fast range, a few doubles either side, both signs,
  // and the 15- and 16-digit rounding boundaries just below each power.
  for (int p = -25; p <= 20; ++p) {
    SCOPED_TRACE(p);
    for (const char* mant : {"1", "9.999999999999995", "9.9999999999999995", "5", "2"}) {
      const std::string text = std::string(mant) + "e" + std::to_string(p);
      const double x = std::strtod(text.c_str(), nullptr);
      double up = x;
      double down = x;
      for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(same_as_reference(up) && same_as_reference(-up));
        ASSERT_TRUE(same_as_reference(down) && same_as_reference(-down));
        up = std::nextafter(up, 1e308);
        down = std::nextafter(down, 0.0);
      }
    }
  }
  // Binary edges of the fast range and of the neighbouring binades.
  for (int e2 : {-76, -75, -74, -73, -60, -57, -4, -3, 48, 49, 50, 51, 53}) {
    SCOPED_TRACE(e2);
    const double edge = std::ldexp(1.0, e2);
    for (const double v : {edge, std::nextafter(edge, 0.0), std::nextafter(edge, 1e308)}) {
      ASSERT_TRUE(same_as_reference(v) && same_as_reference(-v));
    }
  }
}

TEST(FormatReal24, RandomValuesMatchReference) {
  std::mt19937_64 gen(20240611);
  struct Source {
    const char* name;
    double (*draw)(std::mt19937_64&);
  } sources[] = {
      {"any bit pattern", [](std::mt19937_64& g) { return std::bit_cast<double>(g()); }},
      {"binades around the fast range",
       [](std::mt19937_64& g) {
         const std::uint64_t r = g();
         const std::uint64_t biased = 1023 - 80 + (r >> 52) % 136;
         return std::bit_cast<double>((r & 0x800FFFFFFFFFFFFFULL) | (biased << 52));
       }},
      {"uniform in [1e-3, 10]",
       [](std::mt19937_64& g) { return std::uniform_real_distribution<double>(1e-3, 10.0)(g); }},
      {"integers over powers of two",
       [](std::mt19937_64& g) {
         const std::uint64_t r = g();
         return std::ldexp(static_cast<double>(r >> (11 + r % 40)), -static_cast<int>(g() % 64));
       }},
      {"short decimals",  // 17 digits at most, so many land near 15- and 16-digit halves
       [](std::mt19937_64& g) {
         const double digits = static_cast<double>(g() % 100000000000000000ULL);
         return digits * std::pow(10.0, -static_cast<int>(g() % 36));
       }},
  };
  for (const Source& s : sources) {
    SCOPED_TRACE(s.name);
    for (int i = 0; i < 600000; ++i) {
      const double v = s.draw(gen);
      ASSERT_TRUE(same_as_reference(v) && same_as_reference(-v));
    }
  }
}

TEST(FormatF63, RoundingSignsAndOverflow) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {1.0, " 1.000"},
      {0.5, " 0.500"},
      {0.0625, " 0.062"},
      {0.1875, " 0.188"},
      {1.5, " 1.500"},
      {-0.25, "-0.250"},
      {0.0, " 0.000"},
      {1.25, " 1.250"},
      {99.9994, "99.999"},
      {99.9996, "******"},
      {100.0, "******"},
      {-9.9994, "-9.999"},
      {-10.0, "******"},
      {2.0, " 2.000"},
      {-0.0, "-0.000"},
      {-0.0004, "-0.000"},
      {0.0005, " 0.001"},
      {0.0015, " 0.002"},
      {9.9995, " 9.999"},  // 9.99949999... in binary
      {-9.9996, "******"},
      {99.0, "99.000"},
      {128.0, "******"},
      {1e300, "******"},
      {5e-324, " 0.000"},
      {std::nan(""), "   NaN"},
      {std::numeric_limits<double>::infinity(), "******"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(f63(c.v), c.want);
  }
}

TEST(FormatF63, ThousandthsAndHalvesMatchReference) {
  // Multiples of 1/8000 cover the exact ties; their neighbours the roundings either side.
  for (int k = -1000000; k <= 1000000; k += 3) {
    const double x = k / 8000.0;
    for (const double v : {x, std::nextafter(x, -1e9), std::nextafter(x, 1e9), k / 1000.0}) {
      const std::string got = f63(v);
      const std::string want = f63_reference(v);
      ASSERT_EQ(got, want) << std::hexfloat << v;
    }
  }
  std::mt19937_64 gen(7);
  for (int i = 0; i < 500000; ++i) {
    // Binades from 2^-16 to 2^8, where the digits are not all zero and the field may fit.
    const std::uint64_t r = gen();
    const std::uint64_t biased = 1023 - 16 + (r >> 52) % 25;
    const double v = std::bit_cast<double>((r & 0x800FFFFFFFFFFFFFULL) | (biased << 52));
    ASSERT_EQ(f63(v), f63_reference(v)) << std::hexfloat << v;
  }
}

TEST(FormatInt12, RightAligned) {
  EXPECT_EQ(int12(0), "           0");
  EXPECT_EQ(int12(-7), "          -7");
  EXPECT_EQ(int12(2147483647), "  2147483647");
  EXPECT_EQ(int12(-2147483647 - 1), " -2147483648");
}

}  // namespace
}  // namespace relmat

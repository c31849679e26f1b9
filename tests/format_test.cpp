// Number fields and record layout: the boundary values of the output policy.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "run/format.hpp"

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

TEST(FormatF63, RoundingSignsAndOverflow) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {1.0, " 1.000"},  {0.5, " 0.500"},    {0.0625, " 0.062"},  {0.1875, " 0.188"},
      {1.5, " 1.500"},  {-0.25, "-0.250"},  {0.0, " 0.000"},     {1.25, " 1.250"},
      {99.9994, "99.999"}, {99.9996, "******"}, {100.0, "******"}, {-9.9994, "-9.999"},
      {-10.0, "******"}, {2.0, " 2.000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(f63(c.v), c.want);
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

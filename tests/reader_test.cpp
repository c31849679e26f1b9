// Free-format input records: separators, nulls, slashes, repeats, texts, number ranges, request
// statuses, line discipline, and the bulk marker paths against item-by-item reads.
#include "base/reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "support/test_support.hpp"

namespace relmat {
namespace {

using Status = FreeReader::Status;

// Preset into every item, so that "unchanged" is visible.
constexpr std::int32_t kUnset = -77;

// One letter per item status: O ok, N null, E ended by a slash, F end of file, X error.
char letter(Status s) {
  switch (s) {
    case FreeReader::kOk:
      return 'O';
    case FreeReader::kNull:
      return 'N';
    case FreeReader::kEnded:
      return 'E';
    case FreeReader::kEof:
      return 'F';
    case FreeReader::kError:
      return 'X';
  }
  return '?';
}

bool stops(Status s) { return s == FreeReader::kEof || s == FreeReader::kError; }

// ---------------------------------------------------------------------------------------------
// Requests of 4-byte integers.

struct IntRequest {
  std::vector<std::int32_t> want;  // the items after the request (kUnset: left unchanged)
  std::string statuses;            // item statuses, up to the first F or X
};

struct IntCase {
  const char* name;
  const char* input;
  std::vector<IntRequest> requests;
};

void check_int_requests(const IntCase& c) {
  SCOPED_TRACE(c.name);
  FreeReader in = FreeReader::from_string(c.input);
  for (std::size_t r = 0; r < c.requests.size(); ++r) {
    SCOPED_TRACE("request " + std::to_string(r + 1));
    const IntRequest& want = c.requests[r];
    std::vector<std::int32_t> got(want.want.size(), kUnset);
    std::string statuses;
    in.begin();
    for (std::int32_t& item : got) {
      const Status s = in.int32(item);
      statuses += letter(s);
      if (stops(s)) break;
    }
    in.end();
    EXPECT_EQ(got, want.want);
    EXPECT_EQ(statuses, want.statuses);
  }
}

constexpr std::int32_t U = kUnset;

TEST(FreeReaderInts, Separators) {
  const IntCase cases[] = {
      {"blanks", "1 2   3", {{{1, 2, 3}, "OOO"}}},
      {"tabs", "1\t2\t \t3", {{{1, 2, 3}, "OOO"}}},
      {"commas with optional blanks", "1, 2 ,3", {{{1, 2, 3}, "OOO"}}},
      {"comma right after a value", "1,2", {{{1, 2}, "OO"}}},
      {"1,5 is two values", "1,5", {{{1, 5}, "OO"}}},
      {"line ends", "1\n2\n3", {{{1, 2, 3}, "OOO"}}},
      {"leading blanks", "   7", {{{7}, "O"}}},
      {"empty and blank lines are passed over", "\n  \n\t\n1\n\n \n2 3", {{{1, 2, 3}, "OOO"}}},
      {"blank lines before a later request", "1\n\n\n  \n2", {{{1}, "O"}, {{2}, "O"}}},
  };
  for (const IntCase& c : cases) check_int_requests(c);
}

TEST(FreeReaderInts, NullValues) {
  const IntCase cases[] = {
      {"two commas", "1,,3", {{{1, U, 3}, "ONO"}}},
      {"two commas with blanks", "1 , , 3", {{{1, U, 3}, "ONO"}}},
      {"three commas", "1,,,4", {{{1, U, U, 4}, "ONNO"}}},
      {"a leading comma", ",2,3", {{{U, 2, 3}, "NOO"}}},
      {"a leading comma after blanks and blank lines", "\n  , 2", {{{U, 2}, "NO"}}},
      {"a comma before a line end is not a null", "1,\n2,\n3", {{{1, 2, 3}, "OOO"}}},
      {"a comma at the start of the next line after a value", "1\n,2", {{{1, 2}, "OO"}}},
      {"a comma, a line end and a comma", "1,\n,3", {{{1, U, 3}, "ONO"}}},
  };
  for (const IntCase& c : cases) check_int_requests(c);
}

TEST(FreeReaderInts, SlashEndsTheRequest) {
  const IntCase cases[] = {
      {"after two values", "1 2 / 3\n", {{{1, 2, U, U}, "OOEE"}}},
      {"right after a value", "1/2", {{{1, U}, "OE"}}},
      {"first on the line", "/ 1 2", {{{U, U}, "EE"}}},
      {"after a comma", "1,/", {{{1, U}, "OE"}}},
      {"the rest of the line is discarded", "1 / 2 3\n4 5", {{{1, U}, "OE"}, {{4}, "O"}}},
      {"a slash in the discarded rest of a line does nothing",
       "1 2 / 3\n4",
       {{{1}, "O"}, {{4}, "O"}}},
  };
  for (const IntCase& c : cases) check_int_requests(c);
}

TEST(FreeReaderInts, Repeats) {
  const IntCase cases[] = {
      {"r*v", "3*7", {{{7, 7, 7}, "OOO"}}},
      {"r*v among values", "1 2*5 9", {{{1, 5, 5, 9}, "OOOO"}}},
      {"r* gives nulls", "1 2* 4", {{{1, U, U, 4}, "ONNO"}}},
      {"r* then a comma separator", "2*,3", {{{U, U, 3}, "NNO"}}},
      {"r* at a line end", "2*\n3", {{{U, U, 3}, "NNO"}}},
      {"r*v across a line end", "2*8\n9", {{{8, 8, 9}, "OOO"}}},
      {"r*v cut by the end of the request", "3*7 1\n8", {{{7, 7}, "OO"}, {{8}, "O"}}},
      {"r* cut by the end of the request", "3*\n8", {{{U}, "N"}, {{8}, "O"}}},
      {"a zero repeat count is an error", "0*5", {{{U}, "X"}}},
      {"a repeated bad value is an error at its first copy", "1 2*x", {{{1, U, U}, "OX"}}},
  };
  for (const IntCase& c : cases) check_int_requests(c);
}

TEST(FreeReaderInts, StatusesAndLineDiscipline) {
  const IntCase cases[] = {
      {"more values needed than the lines hold", "1 2\n", {{{1, 2, U}, "OOF"}}},
      {"an empty input", "", {{{U}, "F"}}},
      {"only blank lines", "\n \n\t\n", {{{U}, "F"}}},
      {"an error keeps the items filled before it", "1 x 3", {{{1, U, U}, "OX"}}},
      {"a real into an integer is an error", "5 3.0", {{{5, U}, "OX"}}},
      {"each request starts at the next unread line",
       "1 2 3\n4 5\n6",
       {{{1}, "O"}, {{4}, "O"}, {{6}, "O"}, {{U}, "F"}}},
      {"a request continues across lines, then drops the rest of its last line",
       "1\n2 3\n4",
       {{{1, 2}, "OO"}, {{4}, "O"}}},
      {"after an error the next request starts on the next line",
       "1 x 3\n4",
       {{{1, U}, "OX"}, {{4}, "O"}}},
      {"end of file after the last line", "1\n", {{{1}, "O"}, {{U}, "F"}, {{U}, "F"}}},
      {"CR LF line ends", "1\r\n2\r\n\r\n3\r\n4\r\n", {{{1, 2, 3}, "OOO"}, {{4}, "O"}}},
  };
  for (const IntCase& c : cases) check_int_requests(c);
}

// ---------------------------------------------------------------------------------------------
// Integer and real tokens.

TEST(FreeReaderNumbers, IntegerRanges) {
  struct Case {
    const char* token;
    int bytes;
    bool ok;
    std::int32_t value;
  } cases[] = {
      {"127", 1, true, 127},        {"128", 1, false, 0},
      {"-128", 1, true, -128},      {"-129", 1, false, 0},
      {"+5", 1, true, 5},           {"0", 1, true, 0},
      {"1000", 1, false, 0},        {"2147483647", 4, true, 2147483647},
      {"2147483648", 4, false, 0},  {"-2147483648", 4, true, -2147483647 - 1},
      {"-2147483649", 4, false, 0}, {"99999999999999999999", 4, false, 0},
      {"007", 4, true, 7},          {"+12", 4, true, 12},
      {"-0", 4, true, 0},           {"3.0", 4, false, 0},
      {"3.", 4, false, 0},          {"1e3", 4, false, 0},
      {"abc", 4, false, 0},         {"0x10", 4, false, 0},
      {"12a", 4, false, 0},         {"-", 4, false, 0},
      {"+", 4, false, 0},           {"--1", 4, false, 0},
      {"+-5", 4, false, 0},         {"+-5", 1, false, 0},
      {"-+5", 4, false, 0},         {"'5'", 4, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.token) + " into " + std::to_string(c.bytes) + " bytes");
    FreeReader in = FreeReader::from_string(c.token);
    in.begin();
    std::int32_t got = kUnset;
    Status s;
    if (c.bytes == 1) {
      std::int8_t v = 42;
      s = in.int8(v);
      got = v == 42 ? kUnset : v;
    } else {
      s = in.int32(got);
    }
    EXPECT_EQ(letter(s), c.ok ? 'O' : 'X');
    EXPECT_EQ(got, c.ok ? c.value : kUnset);
  }
}

TEST(FreeReaderNumbers, Reals) {
  struct Case {
    const char* token;
    bool ok;
    double value;
  } cases[] = {
      {"3", true, 3.0},         {"1", true, 1.0},
      {"1.", true, 1.0},        {".5", true, 0.5},
      {"-.5", true, -0.5},      {"1e-3", true, 0.001},
      {"1E3", true, 1000.0},    {"2.5D+02", true, 250.0},
      {"2.5d2", true, 250.0},   {"+4", true, 4.0},
      {"-1.5d-1", true, -0.15}, {"1.0D-2", true, 0.01},
      {"1.e5", true, 1e5},      {"0.1", true, 0.1},
      {"1e", false, 0},         {"1e+", false, 0},
      {".", false, 0},          {"e5", false, 0},
      {".e5", false, 0},        {"1.2.3", false, 0},
      {"inf", false, 0},        {"nan", false, 0},
      {"infinity", false, 0},   {"0x10", false, 0},
      {"1.5f", false, 0},       {"1e5x", false, 0},
      {"1e309", false, 0},  // does not fit an 8-byte real
      {"+", false, 0},          {"-", false, 0},
      {"+-1", false, 0},        {"'1'", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    FreeReader in = FreeReader::from_string(c.token);
    in.begin();
    double v = -99.0;
    const Status s = in.real(v);
    EXPECT_EQ(letter(s), c.ok ? 'O' : 'X');
    EXPECT_EQ(v, c.ok ? c.value : -99.0);
  }
}

TEST(FreeReaderNumbers, CommaSplitsARealIntoTwoValues) {
  FreeReader in = FreeReader::from_string("1,5");
  double a = 0, b = 0;
  in.begin();
  EXPECT_EQ(in.real(a), FreeReader::kOk);
  EXPECT_EQ(in.real(b), FreeReader::kOk);
  EXPECT_EQ(a, 1.0);
  EXPECT_EQ(b, 5.0);
}

// ---------------------------------------------------------------------------------------------
// Text items.

TEST(FreeReaderTexts, DelimitersCutsAndPadding) {
  const std::string word60 = std::string(30, 'a') + std::string(30, 'b');
  const std::string quoted60 =
      std::string("'").append(25, 'x') + " / , " + std::string(30, 'y') + "'";
  struct Case {
    std::string name, input;
    std::size_t len;
    std::string want;
  } cases[] = {
      {"padded", "abc", 6, "abc   "},
      {"starts at the first non-blank", " \t lead", 4, "lead"},
      {"apostrophes", "'a b,c/d'", 7, "a b,c/d"},
      {"quotation marks", "\"a b,c/d\"", 7, "a b,c/d"},
      {"doubled apostrophe", "'it''s'", 4, "it's"},
      {"doubled quotation mark", "\"say \"\"hi\"\"\"", 8, "say \"hi\""},
      {"the other delimiter is an ordinary character", "'a\"b'", 3, "a\"b"},
      {"an empty delimited text", "''", 3, "   "},
      {"undelimited path ends at the slash", "data/map.dat", 12, "data        "},
      {"delimited path read whole", "'data/map.dat'", 12, "data/map.dat"},
      {"undelimited ends at a comma", "data,map", 4, "data"},
      {"undelimited ends at a tab", "data\tmap", 4, "data"},
      {"undelimited ends before CR LF", "data\r\n", 5, "data "},
      {"delimited before CR LF", "'da ta'\r\n", 6, "da ta "},
      {"a 60-character word cut to 50", word60, 50, word60.substr(0, 50)},
      {"a 60-character delimited text cut to 50", quoted60, 50, quoted60.substr(1, 50)},
      {"exact length", "abcde", 5, "abcde"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreeReader in = FreeReader::from_string(c.input);
    std::string item(c.len, '#');
    in.begin();
    EXPECT_EQ(in.text(item.data(), item.size()), FreeReader::kOk);
    EXPECT_EQ(item, c.want);
  }
}

TEST(FreeReaderTexts, NullsSlashesAndRepeatsInTexts) {
  struct Case {
    const char* name;
    const char* input;
    std::vector<std::string> want;  // 4-character items preset to "####"
    std::string statuses;
  } cases[] = {
      {"r*v with a delimited value", "2*'a,b' c", {"a,b ", "a,b ", "c   "}, "OOO"},
      {"r*v with an undelimited value", "3*xy", {"xy  ", "xy  ", "xy  "}, "OOO"},
      {"r* nulls", "2* z", {"####", "####", "z   "}, "NNO"},
      {"a null between texts", "p,,q", {"p   ", "####", "q   "}, "ONO"},
      {"a slash inside a delimited text is a character",
       "'a/b' / c",
       {"a/b ", "####", "####"},
       "OEE"},
      {"a text continues on the next line", "one\n\n'two'", {"one ", "two "}, "OO"},
      {"end of file", "one", {"one ", "####"}, "OF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreeReader in = FreeReader::from_string(c.input);
    std::vector<std::string> got(c.want.size(), "####");
    std::string statuses;
    in.begin();
    for (std::string& item : got) {
      const Status s = in.text(item.data(), item.size());
      statuses += letter(s);
      if (stops(s)) break;
    }
    in.end();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(statuses, c.statuses);
  }
}

TEST(FreeReaderTexts, RepeatedTextCutByTheEndOfTheRequest) {
  FreeReader in = FreeReader::from_string("3*'v w' x\nnext");
  char a[3], b[4];
  in.begin();
  EXPECT_EQ(in.text(a, sizeof a), FreeReader::kOk);
  in.end();
  in.begin();
  EXPECT_EQ(in.text(b, sizeof b), FreeReader::kOk);
  in.end();
  EXPECT_EQ(std::string(a, sizeof a), "v w");
  EXPECT_EQ(std::string(b, sizeof b), "next");
}

// ---------------------------------------------------------------------------------------------
// Mixed requests: a small script language drives the reader and records everything it returns,
// so that two inputs (or two ways of reading) can be compared as a whole.
//   't' a 12-character text, 'i' a 4-byte integer, 'b' a 1-byte integer, 'r' a real.

std::string run_script(FreeReader& in, const std::vector<std::string>& requests) {
  std::ostringstream out;
  for (const std::string& request : requests) {
    in.begin();
    for (char kind : request) {
      Status s = FreeReader::kOk;
      out << kind << '=';
      if (kind == 't') {
        char v[12];
        std::fill(std::begin(v), std::end(v), '#');
        s = in.text(v, sizeof v);
        out << '[' << std::string(v, sizeof v) << ']';
      } else if (kind == 'i') {
        std::int32_t v = kUnset;
        s = in.int32(v);
        out << v;
      } else if (kind == 'b') {
        std::int8_t v = 99;
        s = in.int8(v);
        out << int{v};
      } else {
        double v = -99.0;
        s = in.real(v);
        out << v;
      }
      out << letter(s) << ' ';
      if (s == FreeReader::kError) out << "token '" << in.last_token() << "' ";
      if (stops(s)) break;
    }
    out << "line " << in.line() << '\n';
    in.end();
  }
  return out.str();
}

std::string with_crlf(const std::string& lf) {
  std::string r;
  for (char c : lf) {
    if (c == '\n') r += '\r';
    r += c;
  }
  return r;
}

TEST(FreeReaderLines, LineNumbersForDiagnostics) {
  FreeReader in = FreeReader::from_string("\n1\n\n 2 3\n4\n\n\nx 5\n");
  const std::string want =
      "i=1O line 2\n"
      "i=2O i=3O line 4\n"
      "i=4O line 5\n"
      "i=-77X token 'x' line 8\n"
      "i=-77F line 8\n";
  EXPECT_EQ(run_script(in, {"i", "ii", "i", "i", "i"}), want);

  // A null and a slash are where a record is cut short: they name their own lines.
  FreeReader cut = FreeReader::from_string("1,\n\n,\n2\n\n/");
  EXPECT_EQ(run_script(cut, {"ii", "ii"}),
            "i=1O i=-77N line 3\n"
            "i=2O i=-77E line 6\n");
}

TEST(FreeReaderLines, RewindStartsAgainAtTheFirstLine) {
  FreeReader in = FreeReader::from_string("a 1\nb 2 3\n\nc 4");
  const std::vector<std::string> script = {"ti", "tii", "ti", "t"};
  const std::string first = run_script(in, script);
  in.rewind();
  EXPECT_EQ(run_script(in, script), first);
  EXPECT_NE(first.find("line 4"), std::string::npos);
}

TEST(FreeReaderLines, CrLfReadsLikeLf) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> script;
  } cases[] = {
      {"numbers at line ends", "1 2\n3\n-4.5\n7\n", {"ii", "i", "r", "b"}},
      {"texts at line ends", "abc\n'd e'\n\"f\"\nlast", {"t", "t", "t", "t"}},
      {"blank lines and a comma before a line end", "\n1,\n\n2\n   \n3", {"ii", "i"}},
      {"nulls, slashes and repeats", "1,,3\n4 /\n2*5\n2*\n6", {"iii", "ii", "iii", "iii"}},
      {"end of file in the middle of a request", "1\n2\n", {"iii", "i"}},
      {"an error on a later line", "1\n2 x\n3", {"iii", "i"}},
      {"a delimited text left open at a line end", "'abc\n'd\n", {"t", "t"}},
      {"a slash on a later line", "1\n/\n2", {"iii", "i"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreeReader lf = FreeReader::from_string(c.input);
    FreeReader crlf = FreeReader::from_string(with_crlf(c.input));
    EXPECT_EQ(run_script(crlf, c.script), run_script(lf, c.script));
    // Lone CR line ends (classic Mac files) and a byte-order mark read alike too.
    FreeReader again = FreeReader::from_string(c.input);
    const std::string want = run_script(again, c.script);
    std::string cr = c.input;
    std::replace(cr.begin(), cr.end(), '\n', '\r');
    FreeReader mac = FreeReader::from_string(cr);
    EXPECT_EQ(run_script(mac, c.script), want);
    FreeReader bom = FreeReader::from_string("\xEF\xBB\xBF" + c.input);
    EXPECT_EQ(run_script(bom, c.script), want);
  }
}

// Diagnostics quote the offending token after end(), which may refill the buffer: with a 16-byte
// buffer the bad token is placed at every offset around a refill.
TEST(FreeReaderFiles, LastTokenSurvivesEndAndRefills) {
  test::TempDir dir;
  const std::string path = (dir.path() / "edge.dat").string();
  for (std::size_t pad = 0; pad < 40; ++pad) {
    SCOPED_TRACE(pad);
    dir.write("edge.dat", std::string(pad, ' ') + "1 ab345678x 2\n" + std::string(pad, 'y') +
                              " next line\n3\n");
    FreeReader in(path, 16);
    std::int32_t v[2] = {0, 0};
    in.begin();
    EXPECT_EQ(in.int32(v[0]), FreeReader::kOk);
    EXPECT_EQ(in.int32(v[1]), FreeReader::kError);
    in.end();
    EXPECT_EQ(in.last_token(), "ab345678x");
    EXPECT_EQ(in.line(), 1);
    in.begin();
    char item[8];
    EXPECT_EQ(in.text(item, sizeof item), FreeReader::kOk);  // a later refill keeps it too
    in.end();
    in.begin();
    EXPECT_EQ(in.int32(v[0]), FreeReader::kOk);
    EXPECT_EQ(v[0], 3);
  }
}

TEST(FreeReaderNumbers, OutOfRangeIsToldFromNotANumber) {
  struct Case {
    const char* token;
    char kind;  // 'r' real, 'i' 4-byte integer, 'b' 1-byte integer
    bool out_of_range;
  } cases[] = {
      {"1e400", 'r', true},       {"1e-400", 'r', true}, {"-2.5D+999", 'r', true},
      {"1,5", 'r', false},        {"abc", 'r', false},   {"3000000000", 'i', true},
      {"-2147483649", 'i', true}, {"3.0", 'i', false},   {"200", 'b', true},
      {"x", 'b', false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    FreeReader in = FreeReader::from_string(std::string(c.token) + "\n");
    in.begin();
    double r = 0.0;
    std::int32_t i = 0;
    std::int8_t b = 0;
    const FreeReader::Status s = c.kind == 'r'   ? in.real(r)
                                 : c.kind == 'i' ? in.int32(i)
                                                 : in.int8(b);
    if (std::string(c.token) == "1,5") {
      EXPECT_EQ(s, FreeReader::kOk);  // a comma separates: 1 is read
      continue;
    }
    EXPECT_EQ(s, FreeReader::kError);
    EXPECT_EQ(in.out_of_range(), c.out_of_range);
  }
}

// A token longer than the reader holds (the larger of its buffer and 1 MiB), plain or delimited,
// is cut as a text and an error as a number, and the values after it still read. The text item is
// larger than the token: one held whole would fill it, a cut one leaves its head (1 KiB) only.
TEST(FreeReaderFiles, LongTokenIsPassedOverNotHeld) {
  const std::size_t big = std::size_t{3} << 20;
  // A 3 MiB text of a unit holding every separator and a doubled delimiter: a doubled delimiter
  // then straddles the reader's cut and its refills somewhere.
  const auto repeated = [&](const std::string& unit) {
    std::string t;
    while (t.size() < big) t += unit;
    return t;
  };
  const auto join = [](std::initializer_list<std::string_view> parts) {
    std::string t;
    for (std::string_view p : parts) t += p;
    return t;
  };
  struct Case {
    const char* name;
    std::string content;
    int texts;                 // text items read from the long token (a repeat gives several)
    std::string head;          // the start of each
    std::optional<int> after;  // the integer read after them in the same request (none: EOF)
  } cases[] = {
      {"plain word", join({std::string(big, 'x'), " 7\n"}), 1, std::string(50, 'x'), 7},
      {"quoted text", join({"'", repeated("a, b/c ''d\t"), "' 7\n"}), 1, "a, b/c 'd\ta, b/c 'd\t",
       7},
      {"double-quoted text", join({"\"", repeated("x\"\"y "), "\", 7\n"}), 1, "x\"y x\"y x\"y ", 7},
      {"repeated quoted text", join({"2*'", std::string(big, 'r'), "' 7\n"}), 2,
       std::string(50, 'r'), 7},
      {"quoted text unterminated at the line end", join({"'", std::string(big, 'q'), "\r\n7\n"}), 1,
       std::string(50, 'q'), 7},
      {"quoted text unterminated at the end of the file", join({"\"", std::string(big, 'e')}), 1,
       std::string(50, 'e'), std::nullopt},
  };
  test::TempDir dir;
  const std::string path = (dir.path() / "long.dat").string();
  std::vector<char> item(2 * big);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("long.dat", c.content);
    FreeReader in(path, 16);
    in.begin();
    for (int t = 0; t < c.texts; ++t) {
      ASSERT_EQ(in.text(item.data(), item.size()), FreeReader::kOk);
      EXPECT_EQ(std::string(item.data(), c.head.size()), c.head);
      const std::string_view got(item.data(), item.size());
      EXPECT_LE(got.find_last_not_of(' ') + 1, std::size_t{1024}) << "held whole";
    }
    std::int32_t v = 0;
    EXPECT_EQ(in.int32(v), c.after ? FreeReader::kOk : FreeReader::kEof);
    if (c.after) {
      EXPECT_EQ(v, *c.after);
    }
  }
  // As numbers: long tokens are errors, and the next record still reads.
  for (const char* delimiter : {"", "'"}) {
    SCOPED_TRACE(delimiter);
    dir.write("long.dat", join({delimiter, std::string(big, '5'), delimiter, "\n8\n"}));
    FreeReader in(path, 16);
    std::int32_t v = 0;
    in.begin();
    EXPECT_EQ(in.int32(v), FreeReader::kError);
    in.end();
    in.begin();
    EXPECT_EQ(in.int32(v), FreeReader::kOk);
    EXPECT_EQ(v, 8);
  }
}

TEST(FreeReaderFiles, ChangedWhileBeingReadIsFatal) {
  test::TempDir dir;
  const std::string path = (dir.path() / "moving.dat").string();
  struct Case {
    const char* name;
    std::string after;  // the content written between the passes
    bool touch;         // a modification time of its own (same content length)
  } cases[] = {
      {"a record added", "1 2\n3 4\n5 6\n", false},
      {"records swapped in place", "3 4\n1 2\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("moving.dat", "1 2\n3 4\n");
    FreeReader in(path);
    std::int32_t v = 0;
    in.begin();
    EXPECT_EQ(in.int32(v), FreeReader::kOk);
    in.end();
    dir.write("moving.dat", c.after);
    if (c.touch) {
      const timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    const std::string what = test::error_of([&] { in.rewind(); }, kExitInput);
    EXPECT_EQ(what, path +
                        ": changed while being read (its size or modification time is not "
                        "what it was when the run opened it); run again on a file that "
                        "stays as it is");
  }
}

TEST(FreeReaderFiles, MissingFileThrowsNamingIt) {
  test::TempDir dir;
  const std::string path = (dir.path() / "missing.dat").string();
  try {
    FreeReader in(path);
    FAIL() << "no error for a missing file";
  } catch (const Error& e) {
    EXPECT_EQ(e.status(), kExitInput);
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
}

// ---------------------------------------------------------------------------------------------
// Marker-like records: a 4-byte ID, then n codes. The bulk paths must give what reading the same
// codes item by item gives, including the status, the stop index, line() and last_token().

enum class Codes { kInt8Items, kInt8Bulk, kRealItems, kRealBulk };

std::string read_records(FreeReader& in, std::size_t n, Codes how) {
  std::ostringstream out;
  for (int record = 0; record < 200; ++record) {
    in.begin();
    std::int32_t id = kUnset;
    const Status sid = in.int32(id);
    out << "id " << id << letter(sid);
    if (sid == FreeReader::kEof) {
      out << '\n';
      break;
    }
    if (!stops(sid)) {
      std::vector<std::int8_t> codes(n, 99);
      Status s = FreeReader::kOk;
      std::size_t at = n;  // index of the item that stopped the request
      if (how == Codes::kInt8Items || how == Codes::kRealItems) {
        for (std::size_t i = 0; i < n; ++i) {
          if (how == Codes::kInt8Items) {
            s = in.int8(codes[i]);
          } else {
            double sink = 0;
            s = in.real(sink);
          }
          if (stops(s)) {
            at = i;
            break;
          }
        }
        if (!stops(s)) s = FreeReader::kOk;
      } else if (how == Codes::kInt8Bulk) {
        // int8s stops at every status other than kOk; a null is passed over by the caller.
        std::size_t i = 0;
        while (i < n) {
          std::size_t done = n + 1;
          s = in.int8s(codes.data() + i, n - i, done);
          EXPECT_LE(done, n - i);
          i += done;
          if (s == FreeReader::kNull) {
            ++i;
            continue;
          }
          if (s != FreeReader::kOk) break;
          EXPECT_EQ(i, n);
        }
        if (stops(s)) {
          at = i;
        } else {
          s = FreeReader::kOk;
        }
      } else {
        std::size_t done = n + 1;
        s = in.skip_reals(n, done);
        at = stops(s) ? done : n;
        if (!stops(s)) {
          EXPECT_EQ(done, n);
        }
      }
      if (how == Codes::kInt8Items || how == Codes::kInt8Bulk) {
        out << " codes";
        for (std::int8_t c : codes) out << ' ' << int{c};
      }
      out << " status " << letter(s) << " at " << at;
      if (s == FreeReader::kError) out << " token '" << in.last_token() << "'";
    }
    out << " line " << in.line();
    if (stops(sid)) out << " token '" << in.last_token() << "'";
    out << '\n';
    in.end();
  }
  return out.str();
}

// Codes per record is 8 in every input below.
constexpr std::size_t kCodes = 8;

const char* const kMarkerInputs[] = {
    // single digits separated by single blanks, the fast path's own layout
    " 17 1 2 1 1 2 2 1 1\n 18 2 2 1 1 2 2 1 1\n",
    // multi-digit codes and negatives among single digits
    "1 1 12 -1 2 1 0 2 3\n2 10 1 1 1 1 1 1 -128\n",
    // commas, blanks around them, and nulls
    "1 1,2 , 1 1,,2 1 2\n2 ,1 2 1 2 1 2 1\n3 1 2 1 2 1 2 1 2,\n4 1,, 2 ,1 2 1 2 1\n",
    // a slash ends a record; the rest of its line is dropped
    "1 1 2 1 / 5 5 5\n2 1 2 1 2 1 2 1 2 / 9\n3 / 1\n",
    // repeats and null repeats
    "1 8*1\n2 1 2 3*2 2* 1\n3 2*1, 3*, 1 2\n4 7*0 1 2\n",
    // tabs and CR LF line ends
    "1\t1\t2\t1 1\t2 2 1 1\r\n2 1 2 1 2 1 2 1 2\r\n\r\n3 1 2 1 2 1 2 1 2\r\n",
    // a record spread over several lines, with blank lines between them
    "1 1 2\n 1 2\n\n 1 2 1\n 2 trailing ignored\n2 2 2 2 2 2 2 2 2\n",
    // a code out of the 1-byte range, and a code that is not an integer
    "1 1 2 1 2 1 2 1 2\n2 1 2 128 1\n3 1 2 1.5 1\n4 1 2 x\n5 1 1 1 1 1 1 1 1\n",
    // a bad ID
    "x 1 2\n1 1 1 1 1 1 1 1 1\n",
    // the file ends inside a record, without a final line feed
    "1 1 2 1 2 1 2 1 2\n2 1 2 1",
    // the file ends inside a record, right after a line feed
    "1 1 2 1 2 1 2 1 2\n2 1 2 1\n",
    // a code, then the fast layout right up to the end of the file
    "1 1 2 1 2 1 2 1 2",
    // long tokens: longer than a 16-byte buffer
    "000000000000000000000000000017 1 2 00000000000000000000000000001 2 1 2 1 2\n"
    "18 1 2 1 2 1 2 1 '2222222222222222222222222222'\n"
    "19 1 2 1 2 1 2 1 -000000000000000000000000000000000000000002\n",
};

TEST(FreeReaderBulk, Int8sAgreesWithItemReads) {
  for (const char* input : kMarkerInputs) {
    SCOPED_TRACE(input);
    FreeReader items = FreeReader::from_string(input);
    FreeReader bulk = FreeReader::from_string(input);
    const std::string want = read_records(items, kCodes, Codes::kInt8Items);
    EXPECT_EQ(read_records(bulk, kCodes, Codes::kInt8Bulk), want);
  }
}

TEST(FreeReaderBulk, SkipRealsAgreesWithItemReads) {
  for (const char* input : kMarkerInputs) {
    SCOPED_TRACE(input);
    FreeReader items = FreeReader::from_string(input);
    FreeReader bulk = FreeReader::from_string(input);
    const std::string want = read_records(items, kCodes, Codes::kRealItems);
    EXPECT_EQ(read_records(bulk, kCodes, Codes::kRealBulk), want);
  }
}

// A 16-byte buffer refills in the middle of tokens and line ends and must grow for long tokens;
// every way of reading the file must still agree with item reads from memory.
TEST(FreeReaderBulk, TinyBufferReadsLikeMemory) {
  test::TempDir dir;
  int k = 0;
  for (const char* input : kMarkerInputs) {
    SCOPED_TRACE(input);
    const std::string name = std::to_string(k++) + ".dat";
    dir.write(name, input);
    const std::string path = (dir.path() / name).string();
    for (Codes how : {Codes::kInt8Items, Codes::kInt8Bulk, Codes::kRealItems, Codes::kRealBulk}) {
      SCOPED_TRACE(static_cast<int>(how));
      const bool int8 = how == Codes::kInt8Items || how == Codes::kInt8Bulk;
      FreeReader memory = FreeReader::from_string(input);
      const std::string want =
          read_records(memory, kCodes, int8 ? Codes::kInt8Items : Codes::kRealItems);
      FreeReader file(path, 16);
      EXPECT_EQ(read_records(file, kCodes, how), want);
      // A rewound file reads the same again.
      file.rewind();
      EXPECT_EQ(read_records(file, kCodes, how), want);
    }
  }
}

TEST(FreeReaderBulk, TinyBufferScriptsReadLikeMemory) {
  const std::string long_text =
      std::string("'").append(40, 'q') + "''" + std::string(10, 'r') + "'";
  struct Case {
    std::string input;
    std::vector<std::string> script;
  } cases[] = {
      {"abc 1\n" + long_text + " 2 3\n\n'x y' 4.25D+01\n", {"ti", "tii", "tr"}},
      {std::string(70, ' ') + "12\n" + std::string(40, '\n') + "13", {"i", "i", "i"}},
      {"1,,3 /\n4*2\n" + std::string(33, '9') + "\n5", {"iiii", "iii", "i", "i"}},
      {with_crlf("1\n2 3\n  'a b'  \n-1.5e-3\n"), {"i", "ii", "t", "r"}},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    dir.write("s.dat", c.input);
    FreeReader memory = FreeReader::from_string(c.input);
    FreeReader file((dir.path() / "s.dat").string(), 16);
    EXPECT_EQ(run_script(file, c.script), run_script(memory, c.script));
  }
}

// Tokens as IDs: the text as it stands, delimiters taken off, and no blank inside.
TEST(FreeReaderToken, TextIds) {
  FreeReader in = FreeReader::from_string("0012 'DK-254-1' \"a'b\" 'A B' x\n");
  in.begin();
  const struct {
    FreeReader::Status status;
    const char* token;
  } want[] = {{FreeReader::kOk, "0012"},
              {FreeReader::kOk, "DK-254-1"},
              {FreeReader::kOk, "a'b"},
              {FreeReader::kError, ""},
              {FreeReader::kOk, "x"}};
  for (const auto& w : want) {
    SCOPED_TRACE(w.token);
    std::string_view tok;
    ASSERT_EQ(in.token(tok), w.status);
    if (w.status == FreeReader::kOk) EXPECT_EQ(tok, w.token);
  }
  in.end();
}

}  // namespace
}  // namespace relmat

/*
 * Compares the formatting functions with fixed texts in Go's notation, and the printable rule of
 * Quote with Python's over the whole Unicode range. The tables favour boundaries: where a unit or
 * exponent form changes, where rounding ties, and the extreme values of the integer and floating
 * types. The Python comparison runs /usr/bin/python3 and fails if that does not succeed.
 */
#include "internal/base/gofmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/tools.h"
#include "internal/base/unicode.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Expected texts are what Go's strconv.Quote / %q print.
TEST(QuoteTest, MatchesGo) {
  // Raw literals hold the expected escapes as they are printed. The input that begins with a zero
  // byte passes its length, 3, because a plain literal would end at that byte. In the last case a
  // whole euro sign is followed by a stray byte, so the sign must stay and the byte alone be
  // escaped.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"Hello, 世界", R"("Hello, 世界")"},
      {"\"Fran & Freddie's Diner\t☺\"", R"("\"Fran & Freddie's Diner\t☺\"")"},
      {"a\\b", R"("a\\b")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\u0085", R"("\u0085")"},       // C1 control
      {"\u00a0", R"("\u00a0")"},       // no-break space: a separator, not the ASCII space
      {"\u00ad", R"("\u00ad")"},       // soft hyphen: format character
      {"\u2028", R"("\u2028")"},       // line separator
      {"\ufeff", R"("\ufeff")"},       // byte order mark
      {"\ue000", R"("\ue000")"},       // private use
      {"\U000e0001", R"("\U000e0001")"},  // language tag
      {"\U0010ffff", R"("\U0010ffff")"},  // unassigned
      {"e\u0301", "\"e\u0301\""},      // combining mark is printable
      {"\U0001f600", "\"\U0001f600\""},
      {"\ufffd", "\"\ufffd\""},        // a real replacement character stays
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},              // truncated sequence
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xe2\x82\xac\x80", R"("€\x80")"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(Quote(input), expected) << expected;
}

// Python's str.isprintable uses the same rule as Go's unicode.IsPrint
// (everything but the Other and Separator categories, plus the ASCII space).
// Code points unassigned in Python's older Unicode tables are skipped.
TEST(QuoteTest, PrintableRunesAgreeWithPython) {
  // The script prints one character for each code point, so a position in its output is the code
  // point itself. A dash marks those that are unassigned for Python or are surrogates, which are
  // not compared.
  const char* script =
      "import sys, unicodedata\n"
      "sys.stdout.write(''.join('-' if unicodedata.category(chr(c)) in ('Cn', 'Cs') else\n"
      "    ('1' if chr(c).isprintable() else '0') for c in range(0x110000)))\n";
  auto python = base::testing::RunTool({"/usr/bin/python3", "-c", script});
  ASSERT_THAT(python.status, base::testing::IsOk()) << python.err;
  const std::string& table = python.out;
  // The loop below indexes the table by rune, so a short output has to stop the test here.
  ASSERT_EQ(table.size(), 0x110000u);

  int mismatches = 0;
  for (char32_t rune = 0; rune < 0x110000; ++rune) {
    // Quotes and backslashes are printable but still get a backslash, so the comparison below
    // would count them as mismatches.
    if (table[rune] == '-' || rune == U'"' || rune == U'\\') continue;
    std::string encoded;
    AppendUTF8(encoded, rune);
    // A rune that comes back unchanged between the quotes was taken as printable.
    bool printed_raw = Quote(encoded) == "\"" + encoded + "\"";
    // The counter moves on a mismatch alone, thanks to the order of the operands. The first ten
    // are reported one by one, while the rest still count towards the final check.
    if (printed_raw != (table[rune] == '1') && ++mismatches <= 10) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(rune) << " python printable=" << table[rune];
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Cases from Go's time package tests and documentation.
TEST(FormatDurationTest, MatchesGo) {
  // Eight minutes and 1ns needs all nine decimals, with their leading zeros. The smallest value
  // has a magnitude one above the largest, hence the last digit 8 instead of 7, and it would
  // overflow if negated as a signed number.
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1µs"},
      {1500ns, "1.5µs"},
      {2200us, "2.2ms"},
      {250ms, "250ms"},
      {3300ms, "3.3s"},
      {-1500ms, "-1.5s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {10min, "10m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 5s, "1h2m5s"},
      {-1ns, "-1ns"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& [duration, expected] : cases) EXPECT_EQ(FormatDuration(duration), expected);
}

TEST(FormatFloatTest, MatchesGoPercentV) {
  // The pairs around the limits matter most: 123456 has exponent 5 and stays plain, while 1e6
  // switches form; 0.0001 has exponent -4 and stays plain, while 0.00001 switches. A single digit,
  // as in 5e-324, gets no decimal point.
  const std::pair<double, std::string> cases[] = {
      {1.0, "1"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {3.14159, "3.14159"},
      {0.30000000000000004, "0.30000000000000004"},
      {12345.678, "12345.678"},
      {100000, "100000"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e21, "1e+21"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {0.00001, "1e-05"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.0, "0"},
      {-0.0, "-0"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(FormatFloat(value), expected) << expected;
}

TEST(FixedTest, RoundsLikeGo) {
  EXPECT_EQ(Fixed(3.14159, 4), "3.1416");
  EXPECT_EQ(Fixed(0.125, 2), "0.12");  // exact tie: to even
  // 0.375 is exact in binary and lies midway between 0.37 and 0.38, so the even last digit wins;
  // 2.5 goes to 2 by the same rule.
  EXPECT_EQ(Fixed(0.375, 2), "0.38");
  EXPECT_EQ(Fixed(2.5, 0), "2");
  EXPECT_EQ(Fixed(1, 4), "1.0000");
  // The sign survives even when the digits round to zero.
  EXPECT_EQ(Fixed(-0.00001, 4), "-0.0000");
  EXPECT_EQ(Fixed(1e21, 4), "1000000000000000000000.0000");
  EXPECT_EQ(Fixed(std::nan(""), 4), "NaN");
  EXPECT_EQ(Fixed(-std::numeric_limits<double>::infinity(), 4), "-Inf");
}

TEST(PadIntTest, ZeroPadsLikePrintf) {
  EXPECT_EQ(PadInt(42, 9), "000000042");
  EXPECT_EQ(PadInt(-42, 9), "-00000042");
  EXPECT_EQ(PadInt(0, 9), "000000000");
  // The width is a minimum: ten digits in a width of nine are printed whole.
  EXPECT_EQ(PadInt(1234567890, 9), "1234567890");
  EXPECT_EQ(PadInt(std::numeric_limits<int64_t>::min(), 9), "-9223372036854775808");
}

TEST(CompositeTest, MapsRecordsAndLists) {
  EXPECT_EQ(FormatBool(true), "true");
  EXPECT_EQ(FormatBool(false), "false");
  EXPECT_EQ(MapString({}), "map[]");
  // Keys are ordered by byte, so "B" comes before "a", and an empty value leaves its colon in
  // place.
  EXPECT_EQ(MapString({{"b", "2"}, {"a", "1"}, {"B", ""}}), "map[B: a:1 b:2]");
  EXPECT_EQ(ListV(std::vector<int>{80, 443}), "[80 443]");
  EXPECT_EQ(ListV(std::vector<int64_t>{}), "[]");
  // Elements are not quoted, so a space inside one looks like a separator, and the empty last
  // element shows as a trailing space.
  EXPECT_EQ(ListV(std::vector<std::string>{"a b", ""}), "[a b ]");
  // The list is formatted before it is passed in, and "Port" stays last because the given order is
  // kept.
  EXPECT_EQ(PlusV({{"App", "x"}, {"Ports", ListV(std::vector<int>{80, 443})}, {"Remote", ""}, {"Port", "0"}}),
            "{App:x Ports:[80 443] Remote: Port:0}");
  EXPECT_EQ(PlusV({}), "{}");
}

}  // namespace
}  // namespace base

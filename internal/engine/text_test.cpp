/*
 * Checks the conversion of raw UTF-8 and UTF-16 bytes to UTF-8 text, the guess at an encoding, and
 * small helpers that follow JavaScript's rules for white space and numbers. Fixed tables pin the
 * edge cases with their exact results. Where a table can't reach far enough, random bytes from
 * fixed seeds are judged by a second implementation: a plain loop for the UTF-16 guess, and node
 * for the decoders and number parsing. Node gets one batch of requests, and its answers are
 * matched to them by position alone.
 */
#include "internal/engine/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "internal/base/encoding.h"
#include "internal/engine/js_oracle_testing.h"

namespace engine {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(DecodeUTF8, ValidTextIsUnchangedAndBadBytesBecomeReplacements) {
  EXPECT_EQ(decodeUTF8("caf\xC3\xA9 \xF0\x9F\x98\x80"), "caf\xC3\xA9 \xF0\x9F\x98\x80");
  // 0x28 can't continue the sequence 0xC3 opens, so 0xC3 alone is replaced and the parenthesis is
  // read afresh.
  EXPECT_EQ(decodeUTF8("\xC3\x28"), "\xEF\xBF\xBD(");
  // After 0xE0 the next byte must be 0xA0 to 0xBF, so 0x80 breaks the sequence at once and the
  // three bytes are replaced one by one. F0 90 80 below is a good start cut short, which gives a
  // single replacement.
  EXPECT_EQ(decodeUTF8("\xE0\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(decodeUTF8("\xF0\x90\x80"), "\xEF\xBF\xBD");
  EXPECT_EQ(decodeUTF8(std::string_view("a\0b", 3)), std::string("a\0b", 3));
}

TEST(DecodeUTF16, SurrogatesOddBytesAndByteOrder) {
  EXPECT_EQ(decodeUTF16(std::string_view("A\0\xE9\0", 4), false), "A\xC3\xA9");
  EXPECT_EQ(decodeUTF16(std::string_view("\0A\0\xE9", 4), true), "A\xC3\xA9");
  // The units are 0xD83D and 0xDE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, four bytes in
  // UTF-8.
  EXPECT_EQ(decodeUTF16(std::string_view("\x3D\xD8\x00\xDE", 4), false), "\xF0\x9F\x98\x80");           // pair
  EXPECT_EQ(decodeUTF16(std::string_view("\x3D\xD8" "A\0", 4), false), "\xEF\xBF\xBD" "A");  // high then other
  EXPECT_EQ(decodeUTF16("\x3D\xD8", false), "\xEF\xBF\xBD");                       // high at the end
  EXPECT_EQ(decodeUTF16(std::string_view("\x00\xDE", 2), false), "\xEF\xBF\xBD");                       // lone low
  EXPECT_EQ(decodeUTF16(std::string_view("A\0B", 3), false), "A");                 // odd byte dropped
}

TEST(DecodeText, BOMsAndGuesses) {
  // A BOM names the encoding and is left out of the text. Without one, sixteen bytes with zeros at
  // the odd offsets read as utf-16le, but fourteen are too few for a guess and stay utf-8 with
  // their zeros kept.
  struct row {
    std::string_view in;
    std::string text, encoding;
  } rows[] = {
      {"\xEF\xBB\xBFhi", "hi", "utf-8-bom"},
      {std::string_view("\xFF\xFE" "A\0", 4), "A", "utf-16le"},
      {std::string_view("\xFE\xFF\0A", 4), "A", "utf-16be"},
      {std::string_view("h\0e\0l\0l\0o\0 \0w\0o\0", 16), "hello wo", "utf-16le"},
      {std::string_view("\0h\0e\0l\0l\0o\0 \0w\0o", 16), "hello wo", "utf-16be"},
      {std::string_view("h\0e\0l\0l\0o\0 \0w\0", 14), std::string("h\0e\0l\0l\0o\0 \0w\0", 14), "utf-8"},
      {"plain \xFF", "plain \xEF\xBF\xBD", "utf-8"},
      {"", "", "utf-8"},
  };
  for (const auto& r : rows) {
    decodedText got = decodeText(r.in);
    EXPECT_EQ(got.text, r.text);
    EXPECT_EQ(got.encoding, r.encoding);
  }
}

TEST(Utf16WithoutBOM, NeedsClearMajorities) {
  std::string le;
  for (int i = 0; i < 10; ++i) le += std::string("a\0", 2);
  EXPECT_EQ(utf16WithoutBOM(le), "le");
  std::string mixed = le;
  mixed[0] = 0;  // even zeros 1/10: not below 0.1
  // The even share is now 2/10, well over the bound, so the guess fails although the odd share is
  // still 10/10.
  mixed[2] = 0;
  EXPECT_EQ(utf16WithoutBOM(mixed), "");
  EXPECT_EQ(utf16WithoutBOM(std::string(16, '\0')), "");
}

// Zero bytes are counted by the parity of their offsets sixteen bytes at a
// time: short texts of every length, and long ones whose lanes' counts are
// folded into the totals more than once, with zeros at even, odd or both
// offsets in shares near the 0.7 and 0.1 bounds and every nonzero byte value
// beside them, guess as when counted one at a time.
TEST(Utf16WithoutBOM, GuessesAsCountedOneByOne) {
  auto oneByOne = [](std::string_view bytes) -> std::string {
    if (bytes.size() < 16) return "";
    double odd = 0, even = 0;
    for (size_t i = 0; i < bytes.size(); ++i)
      if (bytes[i] == 0) ++(i % 2 ? odd : even);
    // Integer division: 17 bytes have nine even offsets but a divisor of 8, so a share can reach
    // 9/8.
    const double half = static_cast<double>(bytes.size() / 2);
    if (odd / half > 0.7 && even / half < 0.1) return "le";
    if (even / half > 0.7 && odd / half < 0.1) return "be";
    return "";
  };
  std::mt19937 rng(21);
  for (int round = 0; round < 4000; ++round) {
    // One round in ten has 4070 to 8269 bytes; the others have 0 to 89, on both sides of the
    // 16-byte minimum.
    std::string bytes(round % 10 == 0 ? 4070 + rng() % 4200 : rng() % 90, ' ');
    const unsigned evenShare = rng() % 101, oddShare = rng() % 101;  // percent of zeros
    for (size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = rng() % 100 < (i % 2 ? oddShare : evenShare) ? '\0' : static_cast<char>(1 + rng() % 255);
    ASSERT_EQ(utf16WithoutBOM(bytes), oneByOne(bytes)) << bytes.size() << " " << evenShare << " " << oddShare;
  }
}

TEST(IsJSSpace, ExactSet) {
  for (uint32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F,
                     0x3000, 0xFEFF})
    EXPECT_TRUE(isJSSpace(c)) << std::hex << c;
  // 0x1FFF and 0x200B lie just outside the run 0x2000 to 0x200A. U+0085 is white space to Unicode
  // but not to JavaScript.
  for (uint32_t c : {0x08, 0x0E, 0x85, 0x180E, 0x200B, 0x1FFF, 0x61}) EXPECT_FALSE(isJSSpace(c)) << std::hex << c;
}

TEST(AsciiRatio, CountsUnitsNotBytes) {
  EXPECT_EQ(asciiRatio(""), 0);
  // The emoji is two units, neither ASCII, so the share is 2 of 4; by bytes it would be 2 of 6.
  EXPECT_EQ(asciiRatio("\xF0\x9F\x98\x80" "ab"), 0.5);
  // A control character other than tab, CR or LF doesn't count: 2/3, rounded to four places.
  EXPECT_EQ(asciiRatio("ab\x01"), 0.6667);
  EXPECT_EQ(asciiRatio("a\tb\r\n"), 1);
}

TEST(RoundTo, HalvesAwayFromZero) {
  EXPECT_EQ(roundTo(2.5, 0), 3);
  // Math.round would give -2 here, as it rounds halves up.
  EXPECT_EQ(roundTo(-2.5, 0), -3);
  EXPECT_EQ(roundTo(0.12345, 4), 0.1235);
}

TEST(JsNumber, Table) {
  struct row {
    std::string_view in;
    double want;
  } rows[] = {
      {"", 0},          {"  \t\n", 0},      {" 42 ", 42},        {"\xC2\xA0" "7\xE3\x80\x80", 7},
      {"0x1F", 31},     {"0X1f", 31},       {"0b101", 5},        {"0o17", 15},
      {"0x", kNaN},     {"-0x10", kNaN},    {"0x1_0", kNaN},     {"0xg", kNaN},
      {"1e3", 1000},    {"1e999", kInf},    {"-1e999", -kInf},   {"--1", kNaN},
      {"+-1", kNaN},    {"1_000", kNaN},    {"Infinity", kInf},  {"-Infinity", -kInf},
      {"+Infinity", kInf}, {"infinity", kNaN}, {".5", 0.5},     {".", kNaN},
      {"5.", 5},        {"1e", kNaN},       {"e5", kNaN},        {"1.5e-3", 0.0015},
      {"1e-400", 0},    {"12abc", kNaN},    {"\xE1\xA0\x8E" "5", kNaN}, {"0x10000000000000000", kNaN},
      {"0xFFFFFFFFFFFFFFFF", 18446744073709551615.0}, {"007", 7}, {"-0", -0.0}, {"1.2.3", kNaN},
  };
  for (const auto& r : rows) {
    double got = jsNumber(r.in);
    // NaN is unequal to itself, so EXPECT_EQ could not check these rows.
    if (std::isnan(r.want)) {
      EXPECT_TRUE(std::isnan(got)) << r.in << " gave " << got;
    } else {
      EXPECT_EQ(got, r.want) << r.in;
      // -0.0 == 0.0 holds, so only the sign bit shows that "-0" kept its sign.
      EXPECT_EQ(std::signbit(got), std::signbit(r.want)) << r.in;
    }
  }
}

// The decoders and Number() agree with node's TextDecoder and Number() on a
// table of awkward inputs and on random bytes. Stated departures of jsNumber
// (prefixed values beyond 64 bits) are kept out of the table.
TEST(TextOracle, AgreesWithNode) {
  VANTOR_REQUIRE_TOOL("node");
  std::vector<std::string> numbers = {"", " 12 ", "0x1F", "0b102", "0o", "-0x1", "1e3", "1e999", "--1", "1_0",
                                      "Infinity", "-Infinity", "infinity", ".5", ".", "5.", "1e", "+.5e-3",
                                      "\xE2\x80\xA8" "3\xEF\xBB\xBF", "\xC2\x85" "3", "0.1e+", "00x1", "1e-400",
                                      "123456789012345678901234567890", "0xFFFFFFFF", "+0", "-0.0", "1 2"};
  std::vector<std::string> bytes = {"\xC3\x28", "\xE0\x80\x80", "\xF0\x90\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                    "a\xE2\x82x", std::string("\x3D\xD8\x00\xDE", 4), "\x3D\xD8" "A",
                                    std::string("\x00\xDE\x41", 3), "\xFF\xFE\xFD"};
  std::mt19937 rng(5);
  for (int i = 0; i < 200; ++i) {
    std::string s(1 + rng() % 12, '\0');
    // Three bytes in four are 0x80 or above, so that broken and whole multibyte sequences are
    // common.
    for (char& c : s) c = static_cast<char>(rng() % 4 == 0 ? rng() % 128 : 0x80 + rng() % 128);
    bytes.push_back(s);
  }
  // Values travel as hex, so that tabs, line feeds and zero bytes in them can't break the
  // tab-separated request lines.
  std::string input;
  for (const auto& n : numbers) input += "N\t" + base::HexEncode(n) + "\n";
  // TextDecoder turns a trailing odd byte into U+FFFD where decodeUTF16 drops it, so node sees even lengths.
  for (const auto& b : bytes) {
    std::string even = base::HexEncode(b.substr(0, b.size() & ~size_t{1}));
    input += "D\tu8\t" + base::HexEncode(b) + "\nD\tle\t" + even + "\nD\tbe\t" + even + "\n";
  }
  auto lines = testing::runOracle(input);
  ASSERT_TRUE(lines.has_value());
  // The loops below index the answers unchecked, so a wrong count must end the test here.
  ASSERT_EQ(lines->size(), numbers.size() + 3 * bytes.size());
  // k moves through the answers in request order: the numbers first, then utf8, little-endian and
  // big-endian for each byte string. A change to the order above must be made below too.
  size_t k = 0;
  for (const auto& n : numbers) {
    std::string want = (*lines)[k++].substr(2);
    double got = jsNumber(n);
    if (want == "NaN") {
      EXPECT_TRUE(std::isnan(got)) << n;
    } else {
      double expected = want == "Infinity" ? kInf : want == "-Infinity" ? -kInf : std::stod(want);
      // This comparison takes 0 and -0 as equal; the table in JsNumber checks the sign.
      EXPECT_EQ(got, expected) << n;
    }
  }
  for (const auto& b : bytes) {
    EXPECT_EQ(base::HexEncode(decodeUTF8(b)), (*lines)[k++].substr(2)) << base::HexEncode(b);
    // b goes in whole while node saw the even length, so an odd length also checks that the last
    // byte is dropped.
    EXPECT_EQ(base::HexEncode(decodeUTF16(b, false)), (*lines)[k++].substr(2)) << base::HexEncode(b);
    EXPECT_EQ(base::HexEncode(decodeUTF16(b, true)), (*lines)[k++].substr(2)) << base::HexEncode(b);
  }
}

}  // namespace
}  // namespace engine

/*
 * Checks the UTF-8 helpers in two ways: short byte strings with results worked out by hand, and
 * longer texts that put a chosen byte at many offsets. The second way matters because the scans
 * step through 32-byte blocks, 8-byte words and single bytes, and a fault may show at only one of
 * these widths. decodeAll turns DecodeRune into a walk over a whole text. The randomized test uses
 * DecodeRune and a plain byte loop as references for the wide scans.
 */
#include "internal/base/unicode.h"

#include <gtest/gtest.h>

#include <random>

namespace base {
namespace {

// Decodes the whole text into (rune, size) pairs.
std::vector<std::pair<char32_t, size_t>> decodeAll(std::string_view s) {
  std::vector<std::pair<char32_t, size_t>> out;
  // The walk ends because DecodeRune consumes at least one byte even when the input is ill-formed.
  for (size_t i = 0; i < s.size();) {
    DecodedRune r = DecodeRune(s, i);
    out.emplace_back(r.rune, r.size);
    i += r.size;
  }
  return out;
}

// The sizes in a row add up to the length of its input, so no byte is skipped or read twice. In F4
// 90 80 80 the second byte is above 8F, the limit after F4, so the lead is replaced alone and each
// byte left over is then an error of its own. In E2 82 x two bytes fit before the x, which gives
// one replacement of size 2, and x is decoded normally.
TEST(DecodeRune, MaximalSubpartsBecomeOneReplacementEach) {
  using runes = std::vector<std::pair<char32_t, size_t>>;
  struct row {
    std::string_view in;
    runes want;
  } rows[] = {
      {"a\xC3\xA9", {{'a', 1}, {0xE9, 2}}},
      {"\xF0\x9F\x98\x80", {{0x1F600, 4}}},
      {"\xC3\x28", {{0xFFFD, 1}, {'(', 1}}},
      {"\xE0\x80\x80", {{0xFFFD, 1}, {0xFFFD, 1}, {0xFFFD, 1}}},  // overlong: E0 needs A0..BF
      {"\xF0\x90\x80", {{0xFFFD, 3}}},                            // cut by the end
      {"\xED\xA0\x80", {{0xFFFD, 1}, {0xFFFD, 1}, {0xFFFD, 1}}},  // surrogate
      {"\xF4\x90\x80\x80", {{0xFFFD, 1}, {0xFFFD, 1}, {0xFFFD, 1}, {0xFFFD, 1}}},
      {"\xE2\x82x", {{0xFFFD, 2}, {'x', 1}}},
      {"\xC0\xAF\xFF", {{0xFFFD, 1}, {0xFFFD, 1}, {0xFFFD, 1}}},
  };
  for (const auto& r : rows) EXPECT_EQ(decodeAll(r.in), r.want) << ::testing::PrintToString(std::string(r.in));
}

TEST(FindNonASCII, FirstHighByteWherever) {
  EXPECT_EQ(FindNonASCII(""), std::string_view::npos);
  EXPECT_TRUE(IsASCII(std::string(1000, '\x7f')));
  // Eighteen bytes make two 8-byte words and a tail of two: 0, 7, 8 and 15 are the edges of the
  // words, 16 and 17 the tail.
  for (size_t at : {size_t{0}, size_t{7}, size_t{8}, size_t{15}, size_t{16}, size_t{17}}) {
    std::string text(18, 'a');
    text[at] = '\x80';
    // A second high byte at the end shows that the first one is returned. For at = 17 it
    // overwrites the 0x80, which leaves the expected offset the same.
    text[17] = '\xff';
    EXPECT_EQ(FindNonASCII(text), at);
    EXPECT_FALSE(IsASCII(text)) << at;
  }
}

TEST(FindNonASCII, LastHighByteWherever) {
  EXPECT_EQ(FindLastNonASCII(""), std::string_view::npos);
  EXPECT_EQ(FindLastNonASCII(std::string(1000, '\x7f')), std::string_view::npos);
  // Each length around the word size, the byte at each place, another before it.
  for (size_t length = 1; length <= 19; ++length)
    for (size_t at = 0; at < length; ++at) {
      std::string text(length, 'a');
      text[0] = '\xff';
      text[at] = '\x80';
      EXPECT_EQ(FindLastNonASCII(text), at) << length << " " << at;
    }
}

TEST(IsValidUTF8, WrittenReplacementCharacterIsValid) {
  // EF BF BD is U+FFFD itself, properly encoded, so validity has to come from the valid flag and
  // not from the decoded character.
  EXPECT_TRUE(IsValidUTF8("caf\xC3\xA9 \xEF\xBF\xBD \xF0\x9F\x98\x80"));
  EXPECT_FALSE(IsValidUTF8("\xF0\x90\x80"));
  EXPECT_FALSE(IsValidUTF8("ab\x80"));
  EXPECT_TRUE(IsValidUTF8(""));
}

TEST(IsValidUTF8, FaultAnywhereInLongASCII) {
  // 37 is one 32-byte block and five bytes more, so the inserted bytes fall inside the block,
  // across its end or in the tail. At the last position C3 is cut off by the end of the text
  // instead of by an 'a'.
  const std::string ascii(37, 'a');
  for (size_t at = 0; at <= ascii.size(); ++at) {
    std::string text = ascii;
    EXPECT_TRUE(IsValidUTF8(text.insert(at, "\xC3\xA9"))) << at;
    text = ascii;
    EXPECT_FALSE(IsValidUTF8(text.insert(at, "\xC3"))) << at;
    text = ascii;
    EXPECT_FALSE(IsValidUTF8(text.insert(at, "\x80"))) << at;
  }
}

TEST(AppendUTF8, EncodesAndReplacesImpossibleValues) {
  std::string s;
  // A character literal cannot name a surrogate or a value past U+10FFFF, so the last two are
  // built from numbers.
  for (char32_t c : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600', char32_t{0xD800}, char32_t{0x110000}}) AppendUTF8(s, c);
  EXPECT_EQ(s, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(UTF16Length, CountsUnitsFromBytes) {
  EXPECT_EQ(UTF16Length(""), 0u);
  EXPECT_EQ(UTF16Length("ab\xC3\xA9"), 3u);
  // The literal is split because a and b are hex digits and would otherwise extend the \x80
  // escape.
  EXPECT_EQ(UTF16Length("\xF0\x9F\x98\x80" "ab"), 4u);
}

// Long texts are counted 32 and eight bytes at a time: every byte value, at
// every place in a block, a word and the tail, counts as it does alone.
TEST(UTF16Length, EveryByteCountsAlikeInLongTexts) {
  for (int b = 0; b < 256; ++b) {
    const size_t alone = UTF16Length(std::string(1, static_cast<char>(b)));
    EXPECT_EQ(alone, (b < 0x80 || b > 0xBF) + (b >= 0xF0 ? 1u : 0u)) << b;
    // 75 is two 32-byte blocks, one word and a tail of three, so at passes through every path of
    // the count.
    for (size_t at = 0; at < 75; ++at) {
      std::string text(75, 'a');
      text[at] = static_cast<char>(b);
      ASSERT_EQ(UTF16Length(text), 74 + alone) << b << " at " << at;
    }
  }
  // The first word holds two four-byte characters: 8 bytes less 6 continuations plus 2 leads is 4.
  // The second has 3 continuations in 8 bytes, which gives 5.
  EXPECT_EQ(UTF16Length("\xF0\x9F\x98\x80\xF0\x9F\x98\x80" "\xC3\xA9\xE2\x82\xAC" "abc"), 9u);
}

// Both wide walks against their definitions, one character (or byte) at a
// time, on texts mostly ASCII with runs of other bytes, well-formed or not,
// of lengths around the 32-byte blocks.
TEST(UTF16Length, AgreesWithValidityAndCountsByCharacter) {
  // The fixed seed repeats the same texts from run to run, so a failure can be reproduced.
  std::mt19937 rng(29);
  const std::string pieces[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x80", "\xC3", "\xF0\x9F", "\xFF", "\xED\xA0\x80"};
  for (int round = 0; round < 3000; ++round) {
    std::string text(rng() % 140, 'a');
    // An empty text is passed over because the position is taken modulo its size. A piece may land
    // inside an earlier one and break it.
    for (int k = static_cast<int>(rng() % 4); k > 0 && !text.empty(); --k)
      text.insert(rng() % text.size(), pieces[rng() % std::size(pieces)]);
    bool valid = true;
    for (size_t i = 0; i < text.size(); i += DecodeRune(text, i).size) valid = valid && DecodeRune(text, i).valid;
    size_t units = 0;
    for (unsigned char b : text) units += (b < 0x80 || b > 0xBF) + (b >= 0xF0 ? 1 : 0);
    ASSERT_EQ(IsValidUTF8(text), valid) << ::testing::PrintToString(text);
    ASSERT_EQ(UTF16Length(text), units) << ::testing::PrintToString(text);
  }
}

TEST(ToLower, SimpleMappingOfTextAndCharacter) {
  EXPECT_EQ(ToLower(U'\u00C9'), U'\u00E9');
  EXPECT_EQ(ToLower(U'\u212A'), U'k');  // Kelvin sign
  EXPECT_EQ(ToLower(U'\u0130'), U'i');  // one-to-one mapping, no combining dot
  EXPECT_EQ(ToLower("FACTURA.PDF.EXE"), "factura.pdf.exe");
  // Each character is mapped without its neighbours, so the capital sigma becomes U+03C3 even at
  // the end of the text.
  EXPECT_EQ(ToLower("\xC3\x89T\xC3\x89 \xCE\xA3"), "\xC3\xA9t\xC3\xA9 \xCF\x83");
  // The result can be longer than the input: two bytes become four here.
  EXPECT_EQ(ToLower("A\xFF"), "a\xEF\xBF\xBD");
}

TEST(Properties, WhiteSpaceAndCategories) {
  EXPECT_TRUE(IsWhiteSpace(U' '));
  EXPECT_TRUE(IsWhiteSpace(U'\u0085'));
  EXPECT_TRUE(IsWhiteSpace(U'\u3000'));
  EXPECT_FALSE(IsWhiteSpace(U'\u180E'));
  EXPECT_FALSE(IsWhiteSpace(U'\uFEFF'));
  EXPECT_EQ(GeneralCategory(U'A'), "Lu");
  EXPECT_EQ(GeneralCategory(U'7'), "Nd");
  EXPECT_EQ(GeneralCategory(U'\u202E'), "Cf");
  EXPECT_EQ(GeneralCategory(U' '), "Zs");
  EXPECT_EQ(GeneralCategory(char32_t{0x10FFFF}), "Cn");
}

}  // namespace
}  // namespace base

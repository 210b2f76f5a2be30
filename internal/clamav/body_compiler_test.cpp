/*
 * Pins the byte programs and anchors that compileBody produces, then runs some of those programs
 * through verify and forLiterals so that compiler and interpreter are seen to agree. Programs are
 * spelled out as raw bytes: 1, a count and the bytes for a literal run; 3 and a count for a skip;
 * 4, a negation flag, a count, a width and the bytes for alternatives. The last cases exercise
 * weakAnchor and parseOffset on their own.
 */
#include "internal/clamav/body_compiler.h"

#include <gtest/gtest.h>

#include "internal/clamav/offset.h"
#include "internal/clamav/program.h"

namespace clamav {
namespace {

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

TEST(CompileBody, SingleLiteralSegment) {
  auto segs = compileBody("41424344", false, false);
  ASSERT_TRUE(segs);
  ASSERT_EQ(segs->size(), 1u);
  const rawSegment& s = segs->front();
  EXPECT_EQ(s.prog, bytes({1, 4, 0x41, 0x42, 0x43, 0x44}));
  EXPECT_EQ(s.length, 4u);
  EXPECT_EQ(s.anchor, 0);
  EXPECT_EQ(s.anchorLen, 4);
  EXPECT_EQ(s.key, 0x41424344u);
}

// The wildcard leaves two runs of two bytes, so no four-byte window exists and the anchor falls
// back to two. The skipped byte counts towards the length: 2 + 1 + 2 = 5.
TEST(CompileBody, WildcardPairKeepsOneSegmentWithTwoByteAnchor) {
  auto segs = compileBody("4142??4344", false, false);
  ASSERT_TRUE(segs);
  ASSERT_EQ(segs->size(), 1u);
  EXPECT_EQ(segs->front().prog, bytes({1, 2, 0x41, 0x42, 3, 1, 1, 2, 0x43, 0x44}));
  EXPECT_EQ(segs->front().length, 5u);
  EXPECT_EQ(segs->front().anchor, 0);
  EXPECT_EQ(segs->front().anchorLen, 2);
  EXPECT_EQ(segs->front().key, 0x4142u);
}

// A gap is stored on the segment that follows it, so the first segment carries 0 and the second
// carries 2 to 5.
TEST(CompileBody, GapSplitsSegments) {
  auto segs = compileBody("41424344{2-5}45464748", false, false);
  ASSERT_TRUE(segs);
  ASSERT_EQ(segs->size(), 2u);
  EXPECT_EQ((*segs)[0].gapMin, 0u);
  EXPECT_EQ((*segs)[1].gapMin, 2u);
  EXPECT_EQ((*segs)[1].gapMax, 5u);
  EXPECT_EQ((*segs)[0].anchorLen, 4);
  EXPECT_EQ((*segs)[1].anchorLen, 4);
  EXPECT_EQ((*segs)[1].key, 0x45464748u);
}

// A range whose ends are equal has a known width and needs no split, however it is spelled: 2 + 10
// + 2 = 14 bytes in one segment.
TEST(CompileBody, FixedRangeIsASkipInsideTheSegment) {
  for (const char* body : {"4142{10}4344", "4142[10]4344", "4142[10-10]4344"}) {
    auto segs = compileBody(body, false, false);
    ASSERT_TRUE(segs) << body;
    ASSERT_EQ(segs->size(), 1u);
    EXPECT_EQ(segs->front().length, 14u);
    EXPECT_EQ(segs->front().prog, bytes({1, 2, 0x41, 0x42, 3, 10, 1, 2, 0x43, 0x44}));
    EXPECT_EQ(segs->front().key, 0x4142u);
  }
}

// An anchor of -1 keeps the segment out of the index: addPattern stores it but files no entry, so
// this pattern is found through its second segment.
TEST(CompileBody, TwoByteAnchorsDropWhenAnotherSegmentHasFour) {
  auto segs = compileBody("4142*45464748", false, false);
  ASSERT_TRUE(segs);
  EXPECT_EQ((*segs)[0].anchor, -1);
  EXPECT_EQ((*segs)[1].anchor, 0);
}

// Offset 0 would give 00 00 41 42, which weakAnchor rejects, so the window starting at 1 is taken.
TEST(CompileBody, ChoosesStrongestWindow) {
  auto segs = compileBody("0000414243", false, false);
  ASSERT_TRUE(segs);
  EXPECT_EQ(segs->front().anchor, 1);
  EXPECT_EQ(segs->front().key, 0x00414243u);
}

TEST(CompileBody, CaseInsensitiveKeyIsFolded) {
  auto segs = compileBody("41424344", false, true);
  ASSERT_TRUE(segs);
  EXPECT_EQ(segs->front().key, 0x61626364u);
}

TEST(CompileBody, Alternatives) {
  auto segs = compileBody("41424344(45|46)", false, false);
  ASSERT_TRUE(segs);
  EXPECT_EQ(segs->front().prog, bytes({1, 4, 0x41, 0x42, 0x43, 0x44, 4, 0, 2, 1, 0x45, 0x46}));
  segs = compileBody("41424344!(45|46)", false, false);
  ASSERT_TRUE(segs);
  EXPECT_EQ(segs->front().prog.substr(6, 2), bytes({4, 1}));
}

// Besides broken notation, some well-formed hex is refused too: 00000000 and FFFF parse as bytes
// and still do not make a body.
TEST(CompileBody, Refusals) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"41*42", "sintaxis no soportada"},
      {"41{3}42", "sintaxis no soportada"},
      {"*41424344", "sintaxis no soportada"},
      {"41424344{5-}", "sintaxis no soportada"},
      {"41424344*", "sintaxis no soportada"},
      {"00000000", "sintaxis no soportada"},
      {"FFFF", "sintaxis no soportada"},
      {"41424344(4546|47)", "sintaxis no soportada"},
      {"41424344(B)", "sintaxis no soportada"},
      {"", "sintaxis no soportada"},
      {"4", "hex impar en \"4\""},
      {"414", "hex impar en \"414\""},
      {"4G", "carácter no válido \"4G\""},
      {"4142{3", "rango sin cerrar"},
      {"4142(43|44", "alternativa sin cerrar"},
  };
  for (const Case& c : cases) {
    auto segs = compileBody(c.body, false, false);
    ASSERT_FALSE(segs) << c.body;
    EXPECT_EQ(segs.error().message(), c.error) << c.body;
  }
}

// Widening doubles the alternative from 128 to 256 bytes, and only the doubled one is refused.
TEST(CompileBody, AlternativeLimitsApplyAfterWidening) {
  std::string alt128(256, 'a');  // one alternative of 128 bytes
  EXPECT_TRUE(compileBody("41424344(" + alt128 + ")", false, false));
  EXPECT_FALSE(compileBody("41424344(" + alt128 + ")", true, false));
}

// Gaps scale with the bytes, since each skipped byte is followed by a zero as well: 2 to 5 becomes
// 4 to 10.
TEST(Widen, InterleavesZeroBytes) {
  auto segs = compileBody("414243", true, false);
  ASSERT_TRUE(segs);
  EXPECT_EQ(segs->front().prog, bytes({1, 6, 0x41, 0, 0x42, 0, 0x43, 0}));
  auto gaps = compileBody("41424344{2-5}45464748", true, false);
  ASSERT_TRUE(gaps);
  EXPECT_EQ((*gaps)[1].gapMin, 4u);
  EXPECT_EQ((*gaps)[1].gapMax, 10u);
}

// Case folding is decided by the last argument of verify, not baked into the program: the same
// program accepts "abcd" with true and refuses it with false.
TEST(Verify, RunsPrograms) {
  auto ci = compileBody("41424344", false, true);
  ASSERT_TRUE(ci);
  EXPECT_TRUE(verify(ci->front().prog, "xABCD", 1, true));
  EXPECT_TRUE(verify(ci->front().prog, "xabcd", 1, true));
  EXPECT_FALSE(verify(ci->front().prog, "xabcd", 1, false));
  // A nibble matches only as written, even when case is ignored.
  auto nib = compileBody("41424344 4?", false, true);
  // The space is refused; the same body without it compiles next.
  EXPECT_FALSE(nib);
  nib = compileBody("414243444?", false, true);
  ASSERT_TRUE(nib);
  // 4? accepts 0x41 ("A") but not 0x61 ("a"), whose high nibble is 6.
  EXPECT_TRUE(verify(nib->front().prog, "ABCDA", 0, true));
  EXPECT_FALSE(verify(nib->front().prog, "ABCDa", 0, true));
  auto alt = compileBody("41424344!(45|46)", false, false);
  ASSERT_TRUE(alt);
  EXPECT_TRUE(verify(alt->front().prog, "ABCDG", 0, false));
  EXPECT_FALSE(verify(alt->front().prog, "ABCDF", 0, false));
  // A program longer than the data fails instead of reading past it.
  EXPECT_FALSE(verify(alt->front().prog, "ABCD", 0, false));
}

// Offsets count skipped bytes: AB takes 0 and 1, the wildcard 2, CD 3 and 4, the fixed range 5 to
// 7, so EFGH starts at 8.
TEST(ForLiterals, VisitsRunsWithOffsets) {
  auto segs = compileBody("4142??4344{3}45464748", false, false);
  ASSERT_TRUE(segs);
  std::vector<std::pair<uint32_t, std::string>> runs;
  forLiterals(segs->front().prog, [&](uint32_t at, std::string_view b) { runs.emplace_back(at, b); });
  EXPECT_EQ(runs, (std::vector<std::pair<uint32_t, std::string>>{{0, "AB"}, {3, "CD"}, {8, "EFGH"}}));
}

// Two zero bytes alone do not make a window weak; their place matters. 00 00 41 42 is weak, while
// 00 41 00 42, which is how widened text looks from an odd offset, is not.
TEST(WeakAnchor, Rules) {
  EXPECT_TRUE(weakAnchor(bytes({0x41, 0x41})));
  EXPECT_TRUE(weakAnchor(bytes({0x41, 0x00})));
  EXPECT_FALSE(weakAnchor(bytes({0x41, 0x42})));
  EXPECT_TRUE(weakAnchor(bytes({0x41, 0x41, 0x41, 0x41})));
  EXPECT_TRUE(weakAnchor(bytes({0x00, 0x00, 0x41, 0x42})));
  EXPECT_TRUE(weakAnchor(bytes({0x00, 0xFF, 0x00, 0x42})));
  EXPECT_FALSE(weakAnchor(bytes({0x00, 0x41, 0x00, 0x42})));
}

// The sign survives only for EP: "EP-16" gives -16, while "EOF-10" gives 10. Section numbers keep
// 16 bits, so S65537 becomes section 1.
TEST(ParseOffset, Forms) {
  struct Case {
    const char* text;
    uint8_t kind;
    uint16_t section;
    int32_t n;
    uint32_t shift;
  } cases[] = {
      {"*", 0, 0, 0, 0},       {"", 0, 0, 0, 0},         {"100", 1, 0, 100, 0},
      {"EOF-10", 2, 0, 10, 0}, {"EP-16", 3, 0, -16, 0},  {"EP+5,20", 3, 0, 5, 20},
      {"SE2", 6, 2, 0, 0},     {"S1+0,100", 4, 1, 0, 100}, {"SL+8", 5, 0, 8, 0},
      {"S65537+1", 4, 1, 1, 0},
  };
  for (const Case& c : cases) {
    auto o = parseOffset(c.text);
    ASSERT_TRUE(o) << c.text;
    EXPECT_EQ(*o, (offset{c.kind, c.section, c.n, c.shift})) << c.text;
  }
  for (const char* bad : {"EOF--1", "S1", "*,10", "-5", "EP+x", "10,", "10,-1", "4294967296"}) {
    EXPECT_FALSE(parseOffset(bad)) << bad;
  }
}

}  // namespace
}  // namespace clamav

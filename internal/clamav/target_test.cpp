/*
 * Checks target detection on real executables and on short byte strings, then the text test and
 * the offset windows. The executables come from the fixture directory and their expected offsets
 * are fixed numbers, so rebuilding a fixture means updating them. The remaining cases are built in
 * place and mostly sit on either side of a limit in the code they test.
 */
#include "internal/clamav/target.h"

#include <gtest/gtest.h>

#include "internal/clamav/clamav_testing.h"

namespace clamav {
namespace {

using testing::fixture;

TEST(Detect, Executables) {
  fileInfo pe = detect(fixture("hello.exe"));
  EXPECT_EQ(pe.target, kTargetPE);
  // The file offset is 0x14d0 - 0x1000 + 0x400 = 0x8d0.
  EXPECT_EQ(pe.ep, 0x8d0);  // RVA 0x14d0 in .text (VA 0x1000, raw 0x400)
  ASSERT_EQ(pe.sections.size(), 10u);
  EXPECT_EQ(pe.sections[0].offset, 0x400u);
  EXPECT_EQ(pe.sections[0].size, 0x1800u);
  // A PE section without file data keeps its place in the list, so section numbers in signatures
  // still match the header.
  EXPECT_EQ(pe.sections[5].size, 0u);  // .bss

  fileInfo elf = detect(fixture("hello.elf"));
  EXPECT_EQ(elf.target, kTargetELF);
  EXPECT_EQ(elf.ep, 0x1090);
  ASSERT_EQ(elf.sections.size(), 27u);  // every section but the null one and .bss
  EXPECT_EQ(elf.sections[0].offset, 0x318u);
  EXPECT_EQ(elf.sections[0].size, 0x1cu);

  fileInfo macho = detect(fixture("hello.macho"));
  EXPECT_EQ(macho.target, kTargetMachO);
  EXPECT_EQ(macho.ep, 896);
  ASSERT_EQ(macho.sections.size(), 4u);
  EXPECT_EQ(macho.sections[1].offset, 912u);
  EXPECT_EQ(macho.sections[1].size, 29u);
}

// 300 bytes keep the magic but not enough of the headers to fill in an entry point or sections.
// For hello.exe the PE signature must also lie within them, or the type would be kTargetAny.
TEST(Detect, TruncatedExecutablesKeepTheirTypeOnly) {
  for (const char* name : {"hello.exe", "hello.elf", "hello.macho"}) {
    std::string head = fixture(name).substr(0, 300);
    fileInfo info = detect(head);
    EXPECT_NE(info.target, kTargetAny) << name;
    EXPECT_EQ(info.ep, -1) << name;
    EXPECT_TRUE(info.sections.empty()) << name;
  }
}

TEST(Detect, Magics) {
  std::string mz64 = "MZ" + std::string(62, 'a');
  // The zero bytes make the header offset 0, which counts as no PE header, and they also rule out
  // text.
  std::string mz65 = "MZ" + std::string(63, '\0');
  // 1,019 + 5 = 1,024, so the marker just fits the searched range; one space more pushes its last
  // byte out, and the buffer passes as text.
  std::string pdfAt1019 = std::string(1019, ' ') + "%PDF-";
  std::string pdfAt1020 = std::string(1020, ' ') + "%PDF-";
  struct Case {
    std::string data;
    uint8_t target;
    bool text;
  } cases[] = {
      {mz64 + "", kTargetAny, true},                   // 64 bytes: too short for PE, later tests run
      {"MZ" + std::string(63, 'a') + "%PDF-", kTargetAny, true},  // "MZ" without PE stops the magic tests
      {mz65, kTargetAny, false},
      {std::string("\xCA\xFE\xBA\xBE\x00\x00\x00\x02", 8), kTargetMachO, false},
      {std::string("\xCA\xFE\xBA\xBE\x00\x00\x00\x2D", 8), kTargetJava, false},
      {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8), kTargetOLE2, false},
      {pdfAt1019, kTargetPDF, false},
      {pdfAt1020, kTargetAny, true},
      {"CWSxx", kTargetFlash, false},
      {"GIF89a", kTargetGraphics, false},
      {"\x89PNG", kTargetGraphics, false},
      {"\xFF\xD8\xFF", kTargetGraphics, false},
      {"<html><body>hi</body></html>", kTargetAny, true},
      {"", kTargetAny, false},
  };
  for (const Case& c : cases) {
    fileInfo info = detect(c.data);
    // The first bytes of the data identify the failing row in the message.
    EXPECT_EQ(info.target, c.target) << c.data.substr(0, 12);
    EXPECT_EQ(info.text, c.text) << c.data.substr(0, 12);
  }
}

TEST(LooksLikeText, ControlBytes) {
  // Both strings are 100 bytes long, so one more control byte is all that separates them.
  std::string four = std::string(96, 'a') + "\x01\x02\x03\x04";
  std::string five = std::string(95, 'a') + "\x01\x02\x03\x04\x05";
  EXPECT_TRUE(looksLikeText(four));
  EXPECT_FALSE(looksLikeText(five));
  // The NUL is byte 4,001 and still within the examined head.
  EXPECT_FALSE(looksLikeText(std::string(4000, 'a') + '\0'));
  EXPECT_TRUE(looksLikeText(std::string(4096, 'a') + '\0'));  // only the first 4096 bytes count
}

TEST(Window, Kinds) {
  fileInfo info;
  info.size = 1000;
  info.ep = 100;
  info.sections = {{200, 50}, {400, 100}};
  // The offset fields are kind, section, n and shift. For {kOffsetSection, 1, 8, 2} the second
  // section starts at 400, so the window is 408 to 410.
  struct Case {
    offset where;
    bool defined;
    // lo and hi are compared only when defined is true; the zeros in the other rows are fillers.
    int64_t lo, hi;
  } cases[] = {
      {{kOffsetAny, 0, 0, 5}, true, 0, 1000},
      {{kOffsetAbsolute, 0, 10, 5}, true, 10, 15},
      {{kOffsetEOF, 0, 10, 0}, true, 990, 990},
      {{kOffsetEOF, 0, 1001, 0}, false, 0, 0},
      {{kOffsetEP, 0, -16, 4}, true, 84, 88},
      {{kOffsetEP, 0, -101, 0}, false, 0, 0},
      {{kOffsetSection, 1, 8, 2}, true, 408, 410},
      {{kOffsetSection, 2, 0, 0}, false, 0, 0},
      {{kOffsetLastSection, 0, 1, 0}, true, 401, 401},
      {{kOffsetInSection, 0, 0, 99}, true, 200, 250},
      {{kOffsetInSection, 5, 0, 0}, false, 0, 0},
  };
  for (const Case& c : cases) {
    window w;
    ASSERT_EQ(windowOf(c.where, info, w), c.defined) << int(c.where.kind);
    if (c.defined) {
      EXPECT_EQ(w.lo, c.lo) << int(c.where.kind);
      EXPECT_EQ(w.hi, c.hi) << int(c.where.kind);
    }
  }
  // A default fileInfo has ep -1 and no sections, so even a zero distance from either has no
  // window.
  fileInfo none;
  window w;
  EXPECT_FALSE(windowOf({kOffsetEP, 0, 0, 0}, none, w));
  EXPECT_FALSE(windowOf({kOffsetLastSection, 0, 0, 0}, none, w));
}

}  // namespace
}  // namespace clamav

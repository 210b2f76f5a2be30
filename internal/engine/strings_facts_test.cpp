#include "internal/engine/strings_facts.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "internal/base/testing/temp_dir.h"

namespace engine {
namespace {

using namespace std::string_literals;

std::string wide(std::string_view ascii) {
  std::string out;
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

TEST(ExtractStringsTest, AgreesWithGNUStringsOnAnObjectFile) {
  // strings.o holds its UTF-16 text at even offsets, where both tools look.
  std::string dir = TESTDATA_DIR "/facts/";
  std::string bytes = base::testing::ReadFile(dir + "strings.o");
  ASSERT_FALSE(bytes.empty());
  std::string expected =
      base::testing::ReadFile(dir + "strings.o.s.txt") + base::testing::ReadFile(dir + "strings.o.l.txt");
  extractedStrings got = extractStrings(bytes, 1 << 20, 20000);
  EXPECT_EQ(got.text + "\n", expected);
  EXPECT_EQ(got.count, std::count(expected.begin(), expected.end(), '\n'));
}

TEST(ExtractStringsTest, Cases) {
  struct testCase {
    std::string name;
    std::string bytes;
    int64_t maxBytes;
    int64_t maxCount;
    std::string text;
    int64_t count;
  };
  const testCase cases[] = {
      {"three bytes are too short", "\x01" "abc\x01", 100, 100, "", 0},
      {"four bytes are a run", "\x01" "abcd\x01", 100, 100, "abcd", 1},
      {"line feed and tab stay inside a run", "a\tb\nc\x7f", 100, 100, "a\tb\nc", 1},
      {"utf-16 run at the very end", "\xff\xff" + wide("wxyz"), 100, 100, "wxyz", 1},
      {"odd last byte ends a utf-16 run", wide("wxyz") + "\x01", 100, 100, "wxyz", 1},
      {"utf-16 at odd offsets is not read", "\x01" + wide("wxyz") + "\x01", 100, 100, "", 0},
      {"single bytes first, then utf-16", wide("wxyz") + "\x01plain", 100, 100, "plain\nwxyz", 2},
      {"only the first bytes are read", "abcdefgh", 5, 100, "abcde", 1},
      {"count cap ends both passes", "aaaa\x01" "bbbb\x01" + wide("cccc"), 100, 2, "aaaa\nbbbb", 2},
      {"cap reached in the utf-16 pass", "aaaa\x01\x01" + wide("cccc") + "\x01\x01" + wide("dddd"), 100, 2,
       "aaaa\ncccc", 2},
  };
  for (const testCase& c : cases) {
    extractedStrings got = extractStrings(c.bytes, c.maxBytes, c.maxCount);
    EXPECT_EQ(got.text, c.text) << c.name;
    EXPECT_EQ(got.count, c.count) << c.name;
  }
}

// The plain definition: runs of single bytes, then of UTF-16 units at even
// offsets, all of them and the first two.
struct plainRuns {
  std::string text, firstTwo;
  int64_t count = 0;
};

plainRuns plainRunsOf(const std::string& bytes) {
  auto printable = [](unsigned char c) { return c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7E); };
  plainRuns want;
  auto emit = [&](const std::string& run) {
    if (run.size() < 4) return;
    if (want.count++ > 0) want.text += '\n';
    want.text += run;
    if (want.count <= 2) want.firstTwo = want.text;
  };
  std::string run;
  for (unsigned char c : bytes) {
    if (printable(c)) {
      run += static_cast<char>(c);
      continue;
    }
    emit(run);
    run.clear();
  }
  emit(run);
  run.clear();
  for (size_t k = 0; k < bytes.size(); k += 2) {
    if (k + 1 < bytes.size() && bytes[k + 1] == 0 && printable(static_cast<unsigned char>(bytes[k]))) {
      run += bytes[k];
      continue;
    }
    emit(run);
    run.clear();
  }
  emit(run);
  return want;
}

void expectPlainRuns(const std::string& bytes) {
  const plainRuns want = plainRunsOf(bytes);
  const std::string shown = ::testing::PrintToString(bytes);
  extractedStrings got = extractStrings(bytes, 100000, 100000);
  EXPECT_EQ(got.text, want.text) << shown;
  EXPECT_EQ(got.count, want.count) << shown;
  extractedStrings two = extractStrings(bytes, 100000, 2);
  EXPECT_EQ(two.text, want.firstTwo) << shown;
  EXPECT_EQ(two.count, std::min<int64_t>(want.count, 2)) << shown;
  EXPECT_EQ(countStrings(bytes, 100000, 100000), want.count) << shown;
  EXPECT_EQ(countStrings(bytes, 100000, 2), std::min<int64_t>(want.count, 2)) << shown;
}

const unsigned char kEdgeBytes[] = {0, 8, 9, 10, 11, 12, 13, 0x1F, 0x20, 'a', 0x7E, 0x7F, 0x80, 0x89, 0xA0, 0xFF};

// Runs found eight bytes at a time agree with the plain definition (single
// bytes, then UTF-16 units at even offsets) on random mixes of the bytes at
// the edges of the printable range.
TEST(ExtractStringsTest, AgreesWithThePlainDefinitionOnRandomBytes) {
  std::mt19937 rng(5);
  for (int round = 0; round < 2000; ++round) {
    // Short texts and ones that span several 64-byte blocks.
    std::string bytes(rng() % (round % 3 == 0 ? 400 : 60), '\0');
    // Wide text (zeros between letters), plain text, or edge bytes alone.
    const int kind = round % 4;
    for (size_t i = 0; i < bytes.size(); ++i) {
      const bool text = kind < 2 && rng() % 8 != 0;
      const char letter = kind == 0 && i % 2 == 1 ? '\0' : 'x';
      bytes[i] = static_cast<char>(text ? letter : kEdgeBytes[rng() % std::size(kEdgeBytes)]);
    }
    expectPlainRuns(bytes);
  }
}

// Blocks without a UTF-16 unit are passed over: wide words at either parity,
// lone zeros at either parity and printable bytes before them, spread over
// many blocks of bytes that hold none, near block edges, at the very end and
// across a block boundary.
TEST(ExtractStringsTest, SparseWideTextAgreesWithThePlainDefinition) {
  std::mt19937 rng(7);
  for (int round = 0; round < 1500; ++round) {
    std::string bytes(64 + rng() % 1500, '\0');
    for (char& b : bytes) b = static_cast<char>(0x80 + rng() % 0x80);  // no zeros, nothing printable
    const size_t pieces = rng() % 6;
    for (size_t k = 0; k < pieces; ++k) {
      std::string piece;
      switch (rng() % 4) {
        case 0: piece = wide(std::string(1 + rng() % 12, 'w')); break;
        case 1: piece = std::string("a\0", 2); break;
        case 2: piece = std::string(1 + rng() % 6, '\0'); break;
        default: piece = std::string(1 + rng() % 8, 'p'); break;
      }
      // Anywhere, or around a block boundary.
      size_t at = rng() % 2 == 0 ? rng() % bytes.size() : (64 * (1 + rng() % (bytes.size() / 64))) - rng() % 9;
      at = std::min(at, bytes.size() - std::min(piece.size(), bytes.size()));
      bytes.replace(at, std::min(piece.size(), bytes.size() - at), piece.substr(0, bytes.size() - at));
    }
    if (round % 7 == 0) bytes += wide("tail");
    expectPlainRuns(bytes);
  }
}

TEST(Utf16LenTest, CountsUnitsAndInvalidBytes) {
  EXPECT_EQ(utf16Len(""), 0);
  EXPECT_EQ(utf16Len("abc"), 3);
  EXPECT_EQ(utf16Len("\xC3\xA9"), 1);          // é
  EXPECT_EQ(utf16Len("\xF0\x9F\x98\x80"), 2);  // an emoji, a surrogate pair
  EXPECT_EQ(utf16Len("\x80\x80"), 2);          // stray continuation bytes
  EXPECT_EQ(utf16Len("\xE2\x84"), 2);          // a cut sequence, one per byte
}

}  // namespace
}  // namespace engine

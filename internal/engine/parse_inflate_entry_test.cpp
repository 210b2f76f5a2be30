#include "internal/engine/parse_inflate_entry.h"

#include <gtest/gtest.h>

#include "internal/engine/inflate.h"
#include "internal/engine/inflate_testing.h"
#include "internal/engine/parse_zip.h"

namespace engine {
namespace {

using testing::readFixture;
using testing::zlibCompress;

// An entry whose data is the whole of archive.
zipEntry entryOver(const std::string& archive, int64_t method) {
  zipEntry e;
  e.method = method;
  e.compressedSize = static_cast<int64_t>(archive.size());
  e.dataOffset = 0;
  return e;
}

std::string numberedLines(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "linea " + std::to_string(i) + "\n";
  return s;
}

TEST(ReadEntryHead, TakesAnEightKiBHeadFromTheFirstWindowAlone) {
  scanCtx ctx;
  const std::string plain(200000, 'z');
  std::string packed = zlibCompress(plain);
  // Damage past the first 512 bytes is never read when the first window is enough.
  packed.resize(4096, '\x07');
  ASSERT_GT(packed.size(), 512u);
  auto head = readEntryHead(ctx, packed, entryOver(packed, 8), 8192);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(*head, plain.substr(0, 8192));
}

TEST(ReadEntryHead, GrowsTheWindowUntilTheHeadIsFull) {
  scanCtx ctx;
  const std::string archive = readFixture("zip/deflated.zip");
  zipParse zip = parseZip(ctx, archive);
  const zipEntry& big = zip.info.entries.at(0);
  ASSERT_EQ(big.name, "big.txt");
  // The first window alone falls short of a full head.
  auto firstWindow = inflateHead(ctx, std::string_view(archive).substr(big.dataOffset, 512), 8192, 1 << 20);
  ASSERT_TRUE(firstWindow.has_value());
  ASSERT_LT(firstWindow->total, 8192);

  auto head = readEntryHead(ctx, archive, big, 8192);
  auto whole = readEntryBuffer(ctx, archive, big, big.uncompressedSize);
  ASSERT_TRUE(head.has_value());
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(head->size(), 8192u);
  EXPECT_TRUE(whole->starts_with("linea 000000 del texto de prueba\n"));
  EXPECT_EQ(*head, whole->substr(0, 8192));
}

TEST(ReadEntryHead, ASmallEntryGivesItsWholeContent) {
  scanCtx ctx;
  const std::string plain = numberedLines(250);
  const std::string packed = zlibCompress(plain);
  ASSERT_LT(packed.size(), 512u);
  ASSERT_GT(plain.size(), 1500u);
  auto head = readEntryHead(ctx, packed, entryOver(packed, 8), 8192);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(*head, plain);
}

// A whole result is exactly what readEntryBuffer gives, and its first bytes
// are the head readEntryHead gives; anything else is that head alone.
TEST(ReadEntryKeeping, WholeOnlyWhereReadEntryBufferGivesTheSameContent) {
  const std::string short1 = numberedLines(1500), long1 = numberedLines(20000);
  std::string damaged = zlibCompress(long1);
  damaged.replace(20000, 4096, 4096, '\xff');  // past the windows that give the head
  struct keepCase {
    const char* name;
    std::string plain, packed;
    size_t keep;
    bool wanted, whole;
  };
  const std::vector<keepCase> cases = {
      {"ends within the head's windows", short1, zlibCompress(short1), short1.size(), false, true},
      {"inflated on past the head", long1, zlibCompress(long1), long1.size(), true, true},
      {"not wanted whole", long1, zlibCompress(long1), long1.size(), false, false},
      {"one byte over keep", long1, zlibCompress(long1), long1.size() - 1, true, false},
      {"ends over keep within the windows", short1, zlibCompress(short1), 8192, true, false},
      {"cut before its final block", long1, zlibCompress(long1, -15, testing::streamEnd::syncFlush), 1 << 20, true,
       false},
      {"corrupt past the head", long1, damaged, 1 << 20, true, false},
  };
  scanCtx ctx;
  for (const keepCase& c : cases) {
    const zipEntry e = entryOver(c.packed, 8);
    std::string asked;
    auto r = readEntryKeeping(ctx, c.packed, e, 8192, c.keep, [&](std::string_view head) {
      asked = head;
      return c.wanted;
    });
    auto head = readEntryHead(ctx, c.packed, e, 8192);
    ASSERT_TRUE(r.has_value()) << c.name;
    ASSERT_TRUE(head.has_value()) << c.name;
    EXPECT_EQ(r->whole, c.whole) << c.name;
    EXPECT_TRUE(r->bytes.substr(0, 8192) == *head) << c.name;
    EXPECT_TRUE(*head == c.plain.substr(0, 8192)) << c.name;
    if (!asked.empty()) EXPECT_TRUE(asked == *head) << c.name;
    auto content = readEntryBuffer(ctx, c.packed, e, 1 << 20);
    EXPECT_TRUE(c.whole ? r->bytes == content : r->bytes == *head) << c.name;
  }
  ASSERT_FALSE(readEntryBuffer(ctx, damaged, entryOver(damaged, 8), 1 << 20).has_value());
  // The cases reach what they name: the short text ends within the windows a
  // head reads, the long one does not.
  EXPECT_LE(zlibCompress(short1).size(), 4096u);
  EXPECT_GT(short1.size(), 8192u);
  EXPECT_GT(zlibCompress(long1).size(), 32768u);
}

TEST(ReadEntry, AStreamCutBeforeItsFinalBlockHasAHeadButNoContent) {
  scanCtx ctx;
  const std::string plain = numberedLines(3000);
  const std::string packed = zlibCompress(plain, -15, testing::streamEnd::syncFlush);
  zipEntry e = entryOver(packed, 8);
  auto head = readEntryHead(ctx, packed, e, 8192);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(*head, plain.substr(0, 8192));
  EXPECT_FALSE(readEntryBuffer(ctx, packed, e, 1 << 20).has_value());
}

TEST(ReadEntry, NothingWhenTheDataCannotBeReachedOrDecoded) {
  scanCtx ctx;
  const std::string packed = zlibCompress(numberedLines(100));
  zipEntry pastEnd = entryOver(packed, 8);
  pastEnd.compressedSize += 1;
  zipEntry noLocalHeader = entryOver(packed, 8);
  noLocalHeader.dataOffset = -1;
  zipEntry encrypted = entryOver(packed, 8);
  encrypted.encrypted = true;
  const std::string corrupt("\x07\x00\x00\x00", 4);
  for (const auto& [archive, e] : {std::pair{packed, pastEnd}, std::pair{packed, noLocalHeader},
                                   std::pair{packed, encrypted}, std::pair{corrupt, entryOver(corrupt, 8)}}) {
    EXPECT_FALSE(readEntryHead(ctx, archive, e, 8192).has_value());
    EXPECT_FALSE(readEntryBuffer(ctx, archive, e, 1 << 20).has_value());
  }
}

TEST(ReadEntry, OtherMethodsAndEncryptedEntriesAreNeverRead) {
  scanCtx ctx;
  for (const char* fixture : {"zip/bzip2.zip", "zip/lzma.zip", "zip/encrypted.zip"}) {
    const std::string archive = readFixture(fixture);
    zipParse zip = parseZip(ctx, archive);
    ASSERT_EQ(zip.info.entries.size(), 1u) << fixture;
    const zipEntry& e = zip.info.entries[0];
    EXPECT_GE(e.dataOffset, 0) << fixture;
    EXPECT_FALSE(readEntryHead(ctx, archive, e, 8192).has_value()) << fixture;
    EXPECT_FALSE(readEntryBuffer(ctx, archive, e, 1 << 20).has_value()) << fixture;
  }
}

TEST(ReadEntryBuffer, DeflatedContentFitsTheLimitOrIsRefusedWhole) {
  scanCtx ctx;
  const std::string plain = numberedLines(5000);
  const std::string packed = zlibCompress(plain);
  zipEntry e = entryOver(packed, 8);
  EXPECT_EQ(readEntryBuffer(ctx, packed, e, static_cast<int64_t>(plain.size())), plain);
  EXPECT_FALSE(readEntryBuffer(ctx, packed, e, static_cast<int64_t>(plain.size()) - 1).has_value());
}

TEST(ReadEntry, StoredEntriesAreCutToTheRequest) {
  scanCtx ctx;
  const std::string data = "contenido guardado";
  zipEntry e = entryOver(data, 0);
  EXPECT_EQ(readEntryHead(ctx, data, e, 8192), data);
  EXPECT_EQ(readEntryHead(ctx, data, e, 5), "conte");
  EXPECT_EQ(readEntryBuffer(ctx, data, e, 9), "contenido");
}

}  // namespace
}  // namespace engine

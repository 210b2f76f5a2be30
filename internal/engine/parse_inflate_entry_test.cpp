/*
 * Exercises the bounded readers on deflated, stored and unreadable ZIP entries. Most cases build
 * the archive in memory: entryOver describes a whole string as one entry's data, so no ZIP headers
 * are needed, and numberedLines supplies text in which a lost or repeated stretch would show.
 * Fixtures go through parseZip where real headers matter. The expected heads and contents are
 * compared byte for byte with the plain text, and a refusal is an empty optional.
 */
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
  // With more than 512 bytes of data, the first window does not cover the entry, so the read
  // cannot stop merely for having run out of windows.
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
  // 512 compressed bytes give less than the 8192 asked for, so the head below needs at least the
  // next window, 512 * 8 = 4096 bytes.
  ASSERT_LT(firstWindow->total, 8192);

  auto head = readEntryHead(ctx, archive, big, 8192);
  auto whole = readEntryBuffer(ctx, archive, big, big.uncompressedSize);
  ASSERT_TRUE(head.has_value());
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(head->size(), 8192u);
  EXPECT_TRUE(whole->starts_with("linea 000000 del texto de prueba\n"));
  // Equality with the single-pass read shows that going on from one window to the next neither
  // drops nor repeats output.
  EXPECT_EQ(*head, whole->substr(0, 8192));
}

TEST(ReadEntryHead, ASmallEntryGivesItsWholeContent) {
  scanCtx ctx;
  const std::string plain = numberedLines(250);
  const std::string packed = zlibCompress(plain);
  ASSERT_LT(packed.size(), 512u);
  // The 250 lines are 10 of 8 bytes, 90 of 9 and 150 of 10, 2390 bytes in all. That is under 8192,
  // so the end of the stream, not the requested size, ends the head.
  ASSERT_GT(plain.size(), 1500u);
  auto head = readEntryHead(ctx, packed, entryOver(packed, 8), 8192);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(*head, plain);
}

TEST(ReadEntry, AStreamCutBeforeItsFinalBlockHasAHeadButNoContent) {
  scanCtx ctx;
  const std::string plain = numberedLines(3000);
  const std::string packed = zlibCompress(plain, -15, testing::streamEnd::syncFlush);
  zipEntry e = entryOver(packed, 8);
  auto head = readEntryHead(ctx, packed, e, 8192);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(*head, plain.substr(0, 8192));
  // The limit is far above the 31890 bytes of plain text, so the refusal comes from the missing
  // end of the stream. A head needs no end once it is full.
  EXPECT_FALSE(readEntryBuffer(ctx, packed, e, 1 << 20).has_value());
}

TEST(ReadEntry, NothingWhenTheDataCannotBeReachedOrDecoded) {
  scanCtx ctx;
  const std::string packed = zlibCompress(numberedLines(100));
  zipEntry pastEnd = entryOver(packed, 8);
  // One byte more than the archive holds is enough for entryData to refuse the range.
  pastEnd.compressedSize += 1;
  zipEntry noLocalHeader = entryOver(packed, 8);
  noLocalHeader.dataOffset = -1;
  zipEntry encrypted = entryOver(packed, 8);
  encrypted.encrypted = true;
  // In 0x07 the lowest bit marks a final block and the next two give block type 3, which deflate
  // reserves, so decoding fails at once. The explicit length keeps the NUL bytes in the string.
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
    // The data can be located, so the refusals below come from the method or the encryption and
    // not from a missing offset.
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
  // One byte short of the content gives nothing at all, not a shortened text.
  EXPECT_FALSE(readEntryBuffer(ctx, packed, e, static_cast<int64_t>(plain.size()) - 1).has_value());
}

TEST(ReadEntry, StoredEntriesAreCutToTheRequest) {
  scanCtx ctx;
  const std::string data = "contenido guardado";
  zipEntry e = entryOver(data, 0);
  EXPECT_EQ(readEntryHead(ctx, data, e, 8192), data);
  EXPECT_EQ(readEntryHead(ctx, data, e, 5), "conte");
  // Unlike deflated content, stored content over the limit is cut: 9 of its 18 bytes come back.
  EXPECT_EQ(readEntryBuffer(ctx, data, e, 9), "contenido");
}

}  // namespace
}  // namespace engine

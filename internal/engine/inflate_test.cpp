/*
 * Compresses known text with zlib in memory, inflates it again and compares output, error identity
 * and position in the source. Most streams are raw deflate opened through inflaterFrom, which
 * rewinds the one decompressor held by the scanCtx, so a later call on the same context takes over
 * any reference handed out before. The inflater keeps a view of its source and not a copy, so the
 * compressed string has to outlive the reads. inflateAll must give everything or fail, while
 * inflateHead accepts a cut stream and keeps a prefix.
 */
#include "internal/engine/inflate.h"

#include <gtest/gtest.h>

#include "internal/engine/inflate_testing.h"

namespace engine {
namespace {

using testing::zlibCompress;

std::string sampleText(size_t lines) {
  std::string s;
  for (size_t i = 0; i < lines; ++i) s += "linea " + std::to_string(i * 7919 % 100003) + " del texto\n";
  return s;
}

TEST(InflateAll, GivesTheWholeStreamUpToExactlyTheLimit) {
  scanCtx ctx;
  const std::string plain = sampleText(5000);  // several 32 KiB reads
  const std::string packed = zlibCompress(plain);

  // inflateAll requests up to limit + 1 bytes. With the limit equal to the plain size, that spare
  // byte of room lets zlib report the end of the stream instead of a full buffer.
  auto all = inflateAll(ctx, inflaterFrom(ctx, packed), static_cast<int64_t>(plain.size()));
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, plain);

  auto over = inflateAll(ctx, inflaterFrom(ctx, packed), static_cast<int64_t>(plain.size()) - 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Is(errOutputOverLimit()));
  EXPECT_EQ(over.error().message(), "salida mayor que el límite");
}

// Reads grow with the output and stop one byte past the limit: outputs and
// limits on both sides of the read sizes must still give the whole stream
// exactly when it fits, and a damaged stream must be told from one over the
// limit by whether its output before the damage passes the limit.
TEST(InflateAll, DecidesByTheWholeOutputWhateverTheReadSizes) {
  scanCtx ctx;
  const std::string text = sampleText(80000);  // about 1.5 MiB
  // Under a high limit the output grows to 32768, 65536, 131072 and so on up to 1048576, then by 1
  // MiB a read. Several sizes here land on such a mark or one byte beside it.
  for (size_t size : {size_t{0}, size_t{1}, size_t{32767}, size_t{32768}, size_t{32769}, size_t{65537},
                      size_t{98304}, size_t{1 << 20}, size_t{(1 << 20) + 32768 + 5}, text.size()}) {
    SCOPED_TRACE(size);
    const std::string plain = text.substr(0, size);
    const std::string packed = zlibCompress(plain);
    // A stream with nothing after its last sync point ends without its final block.
    const std::string unfinished = zlibCompress(plain, -15, testing::streamEnd::syncFlush);
    const auto n = static_cast<int64_t>(size);
    // A limit of -1 refuses even the empty stream, because 0 bytes of output already exceed it.
    for (int64_t limit : {n - 1, n, n + 1, int64_t{1} << 40, int64_t{-1}}) {
      SCOPED_TRACE(limit);
      auto r = inflateAll(ctx, inflaterFrom(ctx, packed), limit);
      if (limit >= n) {
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, plain);
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().Is(errOutputOverLimit()));
      }
      auto cut = inflateAll(ctx, inflaterFrom(ctx, unfinished), limit);
      ASSERT_FALSE(cut.has_value());
      // The unfinished stream still yields all its n bytes, and inflateAll compares the size with
      // the limit before it looks at the stream state. So limit n - 1 reports the limit, and limit
      // n reports the truncation.
      EXPECT_EQ(cut.error().Is(errOutputOverLimit()), limit < n);
    }
  }
}

TEST(InflateAll, RefusesCutAndCorruptStreamsWithAnotherError) {
  scanCtx ctx;
  const std::string packed = zlibCompress(sampleText(300));
  const std::string cut = packed.substr(0, packed.size() / 2);
  const std::string noFinalBlock = zlibCompress(sampleText(300), -15, testing::streamEnd::syncFlush);
  // The length is passed explicitly because the literal contains zero bytes, which would otherwise
  // end it after the first byte.
  const std::string reservedBlockType("\x07\x00\x00", 3);  // BFINAL=1, BTYPE=11
  // The reserved block type is reported as corrupt, the other three as truncated; for the empty
  // string, zlib has no input at all and makes no progress.
  for (const std::string& bad : {cut, noFinalBlock, reservedBlockType, std::string()}) {
    auto r = inflateAll(ctx, inflaterFrom(ctx, bad), 1 << 20);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().Is(errOutputOverLimit()));
  }
}

TEST(InflateAll, StopsExactlyAtTheEndOfTheStream) {
  scanCtx ctx;
  const std::string packed = zlibCompress("contenido");
  const std::string source = packed + "RESTO";
  inflater& z = inflaterFrom(ctx, source);
  auto r = inflateAll(ctx, z, 100);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "contenido");
  // zlib was handed the trailing bytes too, so consumed() must subtract what it left unread to
  // land just past the stream.
  EXPECT_EQ(z.consumed(), packed.size());
}

TEST(InflateAll, ReadsZlibFramedStreams) {
  scanCtx ctx;
  const std::string packed = zlibCompress("flujo con marco zlib", 15);
  // Built directly because inflaterFrom makes raw decompressors; the 15 passed to zlibCompress
  // gives the matching zlib frame.
  inflater z(packed, inflater::framing::kZlib);
  auto r = inflateAll(ctx, z, 100);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "flujo con marco zlib");

  std::string badChecksum = packed;
  // The last byte belongs to the Adler-32 checksum, so the deflate data still decodes in full and
  // only the trailer check fails.
  badChecksum.back() ^= 1;
  inflater bad(badChecksum, inflater::framing::kZlib);
  EXPECT_FALSE(inflateAll(ctx, bad, 100).has_value());
}

TEST(InflaterFrom, ReusesOneDecompressorWithTheSameResultsAsFreshOnes) {
  scanCtx shared;
  const std::string a = sampleText(2000), b = "segundo flujo";
  const std::string first = zlibCompress(a), second = zlibCompress(b);
  const std::string cut = first.substr(0, first.size() - 10);

  inflater* kept = &inflaterFrom(shared, cut);
  // Stopping inside a stream leaves window and block state behind, which the reset for the next
  // source must clear.
  EXPECT_FALSE(inflateAll(shared, *kept, 1 << 20).has_value());  // left mid-stream
  auto one = inflateAll(shared, inflaterFrom(shared, first), 1 << 20);
  auto two = inflateAll(shared, inflaterFrom(shared, second), 1 << 20);
  // The same address shows that the decompressor was reset and not replaced.
  EXPECT_EQ(&inflaterFrom(shared, second), kept);

  scanCtx fresh1, fresh2;
  EXPECT_EQ(one, inflateAll(fresh1, inflaterFrom(fresh1, first), 1 << 20));
  EXPECT_EQ(two, inflateAll(fresh2, inflaterFrom(fresh2, second), 1 << 20));
  EXPECT_EQ(*two, b);
}

TEST(InflateAll, RaisesTheDeadlineBetweenReads) {
  scanCtx ctx;
  const std::string packed = zlibCompress(std::string(100000, 'a'));
  // Cancelled before the first read, yet the check runs only after a read that leaves more to
  // come. The 100000 bytes exceed one 32768-byte read; a stream ending within the first read would
  // return without throwing.
  ctx.cancel->store(true);
  EXPECT_THROW((void)inflateAll(ctx, inflaterFrom(ctx, packed), 1 << 20), deadlineExceeded);
  EXPECT_THROW((void)inflateHead(ctx, packed, 10, 1 << 20), deadlineExceeded);
}

TEST(InflateHead, KeepsTheHeadAndCountsTheWholeOutput) {
  scanCtx ctx;
  const std::string plain = sampleText(3000);
  const std::string packed = zlibCompress(plain);

  auto head = inflateHead(ctx, packed, 100, 1 << 30);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->bytes, plain.substr(0, 100));
  EXPECT_EQ(head->total, static_cast<int64_t>(plain.size()));

  // A cut-off window still gives what was decoded before the cut.
  auto cut = inflateHead(ctx, packed.substr(0, 512), 1 << 20, 1 << 30);
  // inflateMore returns false for a cut stream, and inflateHead tests whether there is a result,
  // not its value, so the cut is no failure.
  ASSERT_TRUE(cut.has_value());
  // Without this, an empty head would pass the prefix comparison below.
  EXPECT_GT(cut->bytes.size(), 0u);
  EXPECT_EQ(cut->bytes, plain.substr(0, cut->bytes.size()));

  // The cap applies to all output, so this fails although only 100 bytes would be kept.
  auto capped = inflateHead(ctx, packed, 100, static_cast<int64_t>(plain.size()) - 1);
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().message(), "salida inflada demasiado grande");

  // Corrupt data fails here, unlike a cut.
  EXPECT_FALSE(inflateHead(ctx, std::string("\x07\x00", 2), 100, 1 << 20).has_value());
}

}  // namespace
}  // namespace engine

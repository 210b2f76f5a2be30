#include <gtest/gtest.h>

#include <bit>
#include <span>

#include "internal/clamav/anchor_index.h"
#include "internal/clamav/builder.h"
#include "internal/clamav/clamav_testing.h"
#include "internal/clamav/coarse_pass.h"

namespace clamav {
namespace {

using testing::buildFrom;

std::string digest(char fill, size_t width) { return std::string(width, fill); }

TEST(HashTable, AnySizeRecordsAndSizeProbe) {
  hashTable t{.width = 16};
  t.add(kAnySize, 7, digest('b', 16));
  t.add(100, 3, digest('a', 16));
  t.add(100, 4, digest('c', 16));
  t.sort();
  EXPECT_TRUE(t.hasSize(200));  // the any-size record covers every size
  uint32_t name = 0;
  ASSERT_TRUE(t.find(200, digest('b', 16), name));
  EXPECT_EQ(name, 7u);
  ASSERT_TRUE(t.find(100, digest('c', 16), name));
  EXPECT_EQ(name, 4u);
  EXPECT_FALSE(t.find(100, digest('d', 16), name));
  EXPECT_FALSE(t.find(100, digest('c', 20), name));  // wrong width

  hashTable sized{.width = 16};
  sized.add(100, 1, digest('a', 16));
  sized.sort();
  EXPECT_FALSE(sized.hasSize(200));
  EXPECT_TRUE(sized.hasSize(100));
}

TEST(Names, IndexesAndOutOfRange) {
  names n;
  EXPECT_EQ(n.Len(), 0u);
  EXPECT_EQ(n.add("A"), 0u);
  EXPECT_EQ(n.add(""), 1u);
  EXPECT_EQ(n.add("Sig.B"), 2u);
  EXPECT_EQ(n.get(2), "Sig.B");
  EXPECT_EQ(n.get(1), "");
  EXPECT_EQ(n.get(3), "");
  EXPECT_EQ(n.Len(), 3u);
}

TEST(Build, IgnoredWordsAndDuplicates) {
  EXPECT_EQ(buildFrom({})->ignored.size(), 1u);
  std::string lines;
  for (int i = 0; i < 64; ++i) lines += "Sig." + std::to_string(i) + ":0:*:41424344\n";
  auto db = buildFrom({{"a.ndb", lines}});
  EXPECT_EQ(db->ignored.size(), 2u);

  auto twice = buildFrom({{"x.ign2", "Dup\n"}, {"a.ndb", "Dup:0:*:41424344\nDup:0:*:45464748\nOther:0:*:41424344\n"}});
  EXPECT_EQ(twice->Stats.Ignored, 2);
  EXPECT_TRUE(twice->isIgnored(0));
  EXPECT_TRUE(twice->isIgnored(1));
  EXPECT_FALSE(twice->isIgnored(2));
}

// count bodies sharing the anchor ABCD, each with its own second window.
std::string bodiesSharingOneAnchor(int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) {
    char second[9];
    snprintf(second, sizeof second, "%02x%02x%02x%02x", 0x50 + i, 0x61, 0x62, 0x63);
    lines += "S" + std::to_string(i) + ":0:*:41424344" + second + "\n";
  }
  return lines;
}

TEST(Build, SpreadMovesTheFirstCrowdedSegment) {
  // The ABCD anchor wins the strength contest (earlier window on a tie) in every body.
  auto db = buildFrom({{"a.ndb", bodiesSharingOneAnchor(17)}});
  ASSERT_EQ(db->anchors4.size(), 17u);
  // The first rarer window of the first body is "BCDP", at offset 1.
  EXPECT_EQ(db->segments[0].anchor, 1);
  for (int i = 1; i < 17; ++i) EXPECT_EQ(db->segments[i].anchor, 0) << i;
  auto [first, end] = lookup4(db->anchors4, db->index4, 0x41424344);
  EXPECT_EQ(end - first, 16u);
  auto [f2, e2] = lookup4(db->anchors4, db->index4, 0x42434450);
  ASSERT_EQ(e2 - f2, 1u);
  EXPECT_EQ(entrySegment(db->anchors4[f2]), 0u);
}

TEST(Build, SpreadLeavesSixteenUsersOfOneKey) {
  auto db = buildFrom({{"a.ndb", bodiesSharingOneAnchor(16)}});
  for (int i = 0; i < 16; ++i) EXPECT_EQ(db->segments[i].anchor, 0) << i;
  auto [first, end] = lookup4(db->anchors4, db->index4, 0x41424344);
  EXPECT_EQ(end - first, 16u);
}

TEST(Build, SpreadSkipsSegmentsWithoutAnotherWindow) {
  std::string lines = "Only:0:*:41424344\n";  // no second window: keeps the shared key
  for (int i = 0; i < 17; ++i) {
    char second[9];
    snprintf(second, sizeof second, "%02x%02x%02x%02x", 0x50 + i, 0x61, 0x62, 0x63);
    lines += "S" + std::to_string(i) + ":0:*:41424344" + second + "\n";
  }
  auto db = buildFrom({{"a.ndb", lines}});
  // Eighteen users: the two crowded entries after "Only" move until sixteen remain.
  EXPECT_EQ(db->segments[0].anchor, 0);
  EXPECT_EQ(db->segments[1].anchor, 1);
  EXPECT_EQ(db->segments[2].anchor, 1);
  EXPECT_EQ(db->segments[3].anchor, 0);
}

// Twins, one program under one key, are one user of the key and move
// together; the scan verifies them once, through the first of them.
TEST(Build, SpreadKeepsTwinsTogether) {
  std::string twins;
  for (int i = 0; i < 20; ++i) twins += "T" + std::to_string(i) + ":0:*:414243447a616263\n";
  auto alone = buildFrom({{"a.ndb", twins}});
  for (int i = 0; i < 20; ++i) EXPECT_EQ(alone->segments[i].anchor, 0) << i;
  EXPECT_EQ(alone->summary().twins.classOf(0).size(), 20u);
  EXPECT_TRUE(alone->summary().twins.passedOver(19));
  EXPECT_FALSE(alone->summary().twins.passedOver(0));

  // With 16 other users of ABCD the key is crowded: the twins, its first
  // user, move to their next window together.
  auto crowded = buildFrom({{"a.ndb", twins + bodiesSharingOneAnchor(16)}});
  for (int i = 0; i < 20; ++i) EXPECT_EQ(crowded->segments[i].anchor, 1) << i;
  for (int i = 20; i < 36; ++i) EXPECT_EQ(crowded->segments[i].anchor, 0) << i;
  auto [first, end] = lookup4(crowded->anchors4, crowded->index4, 0x4243447a);
  EXPECT_EQ(end - first, 20u);
  EXPECT_EQ(crowded->summary().twins.classOf(0).size(), 20u);
  EXPECT_EQ(testing::answer(crowded->Scan("..ABCDzabc..")), (Detection{"T0", "body"}));
}

TEST(Build, ExtensionWords) {
  auto db = buildFrom({{"a.ndb", "Ext:0:*:414243444546\n"
                                 "End:0:*:5152535455??56\n"
                                 "Skip0:0:*:61626364{0}65666768\n"},
                       {"b.ldb", "Ci;Target:0;0;4a4b4c4d4e4f::i\n"}});
  auto extOf = [&](uint32_t seg, std::span<const uint64_t> table, std::span<const uint64_t> ext) {
    for (size_t i = 0; i < table.size(); ++i) {
      if (entrySegment(table[i]) == seg) return ext[i];
    }
    return uint64_t{0xdead};
  };
  EXPECT_EQ(extOf(0, db->anchors4, db->ext4), (uint64_t{0x45460000} << 32) | 2);
  // "QRST" is chosen over "RSTU" (equal score, earlier); "U" follows, then the run ends.
  EXPECT_EQ(extOf(1, db->anchors4, db->ext4), (uint64_t{0x55000000} << 32) | 1);
  EXPECT_EQ(extOf(2, db->anchors4, db->ext4), (uint64_t{0x65666768} << 32) | 4);
  ASSERT_EQ(db->anchors4i.size(), 1u);
  EXPECT_EQ(entryKey(db->anchors4i[0]), 0x6a6b6c6du);
  EXPECT_EQ(db->ext4i[0], (uint64_t{0x6e6f0000} << 32) | 2);
}

TEST(Lookup4, EmptyAndHighBuckets) {
  // Keys whose top 20 bits are all ones always hold two adjacent 0xFF bytes and never anchor.
  auto db = buildFrom({{"a.ndb", "Top:0:*:FFFEFDFC\nMid:0:*:41424344\n"}});
  auto [f, e] = lookup4(db->anchors4, db->index4, 0x10203040);
  EXPECT_EQ(f, e);
  auto [tf, te] = lookup4(db->anchors4, db->index4, 0xFFFEFDFC);
  EXPECT_EQ(te - tf, 1u);
  EXPECT_EQ(db->index4[0xFFFEF], 1u);
  EXPECT_EQ(db->index4[0xFFFF0], 2u);
  EXPECT_EQ(db->index4[1048576], 2u);
}

TEST(CoarseFilter, EachKeySetsAtMostThreeBitsOfOneWord) {
  const std::vector<uint64_t> none;
  for (uint32_t key : {0u, 0x41424344u, 0x61626364u, 0xFFFFFFFFu}) {
    const std::vector<uint64_t> one = {anchorEntry(key, 0)};
    for (const auto& coarse : {coarseFor(one, none), coarseFor(none, one)}) {
      ASSERT_EQ(coarse.size(), kCoarseWords);
      size_t words = 0, bits = 0;
      for (uint32_t w : coarse) {
        words += w != 0;
        bits += std::popcount(w);
      }
      EXPECT_EQ(words, 1u) << key;
      EXPECT_LE(bits, 3u) << key;
      EXPECT_TRUE(coarseHas(coarse.data(), key)) << key;
    }
  }
}

TEST(CoarseFilter, PassesEveryKeyOfBothTables) {
  // Every key of a built table passes the summary, and so does every case
  // form of any key (one look-up serves both tables).
  auto db = buildFrom({{"a.ndb", "A:0:*:41424344\nB:0:*:7a7b7c7d7e\n"}, {"b.ldb", "L;Target:0;0;51525354::i\n"}});
  const std::vector<uint32_t>& coarse = db->summary().coarse;
  ASSERT_EQ(coarse.size(), kCoarseWords);
  ASSERT_FALSE(db->anchors4i.empty());
  for (const table<uint64_t>* anchors : {&db->anchors4, &db->anchors4i}) {
    for (uint64_t e : std::span<const uint64_t>(*anchors)) EXPECT_TRUE(coarseHas(coarse.data(), entryKey(e)));
  }
  for (uint32_t key : {0x51525354u, 0x71727374u, 0x51727354u, 0x61626364u})
    EXPECT_TRUE(coarseHas(coarse.data(), key)) << key;
  EXPECT_FALSE(coarseHas(coarse.data(), 0x10203040));
}

TEST(Summary, TellsWhetherAnySegmentBelongsToTheNormalisedText) {
  EXPECT_FALSE(buildFrom({{"a.ndb", "A:0:*:41424344\nP:1:*:45464748\n"}})->summary().textTargets);
  EXPECT_TRUE(buildFrom({{"a.ndb", "A:0:*:41424344\nT:7:*:68656c6c6f\n"}})->summary().textTargets);
  EXPECT_TRUE(buildFrom({{"a.ldb", "L;Target:3;0;3c736372697074::i\n"}})->summary().textTargets);
}

TEST(MemoryBytes, CountsEveryTable) {
  auto empty = buildFrom({});
  // Bitmaps (2 x 2 MiB + 2 x 8 KiB), bucket indexes (2 x 4 MiB + 8) and one ignored word.
  EXPECT_EQ(empty->MemoryBytes(), 2 * 262144 * 8 + 2 * 1024 * 8 + 2 * 1048577 * 4 + 8);
  auto one = buildFrom({{"a.ndb", "A:0:*:41424344\n"}});
  // + name (1 byte, 2 offsets), program (6), segTarget (1), anchor + ext (16), segment 28, pattern 28.
  EXPECT_EQ(one->MemoryBytes() - empty->MemoryBytes(), 1 + 8 + 6 + 1 + 16 + 28 + 28);
}

}  // namespace
}  // namespace clamav

/*
 * Feeds small databases to the Builder, some as text through buildFrom and some as real files in a
 * temporary folder, and inspects the finished DB. Malformed lines are tallied under a reason
 * instead of failing the load, so many cases check both what was kept and what was skipped. File
 * system failures, by contrast, must come back as errors that still carry their cause.
 */
#include "internal/clamav/builder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "internal/base/errno_error.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/clamav/clamav_testing.h"

namespace clamav {
namespace {

using testing::buildFrom;
using testing::skipped;

// The digest's length, not the extension, picks the table, so one .hdb fills all three. Four of
// its lines are refused: a digest of "*", one of 31 digits, a size of 4294967295, and a line
// without a name. Fields after the name do no harm, and section lines put the size before the
// digest.
TEST(LoadStream, HashLines) {
  auto db = buildFrom({{"a.hdb",
                        "44d88612fea8a8f36de82e1278abb02f:68:Md5.Sig\n"
                        "3395856CE81F2B7382DEE72602F798B642F14140:*:Sha1.Sig:extra:fields\n"
                        "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f:68:Sha256.Sig\n"
                        "*:68:Star.Digest\n"
                        "44d88612fea8a8f36de82e1278abb02:68:Odd.Digits\n"
                        "44d88612fea8a8f36de82e1278abb02f:4294967295:Too.Big\n"
                        "44d88612fea8a8f36de82e1278abb02f:68\n"},
                       {"b.msb", "1024:44d88612fea8a8f36de82e1278abb02f:Sect\nbad\n"},
                       {"c.fp", "44d88612fea8a8f36de82e1278abb02f:68:Fine\nnot-a-hash:1:x\n"}});
  EXPECT_EQ(db->Stats.Hashes, 3);
  EXPECT_EQ(skipped(*db, "hash mal formado"), 4);
  EXPECT_EQ(db->Stats.SectionHashes, 1);
  EXPECT_EQ(skipped(*db, "sección mal formada"), 1);
  EXPECT_EQ(db->Stats.Allowed, 1);
  EXPECT_EQ(db->fileHash[kMD5].Len(), 1u);
  EXPECT_EQ(db->fileHash[kSHA1].Len(), 1u);
  EXPECT_EQ(db->fileHash[kSHA256].Len(), 1u);
  EXPECT_EQ(db->fileHash[kSHA1].record(0).substr(0, 4), std::string(4, '\xFF'));  // "*" is any size
  EXPECT_EQ(db->allow[kMD5].Len(), 1u);
  EXPECT_EQ(db->Stats.Skipped->size(), 2u);  // the bad allow line is counted nowhere
}

// Comments and lines holding only a CR vanish without being counted as skipped. A loses both of
// its CRs, and B is read although no LF ends it.
TEST(LoadStream, LineHandling) {
  auto db = buildFrom({{"a.ndb", "# comment\r\n\r\nA:0:*:41424344\r\r\nB:0:*:45464748"}});
  EXPECT_EQ(db->Stats.Bodies, 2);
  EXPECT_EQ(db->names.get(0), "A");
  EXPECT_FALSE(db->Stats.Skipped);
}

// The upper-case extension must select the same parser as ".ndb".
TEST(LoadStream, BodyLineReasons) {
  auto db = buildFrom({{"a.NDB",
                        "Few:0:*\n"
                        "Mail:4:*:41424344\n"
                        "Eight:8:*:41424344\n"
                        "Thirteen:13:*:41424344\n"
                        "Word:x:*:41424344\n"
                        "Off:0:EOF--1:41424344\n"
                        "Syntax:0:*:41*42\n"
                        "Good:1:EP+0,10:41424344:51:255\n"}});
  EXPECT_EQ(db->Stats.Bodies, 1);
  EXPECT_EQ(skipped(*db, "ndb mal formada"), 1);
  // The types 4, 8, 13 and "x" share one reason, whether the number is unsupported or is no number
  // at all.
  EXPECT_EQ(skipped(*db, "ndb de tipo no soportado"), 4);
  EXPECT_EQ(skipped(*db, "ndb con desplazamiento no soportado"), 1);
  EXPECT_EQ(skipped(*db, "ndb con sintaxis no soportada"), 1);
  // The refused body's name stays in the name table.
  EXPECT_EQ(db->names.Len(), 2u);
  // Lines refused for their fields, type or offset leave no name behind, so Syntax sits at 0 and
  // Good at 1.
  EXPECT_EQ(db->names.get(0), "Syntax");
  EXPECT_EQ(db->patterns[0].offset, (offset{kOffsetEP, 0, 0, 10}));
  EXPECT_EQ(db->patterns[0].target, 1);
}

// Without the PUA switch the "u" files load nothing and raise no error, just like unknown
// extensions. The same two files count once the switch is on.
TEST(LoadStream, PUAGateAndUnknownExtensions) {
  auto without = buildFrom({{"a.ndu", "P:0:*:41424344\n"}, {"b.hdu", "44d88612fea8a8f36de82e1278abb02f:68:H\n"},
                            {"c.txt", "X:0:*:41424344\n"}, {"noext", "junk\n"}});
  EXPECT_EQ(without->Stats.Bodies, 0);
  EXPECT_EQ(without->Stats.Hashes, 0);
  auto with = buildFrom({{"a.ndu", "P:0:*:41424344\n"}, {"b.hdu", "44d88612fea8a8f36de82e1278abb02f:68:H\n"}}, true);
  EXPECT_EQ(with->Stats.Bodies, 1);
  EXPECT_EQ(with->Stats.Hashes, 1);
}

TEST(LoadStream, IgnoreLists) {
  auto db = buildFrom({{"x.ign", "daily.ndb:12:ByThird\nWhole.Line\n"},
                       {"y.ign2", "Named:0123\nPlain\n"},
                       {"a.ndb", "ByThird:0:*:41424344\nWhole.Line:0:*:41424344\nNamed:0:*:41424344\n"
                                 "Plain:0:*:41424344\n"}});
  EXPECT_TRUE(db->isIgnored(0));
  EXPECT_TRUE(db->isIgnored(1));
  EXPECT_FALSE(db->isIgnored(2));  // ".ign2" lines are taken whole
  EXPECT_TRUE(db->isIgnored(3));
  EXPECT_EQ(db->Stats.Ignored, 3);
}

// The body has 16 + 2,097,152 hex digits, or 1,048,584 bytes, which is 8 more than
// kMaxSegmentLength. The line is also longer than one read chunk, so it has to be joined across
// reads, and Next shows that loading carries on after it.
TEST(LoadStream, LinesUpToTheLimit) {
  std::string body = "4142434445464748";
  std::string line = "Long:0:*:" + body + std::string(2 << 20, 'A') + "\n";  // over 1 MiB, odd hex → refused
  auto db = buildFrom({{"a.ndb", line + "Next:0:*:41424344\n"}});
  EXPECT_EQ(db->Stats.Bodies, 1);
  EXPECT_EQ(skipped(*db, "ndb con sintaxis no soportada"), 1);
}

TEST(LoadDir, LoadsPlainFilesAndReportsEmptyFolders) {
  base::testing::TempDir dir("clamav-test");
  dir.Write("b.ndb", "B:0:*:41424344\n");
  dir.Write("a.hdb", "44d88612fea8a8f36de82e1278abb02f:68:H\n");
  dir.Write("notes.txt", "x");
  Builder b = NewBuilder(false);
  ASSERT_THAT(b.LoadDir(dir.path().string(), false), base::testing::IsOk());
  auto db = b.Build();
  // a.hdb loads before b.ndb although it was written second, so its name takes index 0.
  EXPECT_EQ(db->names.get(0), "H");  // sorted by name
  EXPECT_EQ(db->Stats.Bodies, 1);

  base::testing::TempDir empty("clamav-test");
  // LoadFile takes a .cud, but LoadDir does not pick one from a folder, so this folder counts as
  // having no databases.
  empty.Write("only.cud", "x");
  Builder e = NewBuilder(false);
  EXPECT_THAT(e.LoadDir(empty.path().string(), false),
              base::testing::IsErrorWith("no hay bases de firmas en " + empty.path().string()));
}

// The errno must survive the wrapping in both calls, or IsNotExist could not recognise a missing
// path.
TEST(LoadFile, MissingFileFails) {
  Builder b = NewBuilder(false);
  auto file = b.LoadFile("/nonexistent/x.ndb", false);
  ASSERT_FALSE(file);
  EXPECT_TRUE(base::IsNotExist(file.error()));
  auto dir = b.LoadDir("/nonexistent", false);
  ASSERT_FALSE(dir);
  EXPECT_TRUE(base::IsNotExist(dir.error()));
}

// A database file that cannot be read fails with the system's own error and
// the path, whether named alone or met in a folder.
TEST(LoadFile, ReadErrorsKeepTheirCause) {
  base::testing::TempDir dir("clamav-test");
  // A folder can be opened read-only, and only reading it fails with EISDIR, so this case reaches
  // the read error and not the open one.
  std::filesystem::create_directory(dir.Path("folder.ndb"));
  std::filesystem::create_symlink("/proc/self/mem", dir.Path("mem.hdb"));  // reading offset 0 fails
  struct Case {
    std::string name;
    std::string op;
    int code;
  } cases[] = {{"folder.ndb", "read", EISDIR}, {"mem.hdb", "read", EIO}, {"gone.ndb", "open", ENOENT}};
  for (const Case& c : cases) {
    const std::string path = dir.Path(c.name);
    Builder b = NewBuilder(false);
    auto loaded = b.LoadFile(path, false);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().message(), c.op + " " + path + ": " + std::generic_category().message(c.code));
    const base::Errno* cause = loaded.error().As<base::Errno>();
    ASSERT_NE(cause, nullptr) << c.name;
    EXPECT_EQ(cause->code, c.code) << c.name;
  }
  // In name order folder.ndb precedes mem.hdb, and LoadDir stops at the first failure, so the
  // error names the folder.
  Builder b = NewBuilder(false);
  auto loaded = b.LoadDir(dir.path().string(), false);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "read " + dir.Path("folder.ndb") + ": " + std::generic_category().message(EISDIR));
}

TEST(LoadStream, BodyWithMoreSegmentsThanAPatternCountsIsRefused) {
  // nseg is 16 bits: 65,536 segments would wrap to 0 and the pattern would match on nothing.
  std::string body = "41424344";
  // Each "*4142" adds a segment to the first one: 1 + 65,535 = 65,536, one more than 16 bits can
  // count.
  for (int i = 0; i < 65535; ++i) body += "*4142";
  auto db = buildFrom({{"a.ndb", "Many:0:*:" + body + "\n"}});
  EXPECT_EQ(db->Stats.Bodies, 0);
  // The refusal comes from addPattern after the body has compiled, yet it is counted under the
  // syntax reason.
  EXPECT_EQ(skipped(*db, "ndb con sintaxis no soportada"), 1);
  // An empty table shows that the count is checked before anything is appended.
  EXPECT_TRUE(db->patterns.empty());
}

// 4294967295 is the value that "*" yields, so it is refused as a written size and 4294967294 is
// the largest one accepted.
TEST(ParseSize, Bounds) {
  uint32_t size = 0;
  EXPECT_TRUE(parseSize("*", size));
  EXPECT_EQ(size, 0xFFFFFFFFu);
  EXPECT_TRUE(parseSize("4294967294", size));
  EXPECT_FALSE(parseSize("4294967295", size));
  EXPECT_FALSE(parseSize("-1", size));
  EXPECT_FALSE(parseSize("", size));
}

}  // namespace
}  // namespace clamav

#include "internal/clamav/matcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/errno_error.h"
#include "internal/base/hash.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/clamav/clamav_testing.h"

namespace clamav {
namespace {

using testing::buildFrom;

std::optional<Detection> scan(const std::vector<std::pair<std::string, std::string>>& files, std::string_view data) {
  return testing::answer(buildFrom(files)->Scan(data));
}

Detection hit(const char* name, const char* kind) { return Detection{name, kind}; }

TEST(Scan, PassOrder) {
  std::string data = "xxABCDEFGHxx";
  std::string md5 = base::Md5Hex(data), sha256 = base::Sha256Hex(data);
  std::string size = std::to_string(data.size());
  // The allow list wins over every signature kind.
  EXPECT_EQ(scan({{"a.hdb", md5 + ":" + size + ":H\n"}, {"a.ndb", "B:0:*:41424344\n"},
                  {"a.sfp", sha256 + ":*:allowed\n"}},
                 data),
            std::nullopt);
  // A hash hit beats bodies; an ignored hash lets the next digest kind decide.
  EXPECT_EQ(scan({{"a.hdb", md5 + ":" + size + ":H\n"}, {"a.ndb", "B:0:*:41424344\n"}}, data), hit("H", "hash"));
  EXPECT_EQ(scan({{"a.hsb", sha256 + ":" + size + ":S\n"}, {"a.hdb", md5 + ":*:H\n"}, {"z.ign2", "H\n"}}, data),
            hit("S", "hash"));
  // Bodies beat logicals, and the lowest pattern index wins.
  EXPECT_EQ(scan({{"a.ldb", "L;Target:0;0;41424344\n"}, {"b.ndb", "B2:0:*:45464748\nB1:0:*:41424344\n"}}, data),
            hit("B2", "body"));
  EXPECT_EQ(scan({{"a.ldb", "L1;Target:0;0;45464748\nL2;Target:0;0;41424344\n"}}, data), hit("L1", "logical"));
  EXPECT_EQ(scan({{"b.ndb", "B:0:*:41424344\n"}, {"z.ign2", "B\n"}}, data), std::nullopt);
}

TEST(Scan, TinyBuffersMatchOnlyHashes) {
  std::string md5 = base::Md5Hex("A");
  EXPECT_EQ(scan({{"a.hdb", md5 + ":1:One\n"}}, "A"), hit("One", "hash"));
  EXPECT_EQ(scan({{"a.hdb", base::Md5Hex("") + ":0:Empty\n"}}, ""), hit("Empty", "hash"));
  EXPECT_EQ(scan({{"a.ndb", "B:0:*:4142\n"}, {"a.ldb", "L;Target:0;0;4142\n"}}, "A"), std::nullopt);
}

TEST(Scan, SectionHashes) {
  std::string pe = testing::fixture("hello.exe");
  fileInfo info = detect(pe);
  const section& rdata = info.sections[2];
  std::string bytes = pe.substr(rdata.offset, rdata.size);
  auto db = buildFrom({{"a.mdb", std::to_string(rdata.size) + ":" + base::Md5Hex(bytes) + ":Sect.Rdata\n"}});
  EXPECT_EQ(testing::answer(db->Scan(pe)), hit("Sect.Rdata", "section"));
  // Only PE files are checked section by section.
  EXPECT_EQ(testing::answer(db->Scan("junk" + bytes)), std::nullopt);
}

TEST(Normalize, Whitespace) {
  EXPECT_EQ(normalize("HELLO \t\r\n World"), "hello world");
  EXPECT_EQ(normalize(std::string("a \0 b", 5)), "a b");
  EXPECT_EQ(normalize("x\r\n"), "x ");
  EXPECT_EQ(normalize("\xC3\x89T\xE9"), "\xC3\x89t\xE9");
}

TEST(Scan, TextStage) {
  // Type 7 bodies see only the normalised text; type 0 bodies only the raw bytes.
  std::string text = "Some  TEXT\twith\r\nWords";
  auto db = buildFrom({{"a.ndb", "Norm:7:*:" + testing::hex("text with words") + "\n"}});
  EXPECT_EQ(testing::answer(db->Scan(text)), hit("Norm", "body"));
  EXPECT_EQ(testing::answer(db->Scan(text + std::string(1, '\0'))), std::nullopt);  // NUL: not text
  auto raw = buildFrom({{"a.ndb", "Raw:0:*:" + testing::hex("text with") + "\n"}});
  EXPECT_EQ(testing::answer(raw->Scan(text)), std::nullopt);
  // Logical signatures of types 3 and 7 pass their target check in the text stage, size against the
  // normalised text (20 bytes), not the raw file (22).
  auto lg = buildFrom({{"a.ldb", "L;Target:3,FileSize:20-20;0;" + testing::hex("some text") + "\n"}});
  EXPECT_EQ(testing::answer(lg->Scan(text)), hit("L", "logical"));
  auto small = buildFrom({{"a.ldb", "L;Target:3,FileSize:22-22;0;" + testing::hex("some text") + "\n"}});
  EXPECT_EQ(testing::answer(small->Scan(text)), std::nullopt);
}

TEST(Scan, PCRESubSignatures) {
  std::string data = "head ABCD " + std::string(20, 'x') + " tail";
  EXPECT_EQ(scan({{"a.ldb", "P;Target:0;0&1;41424344;0/x{3}/\n"}}, data), hit("P", "logical"));
  EXPECT_EQ(scan({{"a.ldb", "P;Target:0;0&1>5;41424344;0/x{3}/\n"}}, data), hit("P", "logical"));
  // More than 8 matches count 8.
  EXPECT_EQ(scan({{"a.ldb", "P;Target:0;0&1>7;41424344;0/x/\n"}}, data), hit("P", "logical"));
  EXPECT_EQ(scan({{"a.ldb", "P;Target:0;0&1>8;41424344;0/x/\n"}}, data), std::nullopt);
  // A window that starts at the end counts 0; the anchored flag ties a match to the window start.
  std::string n = std::to_string(data.size());
  EXPECT_EQ(scan({{"a.ldb", "P;Target:0;0&1;41424344;" + n + ":0/x*/\n"}}, data), std::nullopt);
  EXPECT_EQ(scan({{"a.ldb", "P;Target:0;0&1;41424344;5:0/ABCD/A\n"}}, data), hit("P", "logical"));
  EXPECT_EQ(scan({{"a.ldb", "P;Target:0;0&1;41424344;4:0/ABCD/A\n"}}, data), std::nullopt);
  // Bytes above 0x7F are one character each.
  EXPECT_EQ(scan({{"a.ldb", "P;Target:0;0&1;41424344;0/D\\xE9.Z/\n"}}, "ABCD\xE9\xFFZ"), hit("P", "logical"));
  // A logical signature made only of PCRE sub-signatures is never evaluated.
  EXPECT_EQ(scan({{"a.ldb", "P;Target:0;0;0/x/\n"}}, data), std::nullopt);
}

TEST(CountMatches, EmptyMatchesAfterAMatchDoNotCount) {
  auto db = buildFrom({{"a.ldb", "P;Target:0;0&1=3;41424344;0/a*/\n"}});
  // "ABCD" + "aab": matches "", "", "", "", "aa", then an empty match right after "aa" is skipped.
  EXPECT_EQ(testing::answer(db->Scan("ABCDaab")), std::nullopt);
  auto five = buildFrom({{"a.ldb", "P;Target:0;0&1=6;41424344;0/a*/\n"}});
  EXPECT_EQ(testing::answer(five->Scan("ABCDaab")), hit("P", "logical"));
}

TEST(Search, EveryOccurrenceCountedAcrossTheSplit) {
  auto db = buildFrom({{"a.ldb", "L;Target:0;0;41424344\n"}});
  std::string data(2 << 20, 'x');
  for (size_t pos = 0; pos + 4 <= data.size(); pos += 16384) data.replace(pos, 4, "ABCD");
  scanState state = testing::searchedState(*db, data);
  EXPECT_EQ(state.count(0, false), 128);
  EXPECT_EQ(state.count(0, true), 1);
}

// Occurrences counted within offset windows, in a buffer whose anchor pass is split.
TEST(Search, OccurrencesCountedWithinTheirWindow) {
  std::string data(2 << 20, 'x');
  int64_t last = 0;
  for (size_t pos = 0; pos + 4 <= data.size(); pos += 16384) {
    data.replace(pos, 4, "ABCD");
    last = static_cast<int64_t>(pos);
  }
  const int64_t fromEnd = static_cast<int64_t>(data.size()) - last;
  struct Case {
    std::string offset;
    int64_t want;
  } cases[] = {
      {"*", 128},
      {std::to_string(last), 1},
      {"EOF-" + std::to_string(fromEnd), 1},
      {std::to_string(last - 16384 * 9) + "," + std::to_string(16384 * 9), 10},
      {std::to_string(last - 16384 * 2) + "," + std::to_string(16384 * 2), 3},
      {std::to_string(last + 1), 0},
  };
  for (const Case& c : cases) {
    auto db = buildFrom({{"a.ldb", "L;Target:0;0;" + c.offset + ":41424344\n"}});
    scanState state = testing::searchedState(*db, data);
    EXPECT_EQ(state.count(0, false), c.want) << c.offset;
  }
}

// A first segment seen again in the upper half of a split pass, after its
// key was given up in the lower half, still bounds where the pattern may
// start: the second segment after that later copy completes it.
TEST(Search, LaterCopiesBoundPatternsAcrossTheSplit) {
  auto db = buildFrom({{"a.ldb", "L;Target:0;0;41424344{0-10}5758595a\n"}});
  std::string data(2 << 20, 'x');
  data.replace(100, 4, "ABCD");
  data.replace(1500000, 4, "ABCD");
  data.replace(1500006, 4, "WXYZ");
  EXPECT_EQ(testing::searchedState(*db, data).count(0, false), 1);
  EXPECT_EQ(testing::answer(db->Scan(data)), hit("L", "logical"));
  data.replace(1500000, 4, "abcd");
  EXPECT_EQ(testing::searchedState(*db, data).count(0, false), 0);
}

// A pattern of two segments counts once per end that completes it: of 20
// starts only the 18th is followed by its second segment.
TEST(Search, OnlyCompletingEndsCount) {
  std::string data;
  for (int i = 1; i <= 20; ++i) data += std::string("ABCD") + (i == 18 ? "..WXYZ" : ".....") + "---";
  auto db = buildFrom({{"a.ldb", "L;Target:0;0=1;41424344{0-2}5758595a\n"}});
  scanState state = testing::searchedState(*db, data);
  EXPECT_EQ(state.count(0, false), 1);
  EXPECT_EQ(testing::answer(db->Scan(data)), hit("L", "logical"));
}

TEST(Search, PassedDeadlineIsNeverClean) {
  auto db = buildFrom({{"a.ndb", "B:0:*:41424344\n"}});
  std::string data = "xxABCDxx";
  auto late = scanBodies(*db, data, detect(data), false, scanState::clock::now() - std::chrono::seconds(1));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrTimeUp()));
  const auto inTime = scanState::clock::now() + std::chrono::seconds(20);
  EXPECT_EQ(testing::answer(scanBodies(*db, data, detect(data), false, inTime)), hit("B", "body"));
}

// Past the bound on the starts a stage holds, which only a database of wide
// gaps can reach, a scan is never clean; a body signature found is still
// reported.
TEST(Search, PastTheMemoryBoundNothingIsClean) {
  const testing::wideGaps flood = testing::wideGapFlood();
  auto cut = buildFrom({{"a.ldb", flood.ldb}})->Scan(flood.data);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(ErrTooManyHits()));
  auto withBody = buildFrom({{"a.ldb", flood.ldb}, {"b.ndb", "Body:0:*:6461\n"}});
  EXPECT_EQ(testing::answer(withBody->Scan(flood.data)), hit("Body", "body"));
}

TEST(Search, UnanchoredSegmentsAndGaps) {
  struct Case {
    const char* body;
    const char* data;
    bool found;
  } cases[] = {
      {"41424344{2-4}4546", "ABCDxxEF", true},
      {"41424344{2-4}4546", "ABCDxxxxxEF", false},
      {"41424344*4546", "ABCD......EF", true},
      {"4546{2-4}41424344", "EFxxxABCD", true},
      {"4546{2-4}41424344", "EFxABCD", false},
      {"4?46{1}41424344", "EFxABCD", true},       // nibble-only prefix segment: no key
      {"(45|46)46[1-2]41424344", "FFxABCD", true},
      {"3132??33*41424344{-3}4748", "12x3 ABCD GH", true},
      {"3132??33*41424344{-3}4748", "12x3 ABCD  xxGH", false},
  };
  for (const Case& c : cases) {
    auto db = buildFrom({{"a.ndb", std::string("B:0:*:") + c.body + "\n"}});
    EXPECT_EQ(testing::answer(db->Scan(c.data)).has_value(), c.found) << c.body << " in " << c.data;
  }
}

TEST(Search, PickKey) {
  auto key = pickKey(std::string("\x01\x08" "ABCDEFGH", 10), false);
  EXPECT_EQ(key.lit, "ABCDEFGH");
  key = pickKey(std::string("\x01\x09" "AAAAAAAAB", 11), false);
  EXPECT_EQ(key.lit, "AAAAAAAB");  // 33 + ... beats eight equal bytes
  key = pickKey(std::string("\x01\x05" "AbCdE", 7), true);
  EXPECT_EQ(key.lit, "abcde");  // compared folded
  EXPECT_TRUE(key.fold);
  key = pickKey(std::string("\x01\x02\x20\xCC", 4), false);
  EXPECT_EQ(key.lit, "\x20\xCC");  // fillers only, and still a key
  key = pickKey(std::string("\x02\x40\xF0", 3), false);
  EXPECT_FALSE(key.ok);
}

class TempFiles : public ::testing::Test {
 protected:
  base::testing::TempDir temp_{"clamav-scan"};
  std::string dir_ = temp_.path().string();
};

TEST_F(TempFiles, ScanFileLimitsAndKinds) {
  auto db = buildFrom({{"a.hdb", base::Md5Hex("xyz") + ":3:H\n"}});
  std::string exact = dir_ + "/exact", over = dir_ + "/over";
  for (auto [path, size] : {std::pair{exact, 104857600}, std::pair{over, 104857601}}) {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    ::close(fd);
  }
  auto ok = db->ScanFile(exact);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, std::nullopt);
  auto big = db->ScanFile(over);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(ErrTooLarge()));
  EXPECT_EQ(big.error().message(), "archivo demasiado grande para ClamAV");

  auto dir = db->ScanFile(dir_);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "no es un archivo regular");
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto pipe = db->ScanFile(fifo);
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().message(), "no es un archivo regular");
  // The system's error comes back with its errno, so callers can tell a vanished file apart.
  auto missing = db->ScanFile(dir_ + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/missing: No such file or directory");

  std::string small = dir_ + "/small";
  std::ofstream(small) << "xyz";
  auto found = db->ScanFile(small);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, hit("H", "hash"));
}

TEST(ScanFile, ReadsPastTheSizeFstatGave) {
  // The files of /proc report a size of 0 and hold more: the buffer grows
  // until the reads reach the end, so a line far from the start is found.
  auto db = buildFrom({{"a.ndb", "State:0:*:0a53746174653a\n"}});
  auto found = db->ScanFile("/proc/self/status");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, hit("State", "body"));
}

}  // namespace
}  // namespace clamav

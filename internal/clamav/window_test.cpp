// Scanning window by window must find exactly what a scan of the whole buffer
// finds: matches that straddle window borders, offsets from the end, hashes,
// counts gathered over several windows, PCRE texts and normalised text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <span>

#include "internal/base/hash.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/clamav/clamav_testing.h"
#include "internal/clamav/matcher.h"
#include "internal/clamav/source.h"

namespace clamav {
namespace {

using testing::buildFrom;
using testing::fixture;
using testing::hex;

// Window sizes that put borders at every few bytes, and some larger ones.
constexpr size_t kWindows[] = {1, 2, 3, 7, 16, 61, 256, 4096};

class Windowed : public ::testing::Test {
 protected:
  // Scans data whole, then through memory and file sources with every window
  // size; every answer must be want.
  void expectEverywhere(const std::vector<std::pair<std::string, std::string>>& db, const std::string& data,
                        const std::optional<Detection>& want, const std::string& label,
                        std::span<const size_t> windows = kWindows) {
    auto built = buildFrom(db);
    ASSERT_FALSE(built->Stats.Skipped) << label << ": a line was refused";
    ASSERT_EQ(testing::answer(built->Scan(data)), want) << label << " (whole buffer)";
    std::string path = temp_.Write("data", data);
    for (size_t w : windows) {
      memorySource source(data);
      EXPECT_EQ(testing::answer(scanSource(*built, source, w)), want) << label << " window " << w;
      auto fromFile = scanFile(*built, path, w);
      ASSERT_TRUE(fromFile) << fromFile.error().message();
      EXPECT_EQ(*fromFile, want) << label << " file window " << w;
    }
  }

  base::testing::TempDir temp_{"clamav-window"};
};

Detection hit(const std::string& name, const char* kind) { return Detection{name, kind}; }

TEST_F(Windowed, BodiesAcrossBordersAtStartAndEnd) {
  const std::string filler(97, 'x');
  struct Case {
    const char* body;
    std::string match;
  } cases[] = {
      {"4142434445464748", "ABCDEFGH"},
      {"41424344{2-4}45464748", "ABCD..EFGH"},
      {"41424344*45464748", "ABCD" + std::string(40, '.') + "EFGH"},  // the gap spans several windows
      {"3132??33*41424344{-3}4748", "12x3 ABCD GH"},                  // unanchored first segment
      {"4?46{1}41424344", "EFxABCD"},                                  // a first segment without a search key
      {"(45|46)46[1-2]41424344", "FFxABCD"},
  };
  for (const Case& c : cases) {
    auto db = std::vector<std::pair<std::string, std::string>>{{"a.ndb", std::string("B:0:*:") + c.body + "\n"}};
    // At the very start, at every offset around the first borders, and at the very end.
    for (size_t at : {size_t{0}, size_t{1}, size_t{5}, size_t{14}, size_t{15}, size_t{59}, size_t{60}, filler.size()}) {
      std::string data = filler.substr(0, at) + c.match + filler.substr(at);
      expectEverywhere(db, data, hit("B", "body"), std::string(c.body) + " at " + std::to_string(at));
    }
    std::string broken = c.match;
    broken.back() = '!';
    expectEverywhere(db, filler + broken + filler, std::nullopt, std::string(c.body) + " broken");
  }
}

TEST_F(Windowed, OffsetsFromTheEndAndTheStart) {
  std::string data = std::string(50, 'x') + "ABCDEFGH" + std::string(43, 'y');  // ABCD starts 51 bytes before the end
  expectEverywhere({{"a.ndb", "E:0:EOF-51:41424344\n"}}, data, hit("E", "body"), "EOF-51");
  expectEverywhere({{"a.ndb", "E:0:EOF-52:41424344\n"}}, data, std::nullopt, "EOF-52");
  expectEverywhere({{"a.ndb", "E:0:EOF-53,2:41424344\n"}}, data, hit("E", "body"), "EOF-53,2");
  expectEverywhere({{"a.ndb", "A:0:50:41424344\n"}}, data, hit("A", "body"), "absolute 50");
  expectEverywhere({{"a.ldb", "L;Target:0;0;EOF-51:41424344\n"}}, data, hit("L", "logical"), "ldb EOF-51");
}

TEST_F(Windowed, HashesAndAllowList) {
  std::string data = std::string(300, 'z') + "ABCD";
  std::string size = std::to_string(data.size());
  expectEverywhere({{"a.hdb", base::Md5Hex(data) + ":" + size + ":M\n"}}, data, hit("M", "hash"), "md5");
  expectEverywhere({{"a.hsb", base::Sha1Hex(data) + ":*:S1\n"}}, data, hit("S1", "hash"), "sha1 any size");
  expectEverywhere({{"a.hsb", base::Sha256Hex(data) + ":" + size + ":S2\n"}, {"a.ndb", "B:0:*:41424344\n"}}, data,
                   hit("S2", "hash"), "sha256 before bodies");
  expectEverywhere({{"a.ndb", "B:0:*:41424344\n"}, {"a.sfp", base::Sha256Hex(data) + ":*:ok\n"}}, data,
                   std::nullopt, "allow list");
}

TEST_F(Windowed, ExecutableOffsetsAndSections) {
  std::string pe = fixture("hello.exe"), elf = fixture("hello.elf");
  fileInfo peInfo = detect(pe), elfInfo = detect(elf);
  const section& rdata = peInfo.sections[2];
  std::string sectionBytes = pe.substr(rdata.offset, rdata.size);
  expectEverywhere({{"a.mdb", std::to_string(rdata.size) + ":" + base::Md5Hex(sectionBytes) + ":Sect\n"}}, pe,
                   hit("Sect", "section"), "pe section md5");
  expectEverywhere({{"a.ndb", "Ep:1:EP+0:" + hex(pe.substr(peInfo.ep, 12)) + "\n"}}, pe, hit("Ep", "body"), "pe EP");
  expectEverywhere({{"a.ndb", "Ep:1:EP-16:" + hex(pe.substr(peInfo.ep - 16, 12)) + "\n"}}, pe, hit("Ep", "body"),
                   "pe EP-16");
  std::string last = hex(elf.substr(elfInfo.sections.back().offset + 1, 8));
  expectEverywhere({{"a.ndb", "Sl:6:SL+1:" + last + "\n"}}, elf, hit("Sl", "body"), "elf SL+1");
  expectEverywhere({{"a.ldb", "L;Engine:51-255,Target:6,NumberOfSections:" + std::to_string(elfInfo.sections.size()) +
                                 "-99;0;" + hex("Hello") + "\n"}},
                   elf, hit("L", "logical"), "elf sections block");
}

TEST_F(Windowed, LogicalCountsGatheredOverWindows) {
  // ABCD every 37 bytes: the occurrences fall in different windows.
  auto spaced = [](int times) {
    std::string data;
    for (int i = 0; i < times; ++i) data += std::string(33, '.') + "ABCD";
    return data + "--";
  };
  expectEverywhere({{"a.ldb", "L;Target:0;0>3;41424344\n"}}, spaced(4), hit("L", "logical"), "four");
  expectEverywhere({{"a.ldb", "L;Target:0;0>3;41424344\n"}}, spaced(3), std::nullopt, "three");
  expectEverywhere({{"a.ldb", "L;Target:0;0=20;41424344\n"}}, spaced(20), hit("L", "logical"), "every occurrence");
  expectEverywhere({{"a.ldb", "L;Target:0;0=8;41424344\n"}}, spaced(20), std::nullopt, "no cap at 8");
  // A two-segment sub-signature is counted once per completing end.
  expectEverywhere({{"a.ldb", "L;Target:0;0=3;41424344{30-40}41424344\n"}}, spaced(4), hit("L", "logical"),
                   "completing ends");
  // Hundreds of hits of both segments, in windows of every size.
  expectEverywhere({{"a.ldb", "L;Target:0;0=99;2e2e4142{-40}41424344\n"}}, spaced(100), hit("L", "logical"),
                   "many hits");
  expectEverywhere({{"a.ldb", "L;Target:0;0&1;41424344;" + hex("Wide") + "::wi\n"}},
                   spaced(2) + std::string("w\0I\0d\0E\0", 8) + spaced(1), hit("L", "logical"), "wide, no case");
}

TEST_F(Windowed, OccurrencesAfterManyCopies) {
  const std::string pat = "Q7#kLm9!Zx2@Vb4$", p = hex(pat);
  const std::string data = testing::copiesOf(pat, 65);
  const size_t last = data.rfind(pat), before = data.rfind(pat, last - 1);
  const std::string eof = "EOF-" + std::to_string(data.size() - last);
  struct Case {
    std::string line;
    std::optional<Detection> want;
  } cases[] = {
      {"A:0:" + std::to_string(last) + ":" + p + "\n", hit("A", "body")},
      {"E:0:" + eof + ":" + p + "\n", hit("E", "body")},
      {"F:0:" + std::to_string(before) + ":" + p + "{3-9}" + p + "\n", hit("F", "body")},
      {"U:0:" + std::to_string(last - 3) + ":2e?e{1}" + p + "\n", hit("U", "body")},
      {"M:0:" + std::to_string(last + 1) + ":" + p + "\n", std::nullopt},
  };
  for (const Case& c : cases) expectEverywhere({{"a.ndb", c.line}}, data, c.want, c.line);
  expectEverywhere({{"a.ldb", "L;Target:0;0>1;" + std::to_string(before) + "," + std::to_string(last - before) + ":" +
                                  p + "\n"}},
                   data, hit("L", "logical"), "ldb count");
}

// The unanchored segments of many patterns, whose bounds together exceed
// the buffer, so that all their keys are looked for in one walk: exact,
// case-insensitive and keyless ones, each completing only for pattern 17.
TEST_F(Windowed, UnanchoredSegmentsOfManyPatterns) {
  struct Kind {
    std::string line;  // with $i for the pattern's number and $F, $S for its segments' hex
    std::string second;
    size_t varies;      // the byte of second that goes up with the pattern's number
    std::string found;  // the second segment of pattern 17 as the data holds it
    const char* name;
    const char* kind;
  } kinds[] = {
      {"B$i:0:*:$F*$S\n", "#A", 1, "#R", "B17", "body"},
      {"L$i;Target:0;0;$F*$S::i\n", "ka", 1, "KR", "L17", "logical"},
      // A run of its own whose 4-byte windows cannot anchor: a key of five bytes.
      {"W$i:0:*:$F*$S\n", std::string("\0\0A\0\0", 5), 2, std::string("\0\0R\0\0", 5), "W17", "body"},
      {"K$i:0:*:$F*(23|24)($S|7e)\n", "A", 0, "$R", "K17", "body"},
  };
  for (const Kind& k : kinds) {
    std::string lines, data = "..";
    for (int i = 0; i < 40; ++i) {
      std::string first = "F" + std::to_string(10 + i) + "!";
      std::string second = k.second;
      second[k.varies] = static_cast<char>(second[k.varies] + (k.second == "ka" ? i % 26 : i));
      std::string line = k.line;
      for (auto [from, to] : {std::pair<std::string, std::string>{"$i", std::to_string(i)}, {"$F", hex(first)},
                              {"$S", hex(second)}}) {
        line.replace(line.find(from), from.size(), to);
      }
      lines += line;
      data += first + ".";
    }
    data += std::string(60, '.') + k.found + std::string(30, '.');
    const char* file = k.kind == std::string("body") ? "a.ndb" : "a.ldb";
    expectEverywhere({{file, lines}}, data, hit(k.name, k.kind), k.name);
    std::string without = data;
    without.replace(without.find(k.found), k.found.size(), "..");
    expectEverywhere({{file, lines}}, without, std::nullopt, std::string(k.name) + " missing");
  }
}

TEST_F(Windowed, PcreTextsCrossBorders) {
  std::string data = std::string(40, '.') + "ABCD" + std::string(29, '.') + "Hello,   ClamAV\xE9 world" + "..";
  expectEverywhere({{"a.ldb", "P;Target:0;0&1;41424344;0/Hello,\\s+Clam[A-Z]{2}\\x{e9}/\n"}}, data,
                   hit("P", "logical"), "pcre");
  expectEverywhere({{"a.ldb", "P;Target:0;0&1=2;41424344;0/[A-Z][a-z]+/\n"}}, data, hit("P", "logical"),
                   "pcre count");
  expectEverywhere({{"a.ldb", "P;Target:0;0&1;41424344;EOF-9:0/^ world/\n"}}, data, std::nullopt,
                   "pcre window start");
}

TEST_F(Windowed, NormalisedTextAcrossCheckpoints) {
  // Text longer than the normaliser's 64 KiB checkpoints, with whitespace
  // runs and NUL-free capitals around them, and the match past them.
  std::mt19937 rng(5);
  std::string text;
  while (text.size() < 200000) {
    switch (rng() % 6) {
      case 0: text += std::string(1 + rng() % 9, ' '); break;
      case 1: text += "\r\n\t"; break;
      default: text += static_cast<char>('A' + rng() % 26); text += static_cast<char>('a' + rng() % 26);
    }
  }
  std::string data = text + "HELLO \t\r\n World" + text;
  const size_t windows[] = {4096, 65536 + 7, 100000};
  expectEverywhere(
      {{"a.ndb", "T:7:*:" + hex("zq hello world") + "\n"}, {"b.ndb", "T2:7:*:" + hex("hello world") + "\n"}}, data,
      hit("T2", "body"), "text", windows);
  expectEverywhere({{"a.ldb", "L;Target:7;0;" + hex("hello world") + "\n"}}, data, hit("L", "logical"), "text ldb",
                   windows);
  // A short text crosses every border.
  expectEverywhere({{"a.ndb", "T:7:*:" + hex("x hello world y") + "\n"}}, "X  HELLO\t \nWORLD \r\n Y..",
                   hit("T", "body"), "short text");
}

TEST(Sources, NormalizedReadsMatchTheWholeText) {
  std::mt19937 rng(9);
  const std::string alphabet = std::string("aZ \t\r\n\0\x80", 8);
  std::string raw;
  for (int i = 0; i < 300000; ++i) raw += alphabet[rng() % alphabet.size()];
  std::string whole = normalize(raw);
  memorySource source(raw);
  for (size_t chunk : {size_t{100}, size_t{65536}, size_t{1} << 20}) {
    normalizedSource text(source, chunk);
    ASSERT_EQ(text.size(), static_cast<int64_t>(whole.size()));
    std::string scratch;
    for (int64_t at : {int64_t{0}, int64_t{1}, int64_t{65535}, int64_t{65536}, int64_t{131071}, text.size() - 3}) {
      EXPECT_EQ(text.read(at, 5000, scratch), std::string_view(whole).substr(at, 5000)) << at << " chunk " << chunk;
    }
    EXPECT_EQ(text.read(text.size(), 10, scratch), "");
  }
}

TEST(Sources, FileThatShrankIsAnError) {
  base::testing::TempDir temp("clamav-source");
  std::string path = temp.Write("f", "0123456789");
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  fileSource file(fd, 20, path);  // as if the file had 20 bytes when it was measured
  std::string scratch;
  EXPECT_EQ(file.read(2, 4, scratch), "2345");
  EXPECT_FALSE(file.error());
  EXPECT_EQ(file.read(8, 10, scratch), std::string("89\0\0\0\0\0\0\0\0", 10));
  ASSERT_TRUE(file.error());
  EXPECT_EQ(file.error()->message(), "read " + path + ": el archivo se acortó durante el análisis");
  ::close(fd);
}

// The production window on a file a few windows long: matches across the
// borders of 4 MiB windows that each run their anchor pass in two tasks.
TEST_F(Windowed, LargeFileWithTheDefaultWindow) {
  std::string data(9 << 20, '\0');
  const size_t border = 4 << 20;
  data.replace(border - 3, 8, "ABCDEFGH");
  data.replace(2 * border - 2, 10, "12x3 ABCD ");
  data.replace(data.size() - 6, 6, "WXYZ..");
  std::string path = temp_.Write("large", data);
  struct Case {
    const char* db;
    std::optional<Detection> want;
  } cases[] = {
      {"B:0:*:4142434445464748\n", hit("B", "body")},
      {"U:0:*:3132??33*41424344\n", hit("U", "body")},
      {"E:0:EOF-6:5758595a\n", hit("E", "body")},
      {"E:0:EOF-7:5758595a\n", std::nullopt},
  };
  for (const Case& c : cases) {
    auto db = buildFrom({{"a.ndb", c.db}});
    auto got = db->ScanFile(path);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.db;
    EXPECT_EQ(testing::answer(db->Scan(data)), c.want) << c.db;
  }
}

}  // namespace
}  // namespace clamav

// Real ClamAV as the oracle: the same signatures and files go through
// clamscan --allmatch (and sigtool --test-sigs for match offsets) and through
// this package; the hit sets must agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "internal/base/hash.h"
#include "internal/base/strings.h"
#include "internal/clamav/matcher.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"
#include "internal/clamav/clamav_testing.h"

namespace clamav {
namespace {

using testing::fixture;
using testing::hex;

// A ClamAV tool's standard output; its exit status tells whether it found
// something, so it is not checked here.
std::string run(const std::vector<std::string>& argv) { return base::testing::RunTool(argv).out; }

struct sig {
  std::string ext;   // database file extension
  std::string line;  // the line; its name starts with "Test."
  std::string name() const {
    size_t end = line.find_first_of(ext == ".ldb" ? ";" : ":");
    if (ext == ".hdb" || ext == ".hsb") return line.substr(line.rfind(':') + 1);
    if (ext == ".mdb") return line.substr(line.rfind(':') + 1);
    return line.substr(0, end);
  }
};

class Oracle : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTOR_REQUIRE_TOOL("clamscan");
    VANTOR_REQUIRE_TOOL("sigtool");
    std::filesystem::create_directory(dir_ + "/db");
  }

  std::string addFile(const std::string& name, const std::string& data) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << data;
    files_.push_back({path, data});
    return path;
  }

  // Names that clamscan reports per file, without the ".UNOFFICIAL" suffix.
  std::map<std::string, std::set<std::string>> clamscan(const std::vector<sig>& sigs) {
    std::map<std::string, std::string> byExt;
    for (const sig& s : sigs) byExt[s.ext] += s.line + "\n";
    std::filesystem::remove_all(dir_ + "/db");
    std::filesystem::create_directory(dir_ + "/db");
    for (const auto& [ext, text] : byExt) std::ofstream(dir_ + "/db/test" + ext) << text;
    std::vector<std::string> command = {"clamscan", "--allmatch", "--no-summary", "--scan-archive=no", "-d", dir_ + "/db"};
    for (const auto& f : files_) command.push_back(f.first);
    std::map<std::string, std::set<std::string>> found;
    std::istringstream out(run(command));
    for (std::string line; std::getline(out, line);) {
      const std::string tail = ".UNOFFICIAL FOUND";
      size_t colon = line.rfind(": ");
      if (colon == std::string::npos || !line.ends_with(tail)) continue;
      std::string name = line.substr(colon + 2, line.size() - colon - 2 - tail.size());
      if (name.starts_with("Test.")) found[line.substr(0, colon)].insert(name);
    }
    return found;
  }

  // This package's answer, one signature at a time, since Scan stops at the first hit.
  std::map<std::string, std::set<std::string>> ours(const std::vector<sig>& sigs) {
    std::map<std::string, std::set<std::string>> found;
    for (const sig& s : sigs) {
      auto db = testing::buildFrom({{"test" + s.ext, s.line + "\n"}});
      EXPECT_FALSE(db->Stats.Skipped) << "refused: " << s.line;
      for (const auto& [path, data] : files_) {
        if (auto hit = testing::answer(db->Scan(data))) found[path].insert(hit->Name);
      }
    }
    return found;
  }

  // This package's answer with all the signatures in one database, which is
  // how segments several signatures share are searched once for all.
  std::map<std::string, std::string> oursTogether(const std::vector<sig>& sigs) {
    std::map<std::string, std::string> byExt;
    for (const sig& s : sigs) byExt["test" + s.ext] += s.line + "\n";
    auto db = testing::buildFrom({byExt.begin(), byExt.end()});
    EXPECT_FALSE(db->Stats.Skipped) << "a line was refused";
    std::map<std::string, std::string> found;
    for (const auto& [path, data] : files_) {
      if (auto hit = testing::answer(db->Scan(data))) found[path] = hit->Name;
    }
    return found;
  }

  void compare(const std::vector<sig>& sigs) {
    auto want = clamscan(sigs);
    ASSERT_FALSE(want.empty()) << "clamscan found nothing: did it refuse the database?";
    auto got = ours(sigs);
    for (const auto& f : files_) {
      EXPECT_EQ(got[f.first], want[f.first]) << "file " << f.first;
    }
  }

  // sigs and Test.Hidden, a logical signature of two 6-byte sub-signatures
  // whose bytes close the files that addClosedByHidden writes.
  static std::vector<sig> withHidden(std::vector<sig> sigs) {
    sigs.push_back({".ldb", "Test.Hidden;Target:0;0&1;" + hex("Hidden") + ";" + hex("Closes")});
    return sigs;
  }
  std::string addClosedByHidden(const std::string& data) { return addFile("hidden.bin", data + "HiddenCloses"); }

  // clamscan and this package, all of sigs and Test.Hidden in one database,
  // name Test.Hidden alone in the file at path: the scan reached its end.
  void expectOnlyHidden(const std::vector<sig>& sigs, const std::string& path) {
    EXPECT_EQ(clamscan(withHidden(sigs))[path], (std::set<std::string>{"Test.Hidden"}));
    EXPECT_EQ(oursTogether(withHidden(sigs))[path], "Test.Hidden");
  }

  base::testing::TempDir temp_{"clamav-oracle"};
  std::string dir_ = temp_.path().string();
  std::vector<std::pair<std::string, std::string>> files_;
};

std::string hexAt(const std::string& data, size_t at, size_t len) { return hex(data.substr(at, len)); }

// n random bytes from 0x21 to 0x7a.
std::string randomPrintable(std::mt19937& rng, size_t n) {
  std::string out(n, ' ');
  for (char& c : out) c = static_cast<char>(0x21 + rng() % 0x5a);
  return out;
}

// Signature i's "(xx|yy)": two distinct bytes from 0x60 up, never 0x8b (nor
// 0x45: an alternative that the key ends with slows clamscan down), and no
// two signatures alike.
std::string alternativesFor(int i) {
  std::vector<char> bytes;
  for (int b = 0x60; b < 0x100; ++b) {
    if (b != 0x8b) bytes.push_back(static_cast<char>(b));
  }
  const int n = static_cast<int>(bytes.size());
  return "(" + hex(std::string(1, bytes[i % n])) + "|" + hex(std::string(1, bytes[(i % n + 1 + i / n) % n])) + ")";
}

TEST_F(Oracle, BodySignaturesOnExecutables) {
  std::string elf = fixture("hello.elf"), pe = fixture("hello.exe");
  addFile("hello.elf", elf);
  addFile("hello.exe", pe);
  std::string text = "Plain text file.\nVantor test fixture: Hello, ClamAV World\n";
  addFile("note.txt", text);

  const std::string banner = "Vantor test fixture: Hello, ClamAV World";
  const std::string b = hex(banner);
  size_t elfAt = elf.find(banner), peAt = pe.find(banner);
  fileInfo elfInfo = detect(elf), peInfo = detect(pe);
  std::string n = std::to_string(elfAt);
  std::vector<sig> sigs = {
      {".ndb", "Test.Literal:0:*:" + b},
      {".ndb", "Test.Wild:0:*:" + b.substr(0, 8) + "????" + b.substr(12, 20)},
      {".ndb", "Test.Nibble:0:*:" + b.substr(0, 8) + "7?" + b.substr(10, 10) + "?5"},
      {".ndb", "Test.Alt:0:*:" + b.substr(0, 12) + "(6f|72)" + b.substr(14, 10)},
      {".ndb", "Test.AltHit:0:*:" + b.substr(0, 12) + "(20|72)" + b.substr(14, 10)},
      {".ndb", "Test.NegAlt:0:*:" + b.substr(0, 12) + "!(6f|74)" + b.substr(14, 10)},
      {".ndb", "Test.NegAltMiss:0:*:" + b.substr(0, 12) + "!(6f|72)" + b.substr(14, 10)},
      {".ndb", "Test.Gap:0:*:" + b.substr(0, 12) + "{10-20}" + b.substr(40, 12)},
      {".ndb", "Test.GapMiss:0:*:" + b.substr(0, 12) + "{30-40}" + b.substr(40, 12)},
      {".ndb", "Test.Star:0:*:" + b.substr(0, 12) + "*" + hex("World")},
      {".ndb", "Test.Fixed:0:*:" + b.substr(0, 12) + "{14}" + b.substr(40, 12)},
      {".ndb", "Test.Abs:0:" + n + ":" + b},
      {".ndb", "Test.AbsMiss:0:" + std::to_string(elfAt + 1) + ":" + b},
      {".ndb", "Test.Shift:0:" + std::to_string(elfAt - 3) + ",5:" + b},
      {".ndb", "Test.Eof:0:EOF-" + std::to_string(elf.size() - elfAt) + ":" + b},
      {".ndb", "Test.EpElf:6:EP+0:" + hexAt(elf, elfInfo.ep, 12)},
      {".ndb", "Test.EpPe:1:EP+0:" + hexAt(pe, peInfo.ep, 12)},
      {".ndb", "Test.EpMinus:1:EP-16:" + hexAt(pe, peInfo.ep - 16, 12)},
      {".ndb", "Test.EpWrongType:6:EP+0:" + hexAt(pe, peInfo.ep, 12)},
      {".ndb", "Test.PeSection:1:S2+" + std::to_string(peAt - peInfo.sections[2].offset) + ":" + b},
      {".ndb", "Test.PeInSection:1:SE2:" + b},
      {".ndb", "Test.ElfLastSection:6:SL+1:" + hexAt(elf, elfInfo.sections.back().offset + 1, 8)},
      {".ndb", "Test.TypePe:1:*:" + b},
      {".ndb", "Test.TypeElf:6:*:" + b},
      {".ldb", "Test.Ldb.And;Target:0;0&1;" + hex("Vantor") + ";" + hex("ClamAV World")},
      {".ldb", "Test.Ldb.Or;Target:0;0|1;" + hex("Vantor") + ";" + hex("not present anywhere")},
      {".ldb", "Test.Ldb.Count;Target:0;0>1;" + hex("Hello")},
      {".ldb", "Test.Ldb.Distinct;Target:0;(0|1)>0,2;" + hex("Vantor") + ";" + hex("missing text")},
      {".ldb", "Test.Ldb.Equal;Target:0;0=1&1;" + hex("Vantor") + ";" + hex("World")},
      {".ldb", "Test.Ldb.NoCase;Target:0;0;" + hex("VANTOR TEST FIXTURE") + "::i"},
      {".ldb", "Test.Ldb.CaseMiss;Target:0;0;" + hex("VANTOR TEST FIXTURE")},
      {".ldb", "Test.Ldb.Elf;Target:6;0;" + hex("Vantor")},
      {".ldb", "Test.Ldb.Pe;Target:1;0;" + hex("Vantor")},
      {".ldb", "Test.Ldb.Size;Engine:51-255,Target:0,FileSize:" + std::to_string(elf.size()) + "-" +
                   std::to_string(elf.size()) + ";0;" + hex("Vantor")},
      {".ldb", "Test.Ldb.Sections;Engine:51-255,Target:1,NumberOfSections:10-10;0;" + hex("Vantor")},
      {".ldb", "Test.Ldb.EntryPoint;Engine:51-255,Target:1,EntryPoint:" + std::to_string(peInfo.ep) + "-" +
                   std::to_string(peInfo.ep) + ";0;" +
                   hex("Vantor")},
      {".ldb", "Test.Ldb.Offset;Target:0;0;" + n + ":" + hex("Vantor")},
      {".ldb", "Test.Ldb.Pcre;Target:0;0&1;" + hex("Vantor") + ";0/Hello,\\s+Clam[A-Z]{2}/"},
      {".ldb", "Test.Ldb.PcreMiss;Target:0;0&1;" + hex("Vantor") + ";0/Hello,\\s+clamav/"},
      {".ldb", "Test.Ldb.PcreNoCase;Target:0;0&1;" + hex("Vantor") + ";0/hello,\\s+clamav/i"},
      {".ldb", "Test.Ldb.PcreAnchored;Target:0;0&1;" + hex("Vantor") + ";" + n + ":0/Vantor/A"},
      {".ldb", "Test.Ldb.PcreAnchoredMiss;Target:0;0&1;" + hex("Vantor") + ";" + std::to_string(elfAt + 1) +
                   ":0/Vantor/A"},
  };
  compare(sigs);
}

TEST_F(Oracle, WideAndTextForms) {
  std::string wide;
  for (char c : std::string("Wide Marker text")) wide += std::string{c, '\0'};
  addFile("wide.bin", "\x01\x02" + wide + "\x03");
  addFile("upper.txt", "SOME UPPER CASE Marker text\n");
  std::vector<sig> sigs = {
      {".ldb", "Test.Wide;Target:0;0;" + hex("Wide Marker") + "::w"},
      {".ldb", "Test.WideAscii;Target:0;0;" + hex("Marker text") + "::wa"},
      {".ldb", "Test.WideNoCase;Target:0;0;" + hex("WIDE MARKER") + "::wi"},
      {".ldb", "Test.AsciiOnly;Target:0;0;" + hex("Wide Marker")},
  };
  compare(sigs);
}

TEST_F(Oracle, HashesAllowAndIgnore) {
  std::string pe = fixture("hello.exe"), elf = fixture("hello.elf");
  addFile("hello.exe", pe);
  std::string elfPath = addFile("hello.elf", elf);
  fileInfo peInfo = detect(pe);
  std::string rdata = pe.substr(peInfo.sections[2].offset, peInfo.sections[2].size);
  std::string size = std::to_string(pe.size());
  std::vector<sig> sigs = {
      {".hdb", base::Md5Hex(pe) + ":" + size + ":Test.Md5"},
      {".hdb", base::Sha1Hex(pe) + ":*:Test.Sha1Any:73"},
      {".hsb", base::Sha256Hex(pe) + ":" + size + ":Test.Sha256"},
      {".hdb", base::Md5Hex(pe) + ":" + std::to_string(pe.size() + 1) + ":Test.Md5WrongSize"},
      {".mdb", std::to_string(rdata.size()) + ":" + base::Md5Hex(rdata) + ":Test.Section"},
      {".msb", std::to_string(rdata.size()) + ":" + base::Sha256Hex(rdata) + ":Test.SectionSha256"},
  };
  compare(sigs);

  // An allow-listed file is clean; an ignored name never reports.
  std::vector<sig> allowed = {{".hdb", base::Md5Hex(elf) + ":*:Test.ElfHash:73"},
                              {".ndb", "Test.ElfBody:0:*:" + hex("Vantor test")},
                              {".ndb", "Test.Ignored:0:*:" + hex("Vantor test")},
                              {".ign2", "Test.Ignored"},
                              {".sfp", base::Sha256Hex(elf) + ":" + std::to_string(elf.size()) + ":Allowed"}};
  auto want = clamscan(allowed);
  EXPECT_TRUE(want[elfPath].empty());
  EXPECT_EQ(want[dir_ + "/hello.exe"], (std::set<std::string>{"Test.ElfBody"}));
  auto db = testing::buildFrom({{"a.hdb", allowed[0].line + "\n"}, {"a.ndb", allowed[1].line + "\n" + allowed[2].line + "\n"},
                                {"a.ign2", allowed[3].line + "\n"}, {"a.sfp", allowed[4].line + "\n"}});
  EXPECT_EQ(testing::answer(db->Scan(elf)), std::nullopt);
  auto ignoredOnly = testing::buildFrom({{"a.ndb", allowed[2].line + "\n"}, {"a.ign2", allowed[3].line + "\n"}});
  EXPECT_EQ(testing::answer(ignoredOnly->Scan(pe)), std::nullopt);
}

// A signature whose occurrence at its offset comes after 64 others of its
// bytes: exact offsets, offsets from the end, shifts, later segments,
// logical counts and case-insensitive forms.
TEST_F(Oracle, OccurrencesAfterManyCopies) {
  const std::string pat = "Q7#kLm9!Zx2@Vb4$";
  const std::string data = testing::copiesOf(pat, 65);
  addFile("copies.bin", data);
  const size_t last = data.rfind(pat), before = data.rfind(pat, last - 1);
  const std::string p = hex(pat), eof = "EOF-" + std::to_string(data.size() - last);
  auto at = [](size_t pos) { return std::to_string(pos); };
  std::vector<sig> sigs = {
      {".ndb", "Test.Abs:0:" + at(last) + ":" + p},
      {".ndb", "Test.AbsMiss:0:" + at(last + 1) + ":" + p},
      {".ndb", "Test.Eof:0:" + eof + ":" + p},
      {".ndb", "Test.EofMiss:0:EOF-" + std::to_string(data.size() - last + 1) + ":" + p},
      {".ndb", "Test.Shift:0:" + at(last - 2) + ",4:" + p},
      {".ndb", "Test.SecondSegment:0:" + at(before) + ":" + p + "{3-9}" + p},
      {".ndb", "Test.FirstSegment:0:" + eof + ":" + p + "{-4}" + hex("tail")},
      {".ndb", "Test.Unanchored:0:" + at(last - 3) + ":2e?e{1}" + p},
      {".ldb", "Test.Ldb.Eof;Target:0;0;" + eof + ":" + p},
      {".ldb", "Test.Ldb.Two;Target:0;0>1;" + at(before) + "," + at(last - before) + ":" + p},
      {".ldb", "Test.Ldb.Three;Target:0;0>2;" + at(before) + "," + at(last - before) + ":" + p},
      {".ldb", "Test.Ldb.Follow;Target:0;0;" + at(before) + ":" + p + "{3-9}" + p},
      {".ldb", "Test.Ldb.NoCase;Target:0;0;" + eof + ":" + hex(base::ToLowerASCII(pat)) + "::i"},
  };
  compare(sigs);
}

// Every occurrence counts, however many come before it: a later segment
// right after the 257th or the 999th copy of the first, a middle segment's
// 300th copy, offsets from the end past 300 copies, and counts above 8.
TEST_F(Oracle, EveryOccurrenceReachedAndCounted) {
  const std::string a = "Q7#kLm9!Zx2@Vb4$", b = "R8^jNp0?Yw3%Uc5&", c = "S9*hMq1=Xv4_Td6+";
  auto repeated = [](const std::string& bytes, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += bytes;
    return out;
  };
  addFile("after256.bin", repeated(a, 256) + b + "..");
  addFile("after257.bin", repeated(a, 257) + b + "..");
  addFile("after999.bin", repeated(a, 999) + b + a + "..");
  addFile("middle300.bin", "x" + a + repeated(b + "...", 299) + b + ".." + c + "..");
  addFile("copies70.bin", testing::copiesOf(a, 70));
  const std::string copies300 = testing::copiesOf(a, 300);
  addFile("copies300.bin", copies300);
  const size_t last = copies300.rfind(a), before = copies300.rfind(a, last - 1);
  const std::string pa = hex(a), pb = hex(b), pc = hex(c);
  const std::string eof = "EOF-" + std::to_string(copies300.size() - last);
  const std::string lastTwo = "EOF-" + std::to_string(copies300.size() - before) + "," + std::to_string(last - before);
  std::vector<sig> sigs = {
      {".ndb", "Test.Gap:0:*:" + pa + "{0-10}" + pb},
      {".ndb", "Test.Middle:0:*:" + pa + "{0-6000}" + pb + "{0-4}" + pc},
      {".ldb", "Test.Ldb.Gap;Target:0;0;" + pa + "{0-10}" + pb},
      {".ldb", "Test.Ldb.GapCount;Target:0;0>0,1;" + pa + "{0-10}" + pb},
      {".ldb", "Test.Ldb.GapAndEof;Target:0;0&1;" + pa + "{0-10}" + pb + ";EOF-18:" + pb},
      {".ldb", "Test.Ldb.GapNoCase;Target:0;0;" + hex(base::ToLowerASCII(a)) + "{0-10}" +
                   hex(base::ToLowerASCII(b)) + "::i"},
      {".ldb", "Test.Ldb.Eof;Target:0;0;" + eof + ":" + pa},
      {".ldb", "Test.Ldb.LastTwo;Target:0;0>1;" + lastTwo + ":" + pa},
      {".ldb", "Test.Ldb.AndEof;Target:0;0&1;" + pa + ";" + eof + ":" + pa},
      {".ldb", "Test.Ldb.NoCase;Target:0;0;" + eof + ":" + hex(base::ToLowerASCII(a)) + "::i"},
      {".ldb", "Test.Ldb.Over8;Target:0;0>8;" + pa},
      {".ldb", "Test.Ldb.Over10;Target:0;0>10;" + pa},
      {".ldb", "Test.Ldb.Exactly70;Target:0;0=70;" + pa},
      {".ldb", "Test.Ldb.Exactly71;Target:0;0=71;" + pa},
      {".ldb", "Test.Ldb.Ends;Target:0;0=300;" + pb + "{0-4}2e2e"},
      {".ldb", "Test.Ldb.OneEnd;Target:0;0=1;" + pa + "*" + pb},
      {".ldb", "Test.Ldb.ManyEnds;Target:0;0=300;" + pa + "*" + pb},
  };
  compare(sigs);
}

// Millions of occurrences of a first segment at no fixed stride, then what
// completes it once, then a plain body: bodies, sub-signatures, counts, gaps
// and offsets are all decided past them, as clamscan decides them.
TEST_F(Oracle, SignaturesAfterMillionsOfIrregularOccurrences) {
  const std::string a = "Q7#k", b = "R8^j", d = "S9*h", real = "Real signature:)";
  const int copies = 6000000;
  const std::string flood = testing::irregularCopies(a, copies, 0, 3);
  const std::string data = flood + "!!" + b + "::" + d + "::" + real + "..";
  addFile("flood.bin", data);
  const size_t lastA = flood.size() - a.size();
  const std::string pa = hex(a), pb = hex(b), gap = pa + "{2-8}" + pb;
  const std::string eof = "EOF-" + std::to_string(data.size() - lastA);
  std::vector<sig> sigs = {
      {".ndb", "Test.Real:0:*:" + hex(real)},
      {".ndb", "Test.Gap:0:*:" + gap},
      {".ndb", "Test.GapMiss:0:*:" + pa + "{3-8}" + pb},
      {".ndb", "Test.Star:0:*:" + pa + "*" + hex(d)},
      {".ndb", "Test.Eof:0:" + eof + ":" + gap},
      {".ndb", "Test.EofMiss:0:EOF-" + std::to_string(data.size() - lastA + 1) + ":" + gap},
      {".ndb", "Test.Shift:0:" + std::to_string(lastA - 3) + ",6:" + gap},
      {".ldb", "Test.Ldb.Sub;Target:0;0&1;" + gap + ";" + hex(real)},
      {".ldb", "Test.Ldb.Count;Target:0;0=" + std::to_string(copies) + ";" + pa},
      {".ldb", "Test.Ldb.CountMiss;Target:0;0=" + std::to_string(copies - 1) + ";" + pa},
      {".ldb", "Test.Ldb.Ends;Target:0;0=1;" + pa + "*" + pb},
      {".ldb", "Test.Ldb.NoCase;Target:0;0;" + hex(base::ToLowerASCII(a)) + "{2-8}" + hex(base::ToLowerASCII(b)) +
                   "::i"},
  };
  compare(sigs);
}

// 10,000 gapped signatures whose first segments occur at 6,000,000
// irregular places between them: the one completed after them, and a plain
// body, are found.
TEST_F(Oracle, ManyFirstSegmentsAtIrregularPlaces) {
  std::mt19937 rng(8);
  auto word = [&](char from) {
    std::string w(4, ' ');
    for (char& c : w) c = static_cast<char>(from + rng() % 26);
    return w;
  };
  std::vector<std::string> firsts, seconds;
  std::vector<sig> sigs;
  for (int i = 0; i < 10000; ++i) {
    firsts.push_back(word('A'));
    seconds.push_back(word('a'));
    sigs.push_back({".ndb", "Test.Gap" + std::to_string(i) + ":0:*:" + hex(firsts[i]) + "{0-10}" + hex(seconds[i])});
  }
  const std::string real = "Real signature:)";
  sigs.push_back({".ndb", "Test.Real:0:*:" + hex(real)});
  std::string flood;
  for (int i = 0; i < 6000000; ++i) flood += std::string(rng() % 4, '\x01') + firsts[rng() % firsts.size()];
  const std::string completed = addFile("completed.bin", flood + firsts[4321] + ".." + seconds[4321] + ".." + real);
  const std::string clean = addFile("clean.bin", flood + ".." + real);
  auto theirs = clamscan(sigs);
  EXPECT_EQ(theirs[completed], (std::set<std::string>{"Test.Gap4321", "Test.Real"}));
  EXPECT_EQ(theirs[clean], (std::set<std::string>{"Test.Real"}));
  auto ours = oursTogether(sigs);
  EXPECT_EQ(ours[completed], "Test.Gap4321");
  EXPECT_EQ(ours[clean], "Test.Real");
}

// 200 bodies, with any offset and at offset 0, and 200 logical signatures
// share their first 8 bytes, which occur at a million irregular places:
// each is decided past them, once for all that share them.
TEST_F(Oracle, SharedFirstSegmentAtIrregularPlaces) {
  const std::string shared = "Shared8!", real = "Real signature:)";
  auto tail = [](int i) { return "tail" + std::to_string(1000 + i); };
  std::vector<sig> bodies, logicals;
  for (int i = 0; i < 200; ++i) {
    bodies.push_back({".ndb", "Test.Star" + std::to_string(i) + ":0:*:" + hex(shared) + "*" + hex(tail(i))});
    logicals.push_back({".ldb", "Test.Ldb" + std::to_string(i) + ";Target:0;0=1000000&1;" + hex(shared) + ";" +
                                    hex(tail(i))});
  }
  for (int i = 0; i < 200; ++i)
    bodies.push_back({".ndb", "Test.AtStart" + std::to_string(i) + ":0:0:" + hex(shared) + "{-64}" + hex(tail(i))});
  bodies.push_back({".ndb", "Test.Real:0:*:" + hex(real)});
  const std::string flood = testing::irregularCopies(shared, 1000000, 1, 3);
  const std::string plain = addFile("flood.bin", flood + ".." + real);
  const std::string tailed = addFile("tail.bin", flood + ".." + tail(17) + ".." + real);
  const std::string start = addFile("start.bin", shared + ".." + tail(5) + flood + ".." + real);
  auto theirs = clamscan(bodies);
  EXPECT_EQ(theirs[plain], (std::set<std::string>{"Test.Real"}));
  EXPECT_EQ(theirs[tailed], (std::set<std::string>{"Test.Star17", "Test.Real"}));
  EXPECT_EQ(theirs[start], (std::set<std::string>{"Test.Star5", "Test.AtStart5", "Test.Real"}));
  auto ours = oursTogether(bodies);
  EXPECT_EQ(ours[plain], "Test.Real");
  EXPECT_EQ(ours[tailed], "Test.Star17");
  EXPECT_EQ(ours[start], "Test.Star5");
  // Counted: a million occurrences of the shared sub-signature, exactly.
  theirs = clamscan(logicals);
  EXPECT_EQ(theirs[tailed], (std::set<std::string>{"Test.Ldb17"}));
  EXPECT_EQ(theirs[start], std::set<std::string>{}) << "1,000,001 occurrences";
  ours = oursTogether(logicals);
  EXPECT_EQ(ours[tailed], "Test.Ldb17");
  EXPECT_FALSE(ours.contains(start));
}

// The 8 bytes 200 signatures share, every 9 bytes through 64 MiB, then a
// plain body: one verification a position serves them all, so the body is
// found within the stage's time, as clamscan finds it; and so it is when
// 2,000 signatures share them.
TEST_F(Oracle, SharedSegmentThroughTheLargestFile) {
  const std::string shared = "Shared8!", real = "Real signature:)";
  auto sharing = [&](int count) {
    std::vector<sig> sigs;
    for (int i = 0; i < count; ++i)
      sigs.push_back(
          {".ndb", "Test.Star" + std::to_string(i) + ":0:*:" + hex(shared) + "*" + hex("tail" + std::to_string(i))});
    sigs.push_back({".ndb", "Test.Real:0:*:" + hex(real)});
    return sigs;
  };
  const std::string path = addFile("shared64.bin", testing::irregularCopies(shared, (64 << 20) / 9, 1, 1) + real);
  EXPECT_EQ(clamscan(sharing(200))[path], (std::set<std::string>{"Test.Real"}));
  EXPECT_EQ(oursTogether(sharing(200))[path], "Test.Real");
  EXPECT_EQ(oursTogether(sharing(2000))[path], "Test.Real");
}

// A file crafted against many gapped signatures whose first segments all
// occur 64 times: each copy of a second segment is far from them, and tens
// of megabytes follow. The one plain signature at the start is still found,
// within the stage's time, because no pattern is searched through the file
// on its own.
TEST_F(Oracle, ManyPatternsWithManyHitsStayWithinTheStage) {
  const testing::craftedFile crafted = testing::manyPatternsWithManyHits(10000, 48 << 20);
  const std::string path = addFile("crafted.bin", crafted.data);
  std::ofstream(dir_ + "/db/test.ndb") << crafted.ndb;
  auto clamscan = base::testing::RunTool({"clamscan", "--no-summary", "-d", dir_ + "/db", path});
  EXPECT_NE(clamscan.out.find("Test.Plain.UNOFFICIAL FOUND"), std::string::npos) << clamscan.out << clamscan.err;
  auto db = testing::buildFrom({{"test.ndb", crafted.ndb}});
  auto found = db->Scan(crafted.data);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, (Detection{"Test.Plain", "body"}));
}

// Bodies begin with the same 8 bytes, each followed after a bounded gap by
// 8 bytes of its own; those occur once before and once after 16 MiB of the
// shared bytes at irregular places, out of every gap's reach. What an
// occurrence costs must not grow with the number of bodies that share it:
// 1,000 of each gap, and a third of each together (clamscan's database),
// are decided within the stage's time.
TEST_F(Oracle, SharedSegmentBeforeBoundedGaps) {
  const std::string shared = "Shared8!";
  const std::string gaps[] = {"{2-8}", "{-8}", "{10-60}"};
  std::mt19937 rng(11);
  std::vector<sig> byGap[3], mixed;
  std::string tails;
  for (int i = 0; i < 1000; ++i) {
    const std::string tail = randomPrintable(rng, 8);
    tails += "\x02" + tail;
    for (int g = 0; g < 3; ++g) {
      byGap[g].push_back({".ndb", "Test.Shared" + std::to_string(i) + ":0:*:" + hex(shared) + gaps[g] + hex(tail)});
    }
    mixed.push_back(byGap[i % 3].back());
  }
  const std::string flood = testing::irregularCopies(shared, (16 << 20) / 10, 1, 3);
  const std::string path = addClosedByHidden(tails + flood + std::string(64, '\x02') + tails);
  expectOnlyHidden(mixed, path);
  for (int g = 0; g < 3; ++g) EXPECT_EQ(oursTogether(withHidden(byGap[g]))[path], "Test.Hidden") << gaps[g];
}

// 200 bodies whose longest literal run is two bytes, 8b 45, over 16 MiB of
// those two bytes repeated: what an occurrence of the key costs must not grow
// with the number of bodies it keys.
TEST_F(Oracle, TwoByteKeyBodiesThroughTheirKey) {
  std::vector<sig> sigs;
  for (int i = 0; i < 200; ++i) {
    const std::string alternatives = alternativesFor(i);
    sigs.push_back({".ndb", "Test.Key" + std::to_string(i) + ":0:*:8b45" + alternatives + "50e8" + alternatives +
                                "8b4d"});
  }
  expectOnlyHidden(sigs, addClosedByHidden(testing::irregularCopies("\x8b\x45", 8 << 20, 0, 0) + "\x02"));
}

// 1,000 bodies A_i*8b45(xx|yy), each A_i once at the start of 4 MiB of 8b 45
// repeated: every body's later segment is sought from there on, and what an
// occurrence of its two-byte key costs must not grow with the number of
// bodies it keys.
TEST_F(Oracle, TwoByteKeyLaterSegmentsThroughTheirKey) {
  std::mt19937 rng(12);
  std::vector<sig> sigs;
  std::string starts;
  for (int i = 0; i < 1000; ++i) {
    const std::string start = randomPrintable(rng, 8);
    starts += "\x02" + start;
    sigs.push_back({".ndb", "Test.Later" + std::to_string(i) + ":0:*:" + hex(start) + "*8b45" + alternativesFor(i)});
  }
  expectOnlyHidden(sigs, addClosedByHidden(starts + testing::irregularCopies("\x8b\x45", 2 << 20, 0, 0) + "\x02"));
}

// Where this package knowingly differs: ClamAV refuses a whole database for
// one line it cannot read; here the line is counted and the rest still loads.
TEST_F(Oracle, BadLineRefusesOnlyTheLineHere) {
  std::string path = addFile("x.txt", "some Vantor text\n");
  std::ofstream(dir_ + "/db/test.ndb") << "Test.Good:0:*:" << hex("Vantor") << "\nTest.Bad:0:*:41*42\n";
  auto clamscan = base::testing::RunTool({"clamscan", "--no-summary", "-d", dir_ + "/db", path});
  const std::string out = clamscan.out + clamscan.err;
  EXPECT_EQ(out.find("Test.Good"), std::string::npos) << out;
  auto db = testing::buildFrom({{"test.ndb", "Test.Good:0:*:" + hex("Vantor") + "\nTest.Bad:0:*:41*42\n"}});
  EXPECT_EQ(db->Stats.Skipped->at("ndb con sintaxis no soportada"), 1);
  EXPECT_EQ(testing::answer(db->Scan(files_[0].second)), (Detection{"Test.Good", "body"}));
}

// Match offsets of single bodies against sigtool --test-sigs.
TEST_F(Oracle, BodyOffsetsAgreeWithSigtool) {
  std::string text = "abcABCDabcdABCDxx--ABCD--ABZD--AB\x01" "D!";
  std::string path = addFile("offsets.bin", text);
  for (std::string body : {"41424344", "4142??44", "41423?44", "4142(43|5a)44", "2d2d4142"}) {
    std::ofstream(dir_ + "/one.ndb") << "Test.Off:0:*:" << body << "\n";
    std::string out = run({"sigtool", "--test-sigs=" + dir_ + "/one.ndb", path});
    std::set<int64_t> want;
    size_t at = out.find("offsets:");
    if (at != std::string::npos) {
      std::istringstream nums(out.substr(at + 8, out.find(')', at) - at - 8));
      for (int64_t v; nums >> v;) want.insert(v);
    }
    // Where the body starts: the offsets at which it occurs when only they are allowed.
    std::set<int64_t> found;
    for (size_t at = 0; at < text.size(); ++at) {
      auto db = testing::buildFrom({{"a.ndb", "Test.Off:0:" + std::to_string(at) + ":" + body + "\n"}});
      if (testing::answer(db->Scan(text))) found.insert(static_cast<int64_t>(at));
    }
    EXPECT_EQ(found, want) << body << "\n" << out;
  }
}

}  // namespace
}  // namespace clamav

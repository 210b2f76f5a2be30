#include "internal/engine/parse_embedded.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/testing/temp_dir.h"

namespace engine {
namespace {

struct counts {
  int64_t pe, elf, macho, zip, pdf;
};

counts read(const Fact& g) {
  return {g.get("pe")->asInt(), g.get("elf")->asInt(), g.get("macho")->asInt(), g.get("zip")->asInt(),
          g.get("pdf")->asInt()};
}

// An "MZ" stub whose e_lfanew (offset 60) points at "PE\0\0" at offset 64.
std::string peStub() {
  std::string s(68, '\0');
  s[0] = 'M';
  s[1] = 'Z';
  s[60] = 64;
  s.replace(64, 4, std::string("PE\0\0", 4));
  return s;
}

TEST(FindEmbeddedTest, OwnHeaderIsNotCounted) {
  std::string pe = base::testing::ReadFile(TESTDATA_DIR "/facts/clam.exe");
  ASSERT_FALSE(pe.empty());
  counts own = read(findEmbedded(pe, "pe"));
  EXPECT_EQ(own.pe, 0);
  std::string carrier = pe + std::string(4096 - pe.size(), '\0') + pe;
  EXPECT_EQ(read(findEmbedded(carrier, "pe")).pe, 1);
  EXPECT_EQ(read(findEmbedded(carrier, "unknown")).pe, 2);
}

TEST(FindEmbeddedTest, OoxmlCountsItsOwnZipHeader) {
  std::string docx = base::testing::ReadFile(TESTDATA_DIR "/format/hello.docx");
  ASSERT_FALSE(docx.empty());
  EXPECT_GE(read(findEmbedded(docx, "ooxml")).zip, 1);
  std::string zip = base::testing::ReadFile(TESTDATA_DIR "/format/hello.zip");
  EXPECT_EQ(read(findEmbedded(zip, "zip")).zip, 0);
}

TEST(FindEmbeddedTest, StopsAfterTenHits) {
  std::string many;
  for (int i = 0; i < 30; ++i) many += "xx%PDF-1.7 ";
  EXPECT_EQ(read(findEmbedded(many, "unknown")).pdf, 10);
}

// The ten counted are the first ten in the file, whatever their kinds.
TEST(FindEmbeddedTest, TheTenHitsAreTheFirstInTheFile) {
  const std::string elf = "\x7F" "ELF..";
  const std::string zip = "PK\x03\x04..";
  const std::string macho = "\xCF\xFA\xED\xFE..";
  struct row {
    std::string bytes;
    counts want;
  };
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const row rows[] = {
      {times(elf, 12) + times(zip, 5), {0, 10, 0, 0, 0}},
      {times(zip, 3) + times(elf, 12), {0, 7, 0, 3, 0}},
      {times(elf + zip + macho, 5), {0, 4, 3, 3, 0}},
      {times(macho, 9) + peStub() + times(zip, 4), {1, 0, 9, 0, 0}},
  };
  for (const row& r : rows) {
    counts c = read(findEmbedded(r.bytes, "unknown"));
    EXPECT_EQ(c.pe, r.want.pe);
    EXPECT_EQ(c.elf, r.want.elf);
    EXPECT_EQ(c.macho, r.want.macho);
    EXPECT_EQ(c.zip, r.want.zip);
    EXPECT_EQ(c.pdf, r.want.pdf);
  }
}

TEST(FindEmbeddedTest, EveryKind) {
  std::string bytes = "\x7F" "ELF...\xFE\xED\xFA\xCF...\xCA\xFE\xBA\xBE...PK\x03\x04...%PDF..." + peStub();
  counts c = read(findEmbedded(bytes, "unknown"));
  EXPECT_EQ(c.elf, 1);
  EXPECT_EQ(c.macho, 1);  // the universal header does not count
  EXPECT_EQ(c.zip, 1);
  EXPECT_EQ(c.pdf, 1);
  EXPECT_EQ(c.pe, 1);
}

TEST(FindEmbeddedTest, PEHeaderMustLieInTheScannedBytes) {
  std::string stub = peStub();
  std::string far = stub.substr(0, 64);
  // e_lfanew pointing past the first 8 MiB.
  uint32_t beyond = 8 * 1024 * 1024;
  for (int i = 0; i < 4; ++i) far[60 + i] = static_cast<char>(beyond >> (8 * i));
  far.resize(beyond + 8, '\0');
  far.replace(beyond, 4, std::string("PE\0\0", 4));
  EXPECT_EQ(read(findEmbedded(far, "unknown")).pe, 0);
  // A stub too short for its e_lfanew field.
  EXPECT_EQ(read(findEmbedded("MZ", "unknown")).pe, 0);
}

}  // namespace
}  // namespace engine

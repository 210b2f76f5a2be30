/*
 * Checks findEmbedded's header counts in two ways: against a plain byte-by-byte search on seeded
 * random inputs, and against fixed numbers on built inputs and fixture files. The counts struct is
 * the common form: plainSearch fills one itself, and read turns the returned group into one.
 * peStub supplies the shortest input that passes for a PE image, used both as a random piece and
 * in the fixed cases.
 */
#include "internal/engine/parse_embedded.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>

#include "internal/base/testing/temp_dir.h"

namespace engine {
namespace {

// The field order matters: read and the expected rows further down fill it by position.
struct counts {
  int64_t pe, elf, macho, zip, pdf;
};

// Relies on all five keys being in the group; findEmbedded writes them even when a count is zero.
counts read(const Fact& g) {
  return {g.get("pe")->asInt(), g.get("elf")->asInt(), g.get("macho")->asInt(), g.get("zip")->asInt(),
          g.get("pdf")->asInt()};
}

// An "MZ" stub whose e_lfanew (offset 60) points at "PE\0\0" at offset 64.
std::string peStub() {
  std::string s(68, '\0');
  s[0] = 'M';
  s[1] = 'Z';
  // Only the low byte of the little-endian field is set; the fill leaves the other three zero, so
  // it reads as 64.
  s[60] = 64;
  s.replace(64, 4, std::string("PE\0\0", 4));
  return s;
}

// A byte-at-a-time oracle: the first ten headers of the first 8 MiB.
counts plainSearch(std::string_view b, std::string_view type) {
  counts c{};
  int hits = 0;
  // The limit bounds where a header may begin. The PDF, ZIP and ELF magics may run past it, while
  // Mach-O and PE must lie wholly below it.
  const size_t limit = std::min<size_t>(b.size(), 8 << 20);
  for (size_t i = 0; i < limit && hits < 10; ++i) {
    std::string_view rest = b.substr(i);
    int64_t* kind = nullptr;
    std::string_view own;
    if (rest.starts_with("%PDF")) kind = &c.pdf, own = "pdf";
    if (rest.starts_with("PK\x03\x04")) kind = &c.zip, own = "zip";
    if (rest.starts_with("\x7F" "ELF")) kind = &c.elf, own = "elf";
    for (std::string_view m : {"\xFE\xED\xFA\xCE", "\xFE\xED\xFA\xCF", "\xCE\xFA\xED\xFE", "\xCF\xFA\xED\xFE"})
      if (i + 4 <= limit && rest.starts_with(m)) kind = &c.macho, own = "macho";
    if (rest.starts_with("MZ") && i + 64 <= limit) {
      uint32_t lfanew = 0;
      // Goes from the highest byte down, so 40 00 00 00 in the file becomes 64.
      for (int k = 3; k >= 0; --k) lfanew = lfanew << 8 | static_cast<unsigned char>(b[i + 60 + k]);
      // The bound is tested before substr, which throws when its start lies past the end.
      if (lfanew != 0 && i + lfanew + 4 <= limit && b.substr(i + lfanew, 4) == std::string_view("PE\0\0", 4))
        kind = &c.pe, own = "pe";
    }
    // A skipped own header does not use up one of the ten hits either.
    if (kind == nullptr || (i == 0 && type == own)) continue;
    ++*kind;
    ++hits;
  }
  return c;
}

TEST(FindEmbeddedTest, MatchesAPlainSearchOnRandomInputs) {
  // The fixed seed makes the same inputs on each run, so the size and round printed on failure
  // identify the input.
  std::mt19937 rng(11);
  const std::string pieces[] = {"%PDF", "PK\x03\x04", "\x7F" "ELF", "\xCF\xFA\xED\xFE", "\xFE\xED\xFA\xCE", peStub(),
                                "%", "P", "M", "\x7F", "\xCE", "\xCF", "\xFE", "MZ"};
  // Bytes whose high nibble is that of one magic byte and whose low nibble is
  // that of another: a search that looks at nibbles apart must still tell
  // them from the magics' own bytes and pairs.
  const std::string magicBytes = "%MP\x7F\xCE\xCF\xFE" "ZKE\xFA\xED";
  // For example, the high nibble of 'M' (0x4D) with the low nibble of 'P' (0x50) gives 0x40, which
  // is no magic byte.
  std::string nearBytes;
  for (char high : magicBytes)
    for (char low : magicBytes) nearBytes += static_cast<char>((high & 0xF0) | (low & 0x0F));
  // The sizes straddle the vector steps, which need one byte beyond their width: 16 bytes are too
  // few for the 16-byte loop and 17 are enough. With 100 bytes and AVX2, one 64-byte step and two
  // 16-byte steps leave four bytes to the plain loop.
  for (size_t size : {0, 1, 3, 15, 16, 17, 31, 33, 100, 1000, 4099}) {
    for (int round = 0; round < 40; ++round) {
      std::string b(size, '\0');
      for (char& ch : b)
        ch = round % 2 ? nearBytes[rng() % nearBytes.size()] : static_cast<char>(rng() % 4 == 0 ? rng() % 256 : 'a');
      for (int k = rng() % 14; k > 0 && size > 0; --k) {
        const std::string& piece = pieces[rng() % std::size(pieces)];
        // A piece placed near the end makes the string longer; the resize cuts it back, which also
        // yields magics broken off at the end.
        b.replace(rng() % size, piece.size(), piece);
        b.resize(size);
      }
      for (std::string_view type : {"unknown", "pe", "elf", "pdf", "zip", "macho"}) {
        const counts want = plainSearch(b, type), got = read(findEmbedded(b, type));
        EXPECT_EQ(std::tie(got.pe, got.elf, got.macho, got.zip, got.pdf),
                  std::tie(want.pe, want.elf, want.macho, want.zip, want.pdf))
            << size << " " << round << " " << type;
      }
    }
  }
}

TEST(FindEmbeddedTest, OwnHeaderIsNotCounted) {
  std::string pe = base::testing::ReadFile(TESTDATA_DIR "/facts/clam.exe");
  ASSERT_FALSE(pe.empty());
  counts own = read(findEmbedded(pe, "pe"));
  EXPECT_EQ(own.pe, 0);
  // The fixture must not exceed 4,096 bytes, or the unsigned padding length would wrap. The second
  // copy starts at offset 4,096.
  std::string carrier = pe + std::string(4096 - pe.size(), '\0') + pe;
  EXPECT_EQ(read(findEmbedded(carrier, "pe")).pe, 1);
  EXPECT_EQ(read(findEmbedded(carrier, "unknown")).pe, 2);
}

TEST(FindEmbeddedTest, OoxmlCountsItsOwnZipHeader) {
  std::string docx = base::testing::ReadFile(TESTDATA_DIR "/format/hello.docx");
  ASSERT_FALSE(docx.empty());
  // "ooxml" is no probe's own type, so the ZIP header at offset 0 counts, along with those of
  // later entries.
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
  // The literal is split because 'E' is a hex digit and would otherwise be taken into the \x7F
  // escape.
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
  // In the third row three rounds of ELF, ZIP and Mach-O make nine hits and the next ELF is the
  // tenth, hence 4, 3 and 3. In the last row the PE stub is the tenth, so no ZIP counts.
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
  // The stub comes last, so its PE signature ends exactly where the input does, which the bound
  // still admits.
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
  // The signature really is present at 8 MiB, so only the scan limit can keep this stub from
  // counting.
  far.resize(beyond + 8, '\0');
  far.replace(beyond, 4, std::string("PE\0\0", 4));
  EXPECT_EQ(read(findEmbedded(far, "unknown")).pe, 0);
  // A stub too short for its e_lfanew field.
  EXPECT_EQ(read(findEmbedded("MZ", "unknown")).pe, 0);
}

}  // namespace
}  // namespace engine

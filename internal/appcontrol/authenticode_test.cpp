/*
 * Compares AuthenticodeHashes with the digest osslsigncode calculates for images it has signed,
 * then checks refusals, overlapping sections, read errors and the entry EntryFor makes. Images are
 * read from TESTDATA_DIR or built with clang and lld. Tests patch copies in memory at the offsets
 * layoutOf finds and pass them to hashOf. The signing tests depend on SetUp having made the key
 * and certificate that sign uses.
 */
#include "internal/appcontrol/authenticode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "internal/appcontrol/appcontrol_testing.h"
#include "internal/base/bytes.h"
#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"

namespace appcontrol {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;
using base::testing::ReadFile;
using base::testing::RunTool;
using base::testing::TempDir;
using testing::StringReader;

std::string fixture(const std::string& name) { return ReadFile(std::string(TESTDATA_DIR) + "/" + name); }

std::string upper(std::string_view digest) {
  std::string hex = base::HexEncode(digest);
  // The cast matters where char is signed: toupper is undefined for negative values other than
  // EOF.
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

base::Result<AuthenticodeDigests> hashOf(const std::string& bytes) {
  // The temporary reader lives until the full expression ends, so the reference AuthenticodeHashes
  // takes stays valid for the whole hash.
  return AuthenticodeHashes(StringReader(bytes), static_cast<int64_t>(bytes.size()));
}

// Low byte first, in place: 0xDEADBEEF is stored as EF BE AD DE. The string must already reach at
// + 4, as nothing here grows it.
void storeLE32(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}
void storeLE16(std::string& bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<char>(value);
  bytes[at + 1] = static_cast<char>(value >> 8);
}

// Offsets of the headers of a PE image, for patching copies.
struct layout {
  size_t e, optional, sections, count;
};
// Checks no bounds, so it needs an intact PE image and must run before a patch damages the
// headers.
layout layoutOf(const std::string& image) {
  size_t e = base::LoadLE32(image, 60);
  // Without the casts a signed char of 0xF0 would extend to a negative int and spoil the OR. With
  // bytes F0 00 and e = 128, f is 240, the optional header starts at 152 and the section table at
  // 392.
  size_t f = static_cast<uint8_t>(image[e + 20]) | (static_cast<uint8_t>(image[e + 21]) << 8);
  size_t count = static_cast<uint8_t>(image[e + 6]) | (static_cast<uint8_t>(image[e + 7]) << 8);
  return {e, e + 24, e + 24 + f, count};
}

// Swaps the first two section headers: the raw data then appears out of
// file order in the table.
std::string reorderSections(std::string image) {
  // Needs at least two sections of 40-byte headers. The first is copied out before it is
  // overwritten.
  layout l = layoutOf(image);
  std::string first = image.substr(l.sections, 40);
  image.replace(l.sections, 40, image.substr(l.sections + 40, 40));
  image.replace(l.sections + 40, 40, first);
  return image;
}

// Each test runs on its own fixture object, so it has its own dir_, key and certificate.
class SignedImages : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTOR_REQUIRE_TOOL("osslsigncode");
    VANTOR_REQUIRE_TOOL("openssl");
    auto made = RunTool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir_.Path("key.pem"),
                         "-out", dir_.Path("cert.pem"), "-days", "2", "-subj", "/CN=vantor test"});
    ASSERT_THAT(made.status, IsOk()) << made.err;
  }

  // Builds a tiny program with clang-19 (the clang scripts/setup installs)
  // and lld-link for the target.
  std::string buildWithLld(const std::string& target, const std::string& machine) {
    // Nothing here calls the C runtime, so the image links with /nodefaultlib and start as its
    // entry point.
    const std::string source = dir_.Write("start.c", "int start(void) { static int x = 5; return x; }\n");
    const std::string object = dir_.Path(target + ".obj"), image = dir_.Path(target + ".exe");
    auto compiled = RunTool({"clang-19", "--target=" + target, "-c", source, "-o", object});
    EXPECT_THAT(compiled.status, IsOk()) << compiled.err;
    auto linked = RunTool({"lld-link", "/entry:start", "/subsystem:console", "/nodefaultlib", "/machine:" + machine,
                           object, "/out:" + image});
    EXPECT_THAT(linked.status, IsOk()) << linked.err;
    return ReadFile(image);
  }

  // Signs image with osslsigncode and answers the signed file and the digest
  // osslsigncode calculates for it.
  std::pair<std::string, std::string> sign(const std::string& image, const std::string& hash) {
    const std::string in = dir_.Write("in.exe", image), out = dir_.Path("signed-" + hash + ".exe");
    // The output name depends only on hash, so a second image in the same test reuses it. Without
    // the removal, a failed signing could leave the earlier image's file to be read as this one's.
    std::remove(out.c_str());
    auto signedRun = RunTool({"osslsigncode", "sign", "-certs", dir_.Path("cert.pem"), "-key", dir_.Path("key.pem"),
                              "-h", hash, "-in", in, "-out", out});
    EXPECT_THAT(signedRun.status, IsOk()) << signedRun.out << signedRun.err;
    // The signing certificate is its own trust anchor, so the check never
    // depends on the machine's trust store.
    auto verified = RunTool({"osslsigncode", "verify", "-CAfile", dir_.Path("cert.pem"), "-in", out});
    std::smatch m;
    // Kept in a named string because m holds iterators into it, which are read in the return
    // below.
    std::string text = verified.out + verified.err;
    EXPECT_TRUE(std::regex_search(text, m, std::regex("Calculated message digest : ([0-9A-F]+)"))) << text;
    // With no match the digest is empty, so the comparison in checkImage fails too.
    return {ReadFile(out), m.size() > 1 ? m[1].str() : ""};
  }

  // Signs the image once per hash kind and compares digests before and after. A failed ASSERT
  // leaves only this function, so the caller goes on to its next image.
  void checkImage(const std::string& name, const std::string& image) {
    SCOPED_TRACE(name);
    auto unsignedDigests = hashOf(image);
    ASSERT_THAT(unsignedDigests, IsOk());
    // The std::string type makes kind == "sha1" compare text; with const char* it would compare
    // pointers.
    for (const std::string kind : {"sha1", "sha256"}) {
      SCOPED_TRACE(kind);
      auto [signedImage, calculated] = sign(image, kind);
      auto digests = hashOf(signedImage);
      ASSERT_THAT(digests, IsOk());
      const std::string& ours = kind == "sha1" ? digests->SHA1 : digests->SHA256;
      EXPECT_EQ(upper(ours), calculated);
      // osslsigncode pads an image whose size is not a multiple of 8 before
      // the table; otherwise signing leaves the digests as they were.
      if (image.size() % 8 == 0) {
        // Signing fills in the certificate entry, which is not hashed, and the trailing data stops
        // at the table. Padding lies before the table and is hashed: an image of 1541 bytes gets 3
        // more, so its digests change.
        EXPECT_EQ(ours, kind == "sha1" ? unsignedDigests->SHA1 : unsignedDigests->SHA256);
      }
      // Data appended after the certificate table is not hashed.
      auto appended = hashOf(signedImage + "appended after the table");
      ASSERT_THAT(appended, IsOk());
      EXPECT_EQ(appended->SHA1, digests->SHA1);
      EXPECT_EQ(appended->SHA256, digests->SHA256);
    }
  }

  TempDir dir_;
};

TEST_F(SignedImages, ClangImagesMatchOsslsigncode) {
  VANTOR_REQUIRE_TOOL("clang-19");
  VANTOR_REQUIRE_TOOL("lld-link");
  checkImage("PE32", buildWithLld("i686-pc-windows-msvc", "x86"));
  checkImage("PE32+", buildWithLld("x86_64-pc-windows-msvc", "x64"));
}

TEST_F(SignedImages, MingwFixturesMatchOsslsigncode) {
  for (const char* name : {"mingw-dll.dll", "mingw-sections.exe", "mingw-overlay.exe"}) {
    checkImage(name, fixture(name));
  }
  // The swapped headers are themselves hashed, but the raw data must still be fed by file offset,
  // which is what the sort in readImage is for.
  checkImage("sections out of file order", reorderSections(fixture("mingw-sections.exe")));
}

TEST(AuthenticodeHashes, OverlayBeforeTheCertificateTableIsHashed) {
  std::string image = fixture("mingw-overlay.exe");
  auto plain = hashOf(image);
  // In an image without a certificate table the bytes after the last section are hashed to the
  // end, so one flipped bit in the last byte must show.
  image.back() ^= 1;
  auto changed = hashOf(image);
  ASSERT_THAT(plain, IsOk());
  ASSERT_THAT(changed, IsOk());
  EXPECT_NE(plain->SHA256, changed->SHA256);
}

TEST(AuthenticodeHashes, ChecksumAndCertificateEntryAreLeftOut) {
  const std::string image = fixture("mingw-dll.dll");
  layout l = layoutOf(image);
  std::string patched = image;
  // Hashing stops at e + 88 and resumes at e + 92, so exactly these four bytes are skipped.
  storeLE32(patched, l.e + 88, 0xDEADBEEF);  // checksum
  auto a = hashOf(image), b = hashOf(patched);
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(a->SHA1, b->SHA1);
  EXPECT_EQ(a->SHA256, b->SHA256);
}

TEST(AuthenticodeHashes, RefusesWhatIsNotPE) {
  const std::string image = fixture("mingw-sections.exe");
  const layout l = layoutOf(image);
  struct Case {
    std::string name;
    std::function<void(std::string&)> patch;
  };
  // Most values sit just past a limit in readImage. For magic 0x20B the directory offset is 112
  // and the certificate entry ends at 112 + 40, so 112 + 39 is one byte short. A count of 0xFFFF
  // asks for a table of 2621400 bytes.
  const std::vector<Case> cases = {
      {"63 bytes", [](std::string& b) { b.resize(63); }},
      {"no MZ", [](std::string& b) { b[0] = 'Z'; }},
      {"PE header beyond the file", [](std::string& b) { storeLE32(b, 60, static_cast<uint32_t>(b.size())); }},
      {"no PE signature", [&](std::string& b) { b[l.e + 2] = 'X'; }},
      {"optional header under 68 bytes", [&](std::string& b) { storeLE16(b, l.e + 20, 64); }},
      {"optional header too short for the certificate entry", [&](std::string& b) { storeLE16(b, l.e + 20, 112 + 39); }},
      {"unknown magic", [&](std::string& b) { storeLE16(b, l.optional, 0x107); }},
      {"headers beyond the file", [&](std::string& b) { storeLE32(b, l.optional + 60, static_cast<uint32_t>(b.size() + 1)); }},
      {"headers before the certificate entry", [&](std::string& b) { storeLE32(b, l.optional + 60, static_cast<uint32_t>(l.e + 24 + 112 + 39)); }},
      {"section table beyond the file", [&](std::string& b) { storeLE16(b, l.e + 6, 0xFFFF); }},
      {"section beyond the file", [&](std::string& b) { storeLE32(b, l.sections + 16, static_cast<uint32_t>(b.size())); }},
      {"overlapping sections beyond twice the size",
       [&](std::string& b) {
         // Every section spans the whole image after the headers.
         uint32_t headers = base::LoadLE32(b, l.optional + 60);
         // The total is headers + count * (size - headers). With size 10000 and headers 1000,
         // three sections give 28000, over the limit of 20000, while two give 19000 and would be
         // accepted.
         for (size_t i = 0; i < l.count; ++i) {
           storeLE32(b, l.sections + 40 * i + 20, headers);
           storeLE32(b, l.sections + 40 * i + 16, static_cast<uint32_t>(b.size() - headers));
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case patches a fresh copy, so the offsets in l, taken from the intact image, hold for
    // every patch.
    std::string patched = image;
    c.patch(patched);
    EXPECT_THAT(hashOf(patched), IsErrorWith("no es un ejecutable PE"));
  }
}

TEST(AuthenticodeHashes, ModestOverlapIsHashedWhole) {
  std::string image = fixture("mingw-sections.exe");
  const layout l = layoutOf(image);
  // The second section also covers the first one's data: fed twice.
  uint32_t firstOffset = base::LoadLE32(image, l.sections + 20);
  // The second header starts 40 bytes into the table, so its size is at 56 and its offset at 60.
  // The end must be computed before both are overwritten: data at 0x600 of size 0x200 ends at
  // 0x800, and from a first offset of 0x400 the new size is 0x400.
  uint32_t secondEnd = base::LoadLE32(image, l.sections + 60) + base::LoadLE32(image, l.sections + 56);
  storeLE32(image, l.sections + 60, firstOffset);
  storeLE32(image, l.sections + 56, secondEnd - firstOffset);
  // Both sections now start at the same offset, so the sort falls back on their index in the
  // table.
  EXPECT_THAT(hashOf(image), IsOk());
}

// A reader that fails once reading reaches past the headers.
class failingReader : public StringReader {
 public:
  using StringReader::StringReader;
  base::Result<size_t> ReadAt(std::span<char> buffer, int64_t offset) const override {
    // Reads of the headers must succeed, since readHeader turns any failure into ErrNotPE. Only an
    // error met while feeding the digests comes back as it is.
    if (offset >= 0x400) return base::Fail(error);
    return StringReader::ReadAt(buffer, offset);
  }
  base::Error error{"disco roto"};
};

TEST(AuthenticodeHashes, ReadErrorsComeBackAsTheReaderGaveThem) {
  const std::string image = fixture("mingw-dll.dll");
  // Named rather than temporary, because its error is compared after the call.
  failingReader reader(image);
  auto digests = AuthenticodeHashes(reader, static_cast<int64_t>(image.size()));
  ASSERT_FALSE(digests.has_value());
  EXPECT_TRUE(digests.error().Is(reader.error));
}

TEST(EntryFor, HashesTheFileAtPath) {
  const std::string path = std::string(TESTDATA_DIR) + "/mingw-dll.dll";
  // The 3600-second offset lets the last two checks tell a conversion to UTC from a changed
  // instant.
  const base::Time now = base::Time::Unix(1700000000, 5).In(3600);
  // EntryFor does not compute the content hash, so a made-up one will do; its capitals show the
  // lower-casing.
  auto entry = EntryFor(path, std::string(64, 'A'), now);
  ASSERT_THAT(entry, IsOk());
  auto digests = hashOf(fixture("mingw-dll.dll"));
  ASSERT_THAT(digests, IsOk());
  EXPECT_EQ(entry->SHA256, std::string(64, 'a'));
  EXPECT_EQ(entry->AuthSHA1, upper(digests->SHA1));
  EXPECT_EQ(entry->AuthSHA256, upper(digests->SHA256));
  EXPECT_THAT(entry->AuthSHA256, ::testing::MatchesRegex("[0-9A-F]{64}"));
  EXPECT_EQ(entry->Path, path);
  EXPECT_EQ(entry->Added.OffsetSeconds(), 0);
  EXPECT_TRUE(entry->Added.Equal(now));
}

TEST(EntryFor, ErrorsComeBackUnchanged) {
  TempDir dir;
  EXPECT_FALSE(EntryFor(dir.Path("missing.exe"), "", base::Time::Now()).has_value());
  // The text is 69 bytes, over the 64-byte minimum, so it is refused for lacking "MZ" and not for
  // its length.
  EXPECT_THAT(EntryFor(dir.Write("text.exe", "just some text, not an image at all, but long enough to be read whole"),
                       "", base::Time::Now()),
              IsErrorWith("no es un ejecutable PE"));
}

}  // namespace
}  // namespace appcontrol

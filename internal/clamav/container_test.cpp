// Signed containers: the official ones in the shared test data (sigtool and
// clamscan as oracles), and containers built by sigtool and signed here with
// a test key for everything the official ones cannot show.
#include "internal/clamav/container.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "internal/base/files.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"
#include "internal/clamav/archive.h"
#include "internal/clamav/builder.h"
#include "internal/clamav/container_testing.h"

namespace clamav {
namespace {

using base::testing::IsOk;
using testing::kEicar;
using testing::makeContainer;
using base::testing::ReadFile;
using testing::testKey;

const std::string kSigned = std::string(SHARED_TESTDATA_DIR) + "/clamav-signed/";
const std::vector<std::string> kOfficial = {"test-1.cvd", "test-2.cvd", "test-3.cvd", "test-4.cvd",
                                            "test-5.cvd", "test-6.cvd", "bytecode.cvd"};

// The fixtures come in two shapes: gz.cud is a whole container whose header bodyOf takes off,
// while plain.tar is a bare body that goes to makeContainer as it is.
std::string containerFixture(const std::string& name) {
  return ReadFile(std::string(TESTDATA_DIR) + "/containers/" + name);
}

// "Key: value" lines of sigtool --info.
std::map<std::string, std::string> sigtoolInfo(const std::string& path) {
  std::map<std::string, std::string> info;
  auto sigtool = base::testing::RunTool({"sigtool", "--info=" + path});
  EXPECT_THAT(sigtool.status, IsOk()) << sigtool.err;
  std::istringstream lines(sigtool.out);
  for (std::string line; std::getline(lines, line);) {
    // Only the first ": " splits the line, so a value may hold more of them. Lines without one are
    // dropped.
    size_t colon = line.find(": ");
    if (colon != std::string::npos) info[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return info;
}

// Regular members (name -> size) as Python's tarfile module reads the body.
std::map<std::string, int64_t> pythonMembers(const std::string& path) {
  // Python skips the 512-byte header and lets tarfile detect the compression itself. The size is
  // printed before the name so that a name with spaces can still be read back whole.
  auto out = base::testing::RunTool({"/usr/bin/python3", "-c",
                  "import io,sys,tarfile\n"
                  "b=open(sys.argv[1],'rb').read()[512:]\n"
                  "t=tarfile.open(fileobj=io.BytesIO(b))\n"
                  "[print(m.size, m.name) for m in t if m.isreg()]\n",
                  path});
  EXPECT_THAT(out.status, IsOk()) << out.err;
  std::map<std::string, int64_t> members;
  std::istringstream lines(out.out);
  for (int64_t size; lines >> size;) {
    std::string name;
    // Drops the single space after the size; getline then takes the rest of the line as the name.
    // The newline left by the previous round is skipped by the >> in the loop condition.
    lines.get();
    std::getline(lines, name);
    members[name] = size;
  }
  return members;
}

// Sizes are counted from the bytes the stream delivers, so a member cut short would show up as a
// smaller number. When the container does not open, the test is marked as failed and the members
// gathered so far are returned.
std::map<std::string, int64_t> ourMembers(std::string_view container, bool allowUnsigned,
                                          const signingKey& key = officialKey()) {
  std::map<std::string, int64_t> members;
  auto header = OpenContainer(
      container, allowUnsigned,
      [&](const std::string& name, std::istream& in) -> base::Status {
        members[name] = static_cast<int64_t>(std::string(std::istreambuf_iterator<char>(in), {}).size());
        return {};
      },
      key);
  EXPECT_THAT(header, IsOk());
  return members;
}

// Each container must verify under the built-in key, and each parsed field must equal what sigtool
// prints. A field that sigtool did not print reads as an empty string from the map and so fails
// the comparison with a number.
TEST(Official, HeadersAgreeWithSigtoolAndVerify) {
  VANTOR_REQUIRE_TOOL("sigtool");
  for (const std::string& name : kOfficial) {
    std::string bytes = ReadFile(kSigned + name);
    auto header = Verify(bytes);
    ASSERT_THAT(header, IsOk()) << name;
    EXPECT_TRUE(header->Verified);
    auto info = sigtoolInfo(kSigned + name);
    EXPECT_EQ(std::to_string(header->Version), info["Version"]) << name;
    EXPECT_EQ(std::to_string(header->Sigs), info["Signatures"]) << name;
    EXPECT_EQ(std::to_string(header->Level), info["Functionality level"]) << name;
    EXPECT_EQ(header->Builder, info["Builder"]) << name;
    EXPECT_EQ(header->MD5, info["MD5"]) << name;
    EXPECT_EQ(header->DSig, info["Digital signature"]) << name;
    EXPECT_EQ(info["Verification OK."], "") << name;  // sigtool says so too
  }
  // sigtool shows "14 May 2010 09:57 -0400"; the header writes the minutes after a "-".
  auto header = ParseHeader(ReadFile(kSigned + "bytecode.cvd").substr(0, kHeaderSize));
  // The offset is kept, not converted to UTC: 09:57 stays 09:57 with -04:00.
  EXPECT_EQ(header->Built.Format(), "2010-05-14T09:57:00-04:00");
}

// Unsigned containers are not allowed here, so the members are compared only after digest and
// signature have passed.
TEST(Official, MembersAgreeWithPythonTarfile) {
  for (const std::string& name : kOfficial) {
    EXPECT_EQ(ourMembers(ReadFile(kSigned + name), false), pythonMembers(kSigned + name)) << name;
  }
}

// The first two positions lie in the body and break its digest; the third leaves the body intact
// and breaks the signature. Either way the header still parses, so the error must be the signature
// one.
TEST(Official, OneChangedByteIsRefused) {
  std::string bytes = ReadFile(kSigned + "test-6.cvd");
  for (size_t at : {bytes.size() - 1, kHeaderSize + 100, size_t{200} /* inside the signature text */}) {
    std::string changed = bytes;
    // Guarantees a real change: an 'a' becomes 'b' and anything else becomes 'a'. Both letters
    // belong to the signature alphabet, so the damaged signature still decodes, but to another
    // number.
    changed[at] = changed[at] == 'a' ? 'b' : 'a';
    auto header = Verify(changed);
    ASSERT_FALSE(header) << at;
    EXPECT_EQ(header.error().message(), "la firma digital de ClamAV no coincide: base rechazada");
    EXPECT_FALSE(OpenContainer(changed, false, [](const std::string&, std::istream&) { return base::Status(); }));
  }
}

TEST(Official, EicarFoundLikeClamscan) {
  VANTOR_REQUIRE_TOOL("clamscan");
  base::testing::TempDir dir("clamav-eicar");
  const std::string eicar = dir.Write("eicar.com", kEicar);

  Builder b = NewBuilder(false);
  ASSERT_TRUE(b.LoadFile(kSigned + "test-6.cvd", false));
  auto db = b.Build();
  // The database is listed under its file name without the folder, and with the Verified flag from
  // its header.
  ASSERT_EQ(db->Stats.Databases.size(), 1u);
  EXPECT_EQ(db->Stats.Databases[0].Name, "test-6.cvd");
  EXPECT_TRUE(db->Stats.Databases[0].Verified);
  auto hit = db->ScanFile(eicar);
  // The outer value tells that the scan ran, the inner one that something matched; both are needed
  // before the name is read.
  ASSERT_TRUE(hit && *hit);
  EXPECT_EQ((*hit)->Name, "Eicar-Test-Signature");

  // With the summary off, the whole output is one line that begins with the path as it was given,
  // so it can be compared exactly.
  auto theirs = base::testing::RunTool({"clamscan", "--no-summary", "-d", kSigned + "test-6.cvd", eicar});
  EXPECT_EQ(theirs.out, eicar + ": Eicar-Test-Signature FOUND\n");
}

// Exercises VerifyDSig on its own, with the key left to its default. Capital hex digits must pass;
// an MD5 one digit short, a signature with a stray character at its end and an empty signature
// must each fail.
TEST(Official, BuiltInKeyVerifiesDigest) {
  auto header = ParseHeader(ReadFile(kSigned + "test-1.cvd").substr(0, kHeaderSize));
  EXPECT_TRUE(VerifyDSig(header->MD5, header->DSig));
  std::string upper = header->MD5;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(VerifyDSig(upper, header->DSig));
  EXPECT_FALSE(VerifyDSig(header->MD5.substr(1), header->DSig));
  EXPECT_FALSE(VerifyDSig(header->MD5, header->DSig + "!"));
  EXPECT_FALSE(VerifyDSig(header->MD5, ""));
}

// The first character is the lowest digit. In "aaB" the two zeros come first and 27 is the third
// digit, so the number is 27 * 4096 = 0x1B000, written as the bytes 01 B0 00. The explicit lengths
// matter there, as a plain literal would end at the zero byte. Empty text is a valid number
// without bytes, unlike a bad character, which gives nullopt.
TEST(Signature, DecodeReadsLastCharacterFirst) {
  EXPECT_EQ(decodeSignature(""), std::string());
  EXPECT_EQ(decodeSignature("b"), std::string("\x01"));
  EXPECT_EQ(decodeSignature("ab"), std::string("\x40", 1));   // "b" is the top digit: 1 << 6
  EXPECT_EQ(decodeSignature("/a"), std::string("\x3f", 1));   // 63 in the low digit
  EXPECT_EQ(decodeSignature("aaB"), std::string("\x01\xb0\x00", 3));  // "B" = 27: 27 << 12
  EXPECT_EQ(decodeSignature("a-b"), std::nullopt);
}

// The first case has all eight fields and parses; the second lacks the last one. The two version
// cases carry the date "x" as well, yet the error speaks of the version, since an unreadable date
// does not fail the header.
TEST(Header, Fields) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"ClamAV-VDB:22 Jun 2021 14-58 -0400:7:3:90:0123:sig:tester", ""},
      {"ClamAV-VDB:22 Jun 2021 14-58 -0400:7:3:90:0123:sig", "cabecera de ClamAV incompleta"},
      {"ClamAV-VDB:x:7x:3:90:0123:sig:tester", "versión no válida: \"7x\""},
      {"ClamAV-VDB:x::3:90:0123:sig:tester", "versión no válida: \"\""},
      {"ClamAV-VDB", "no es una base de ClamAV"},
      {"ClamAV-VDC:22 Jun 2021 14-58 -0400:7:3:90:0123:sig:tester", "no es una base de ClamAV"},
  };
  for (const auto& c : cases) {
    // The tail mixes a newline, zero bytes and a space before the padding to 512. Its length is
    // given because the literal would otherwise end at the first zero byte.
    std::string padded = c.text + std::string("\n\0 \0", 4);
    padded.resize(kHeaderSize, ' ');
    auto h = ParseHeader(padded);
    if (c.error.empty()) {
      ASSERT_TRUE(h) << c.text;
    } else {
      ASSERT_FALSE(h) << c.text;
      EXPECT_EQ(h.error().message(), c.error);
    }
  }
  // Unlike the version, a signature count or level that is no number becomes 0 without an error.
  // Fields after the eighth are ignored, so Builder stays "tester". The text is not padded:
  // ParseHeader itself accepts less than 512 bytes.
  auto h = ParseHeader("ClamAV-VDB:22 Jun 2021 14-58 -0400:7:many:?:ABCD:sig:tester:9th:10th");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Built.Format(), "2021-06-22T14:58:00-04:00");
  EXPECT_EQ(h->Version, 7);
  EXPECT_EQ(h->Sigs, 0);
  EXPECT_EQ(h->Level, 0);
  EXPECT_EQ(h->MD5, "ABCD");
  EXPECT_EQ(h->DSig, "sig");
  EXPECT_EQ(h->Builder, "tester");
  // One flaw each: a dot in the time, a day that does not exist, a one-digit day, a month name too
  // long, hour 24, and an offset without a sign. The header still parses, with Built left at zero.
  for (const char* built : {"22 Jun 2021 14.58 -0400", "31 Feb 2021 14-58 +0000", "2 Jun 2021 14-58 +0000",
                            "22 Juni 2021 14-58 +0000", "22 Jun 2021 24-00 +0000", "22 Jun 2021 14-58 0000"}) {
    auto bad = ParseHeader(std::string("ClamAV-VDB:") + built + ":1:1:1:m:s:b");
    ASSERT_TRUE(bad);
    EXPECT_TRUE(bad->Built.IsZero()) << built;
  }
}

// The signature text "secret" must not appear in the output, while the other fields keep this
// exact order.
TEST(Header, Json) {
  Header h = *ParseHeader("ClamAV-VDB:22 Jun 2021 14-58 -0400:7:3:90:abc:secret:tester");
  h.Name = "main.cvd";
  h.Verified = true;
  EXPECT_EQ(base::json::Marshal(h),
            R"({"name":"main.cvd","built":"2021-06-22T14:58:00-04:00","version":7,"sigs":3,"level":90,)"
            R"("md5":"abc","builder":"tester","verified":true})");
  // An unset build time is written as the first day of year 1, not left out.
  Header zero;
  EXPECT_NE(base::json::Marshal(zero).find(R"("built":"0001-01-01T00:00:00Z")"), std::string::npos);
}

// Takes one body through three states: unsigned, signed with the test key, and signed with that
// key but checked against the official one. Only the second verifies.
TEST(TestKey, SigtoolContainerSignedAgain) {
  std::string cud = containerFixture("gz.cud");
  // sigtool leaves it unsigned: refused unless allowed.
  auto unsignedHeader = Verify(cud);
  ASSERT_FALSE(unsignedHeader);
  EXPECT_EQ(ourMembers(cud, true), (std::map<std::string, int64_t>{
                                       {"COPYING", 32}, {"t.info", 286}, {"t.hdb", 52}, {"t.ndb", 25}, {"t.ndu", 27}}));

  std::string signedBytes = makeContainer(testing::bodyOf(cud));
  auto header = Verify(signedBytes, testKey().publicKey());
  ASSERT_THAT(header, IsOk());
  EXPECT_FALSE(Verify(signedBytes));  // the official key does not sign it
  // An upper-case MD5 in the header verifies as well.
  std::string md5 = base::Md5Hex(testing::bodyOf(cud));
  // The signature is made from md5 as Md5Hex writes it, while the header carries the capitals, so
  // the digest comparison and the signature check must both ignore case.
  std::string upper = md5;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(Verify(makeContainer(testing::bodyOf(cud), {.md5 = upper, .dsig = testing::signMD5(md5)}),
                     testKey().publicKey()));
}

// The long name has 124 characters and no slash, more than the 100 bytes of a tar name field, so
// it reaches the reader through a long-name extension. Members that hold no signatures, such as
// notes.txt, are handed over too.
TEST(TestKey, PlainTarBody) {
  std::string container = makeContainer(containerFixture("plain.tar"));
  std::string longName = std::string(120, 'n') + ".ndb";
  EXPECT_EQ(ourMembers(container, false, testKey().publicKey()),
            (std::map<std::string, int64_t>{
                {"t.hdb", 52}, {"t.ndb", 25}, {"t.ndu", 27}, {"notes.txt", 15}, {longName, 28}}));
}

// Two bytes are too few to be taken as gzip, so the error comes from the tar reader, which finds
// less than one 512-byte block.
TEST(TestKey, BodyOfTwoGzipMagicBytesIsPlainTar) {
  auto header = OpenContainer(makeContainer("\x1F\x8B"), false,
                              [](const std::string&, std::istream&) { return base::Status(); }, testKey().publicKey());
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().message(), "tar: el archivo termina antes de tiempo");
}

// Each body is signed as it stands, so verification passes and the error comes from the gzip or
// tar layer. The tar cut at 700 bytes keeps the first header and its 52 data bytes (512 to 564)
// and ends in the padding before the next block at 1024, so that error names no member. A single
// zero block followed by other data does not end the archive.
TEST(TestKey, DamagedBodies) {
  std::string gz = testing::bodyOf(containerFixture("gz.cud"));
  std::string tar = containerFixture("plain.tar");
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"\x1F\x8B\x09garbage", "gzip: cabecera no válida"},
      // Cut inside the data of member t.info, which the error names.
      {gz.substr(0, gz.size() / 2), "t.info: gzip: el flujo termina antes de tiempo"},
      {tar.substr(0, 700), "tar: el archivo termina antes de tiempo"},
      {std::string(512, 'x'), "tar: cabecera no válida"},
      {std::string(512, '\0') + std::string(512, 'x'), "tar: cabecera no válida"},
      {"", ""},                      // an empty archive
      {std::string(512, '\0'), ""},  // one end block, then the end
  };
  for (const auto& c : cases) {
    // The handler reads each member to its end but returns success even when the stream breaks
    // off, so the failure has to be reported by the walk itself.
    auto header = OpenContainer(makeContainer(c.body), false,
                                [](const std::string&, std::istream& in) {
                                  std::string all(std::istreambuf_iterator<char>(in), {});
                                  return base::Status();
                                },
                                testKey().publicKey());
    if (c.error.empty()) {
      EXPECT_THAT(header, IsOk());
    } else {
      ASSERT_FALSE(header) << c.error;
      EXPECT_EQ(header.error().message(), c.error);
    }
  }
}

// Members before t.ndb are left unread, so the walk must step over their data by itself to reach
// the one that fails. The name is put in front of the handler's own message.
TEST(TestKey, HandlerErrorNamesTheMember) {
  auto header = OpenContainer(
      makeContainer(containerFixture("plain.tar")), false,
      [](const std::string& name, std::istream&) -> base::Status {
        if (name == "t.ndb") return base::Fail("mal");
        return {};
      },
      testKey().publicKey());
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().message(), "t.ndb: mal");
}

// A member whose data is cut short fails under its own name, and the line
// the cut left incomplete never reaches the line parser.
TEST(TestKey, MemberCutShortNamesTheMemberAndKeepsNoPartialLine) {
  const std::string tar = containerFixture("plain.tar");  // t.hdb first: one 52-byte line from offset 512
  Builder b = NewBuilder(false);
  // The cut at 540 leaves 28 of the 52 bytes, an incomplete line without its end. It must count
  // neither as a hash nor as a skipped line, which the checks on Stats below confirm.
  auto header = OpenContainer(
      makeContainer(tar.substr(0, 540)), false,
      [&](const std::string& name, std::istream& in) { return b.LoadStream(name, in); }, testKey().publicKey());
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().message(), "t.hdb: tar: el archivo termina antes de tiempo");
  auto db = b.Build();
  EXPECT_EQ(db->Stats.Hashes, 0);
  EXPECT_TRUE(!db->Stats.Skipped || db->Stats.Skipped->empty());
}

// One byte under the header size. The length is tested before parsing, so the error is about the
// size and not about the missing ClamAV mark.
TEST(TestKey, ShortContainer) {
  auto header = Verify(std::string(511, ' '));
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().message(), "base de firmas demasiado corta");
}

// Random damage to archive bodies, loaded as unsigned containers: errors, never faults.
TEST(TestKey, RandomlyDamagedBodies) {
  // The fixed seed makes every run damage the same bytes, so a failure can be repeated.
  std::mt19937 rng(7);
  const std::string bodies[] = {containerFixture("plain.tar"), testing::bodyOf(containerFixture("gz.cud"))};
  for (int round = 0; round < 600; ++round) {
    std::string body = bodies[round % 2];
    // Between one and four bytes are overwritten, depending on the round, and every fifth round
    // also cuts the body to a random length, which may be zero. Results are discarded: the test
    // passes when nothing crashes, whether or not the archive loads.
    for (int k = 0; k < 1 + round % 4; ++k) body[rng() % body.size()] = static_cast<char>(rng());
    if (round % 5 == 0) body.resize(rng() % body.size());
    Builder b = NewBuilder(true);
    (void)OpenContainer(makeContainer(body), true, [&](const std::string& name, std::istream& in) {
      return b.LoadStream(name, in);
    });
    (void)b.Build()->Scan(kEicar);
  }
}

// A fresh folder for each test. temp_ must stay declared before dir_, since members are
// initialized in that order and dir_ takes its path from temp_.
class Folder : public ::testing::Test {
 protected:
  void put(const std::string& name, const std::string& bytes) { temp_.Write(name, bytes); }
  base::testing::TempDir temp_{"clamav-folder"};
  std::string dir_ = temp_.path().string();
};

// The versions 1, 2 and 3 tell which files were loaded: a.cld replaces a.cvd, and b.cvd has no
// rival. x.cud would be an error if it were opened, so the successful load shows that LoadDir
// passes over it.
TEST_F(Folder, CldWinsOverCvdAndContainersLoadFirst) {
  std::string body = testing::bodyOf(containerFixture("gz.cud"));
  put("a.cvd", makeContainer(body, {.version = "1"}));
  put("a.cld", makeContainer(body, {.version = "2"}));
  put("b.cvd", makeContainer(body, {.version = "3"}));
  put("x.cud", "not even a container");
  put("extra.hdb", "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f:68:Extra.Sha256\n");
  Builder b = NewBuilder(false);
  // Must come before the load; otherwise the official key applies and these test containers are
  // refused.
  b.setKey(testKey().publicKey());
  ASSERT_TRUE(b.LoadDir(dir_, false));
  auto db = b.Build();
  // Only the containers are listed; the loose extra.hdb adds its hash but no entry here.
  ASSERT_EQ(db->Stats.Databases.size(), 2u);
  EXPECT_EQ(db->Stats.Databases[0].Name, "a.cld");
  EXPECT_EQ(db->Stats.Databases[0].Version, 2);
  EXPECT_EQ(db->Stats.Databases[1].Name, "b.cvd");
  EXPECT_EQ(db->Stats.Hashes, 3);  // t.hdb twice, then extra.hdb
  EXPECT_EQ(db->Stats.Bodies, 2);  // t.ndb twice; t.ndu needs pua
  // Names are stored in load order, so finding the loose file's name last proves that the
  // containers went first.
  EXPECT_EQ(db->names.get(db->names.Len() - 1), "Extra.Sha256");
  auto hit = testing::answer(db->Scan(kEicar));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->Name, "Test.Eicar.Hash");
}

// Without pua only the body signature of t.ndb counts; with it t.ndu adds a second, and that one
// is what matches the scanned text.
TEST_F(Folder, PuaMembersLoadOnlyWithPua) {
  put("a.cvd", makeContainer(testing::bodyOf(containerFixture("gz.cud"))));
  for (bool pua : {false, true}) {
    Builder b = NewBuilder(pua);
    b.setKey(testKey().publicKey());
    ASSERT_TRUE(b.LoadFile(dir_ + "/a.cvd", false));
    auto db = b.Build();
    EXPECT_EQ(db->Stats.Bodies, pua ? 2 : 1);
    EXPECT_EQ(testing::answer(db->Scan("xxPUAPxx")).has_value(), pua);
  }
}

// Unsigned containers are allowed in this call, so the failure comes from the choice of files and
// not from the missing signature.
TEST_F(Folder, OnlyCudFilesIsNothingToLoad) {
  put("x.cud", containerFixture("gz.cud"));
  Builder b = NewBuilder(false);
  auto loaded = b.LoadDir(dir_, true);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "no hay bases de firmas en " + dir_);
  // Named directly, a .cud is opened as a container.
  EXPECT_TRUE(b.LoadFile(dir_ + "/x.cud", true));
  // The same file that was just accepted is refused once unsigned containers are not allowed, and
  // the error starts with its name.
  auto refused = b.LoadFile(dir_ + "/x.cud", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "x.cud: la firma digital de ClamAV no coincide: base rechazada");
}

// b.cvd lacks the last 10 bytes of its body while its header keeps the MD5 of the whole one, so
// the digests differ. The sound a.cvd beside it does not save the load.
TEST_F(Folder, UnsignedOrDamagedContainerStopsTheLoad) {
  std::string body = testing::bodyOf(containerFixture("gz.cud"));
  put("a.cvd", makeContainer(body));
  put("b.cvd", makeContainer(body.substr(0, body.size() - 10), {.md5 = base::Md5Hex(body)}));
  Builder b = NewBuilder(false);
  b.setKey(testKey().publicKey());
  auto loaded = b.LoadDir(dir_, false);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "b.cvd: la firma digital de ClamAV no coincide: base rechazada");
  // With unsigned containers allowed the truncated gzip stream is the error.
  Builder lax = NewBuilder(false);
  // Allowing unsigned containers lifts only the signature check; a body that cannot be unpacked to
  // its end still fails.
  auto laxLoaded = lax.LoadFile(dir_ + "/b.cvd", true);
  ASSERT_FALSE(laxLoaded);
  EXPECT_EQ(laxLoaded.error().message(), "b.cvd: gzip: el flujo termina antes de tiempo");
}

}  // namespace
}  // namespace clamav

// Mach-O files linked here by clang and ld64.lld, checked against the load
// commands that python3-macholib read from the same files (the .oracle
// dumps beside them; testdata/macho/make_fixtures.sh makes both).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/engine/parse_macho.h"
#include "internal/engine/parse_macho_testing.h"

namespace engine {
namespace {

// Binary mode keeps the bytes exactly as stored. EXPECT_TRUE does not stop the test: a file that
// cannot be opened is reported by name and then read as an empty string, so the callers' own
// checks fail afterwards too.
std::string readFile(const std::string& name) {
  std::ifstream in(std::string(TESTDATA_DIR) + "/macho/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One image as the oracle saw it.
struct oracleImage {
  int64_t offset = 0, size = 0;
  std::vector<int64_t> header;  // cputype cpusubtype filetype ncmds sizeofcmds flags
  // Rows keep their words as text. A segment row is its name, six numbers and a section count; a
  // section row is segment name, section name, address, size, offset and flags. The sections of
  // all segments form one flat list, in dump order.
  std::vector<std::vector<std::string>> segments, sections;
  std::vector<std::string> dylibs, rpaths, imports;  // dylibs include the install name, in command order
  std::string uuid, minOs;
  // -1 stands for "the dump had no such line", for which the parser must give null. The signature
  // fields start at 0 instead, because an unsigned image is expected to report 0 for both.
  int64_t platform = -1, entryoff = -1, sigoff = 0, sigsize = 0;
};

// The first word of a line picks its kind and the others are its values. An "image" line opens a
// new record and the lines after it fill that record, so a universal file would give one record
// per image.
std::vector<oracleImage> readOracle(const std::string& name) {
  std::vector<oracleImage> images;
  std::istringstream in(readFile(name + ".oracle"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    std::vector<std::string> rest;
    // Words are split at whitespace, so a path with a space in it would be cut short: the dylib,
    // rpath and import kinds take rest[0] alone.
    for (std::string f; fields >> f;) rest.push_back(f);
    if (kind == "image") {
      images.emplace_back();
      images.back().offset = std::stoll(rest[0]);
      images.back().size = std::stoll(rest[1]);
      continue;
    }
    // A dump has to begin with an "image" line, since back() on an empty vector is undefined.
    oracleImage& o = images.back();
    if (kind == "header")
      for (auto& v : rest) o.header.push_back(std::stoll(v));
    else if (kind == "segment") o.segments.push_back(rest);
    else if (kind == "section") o.sections.push_back(rest);
    else if (kind == "dylib" || kind == "idname") o.dylibs.push_back(rest[0]);
    else if (kind == "rpath") o.rpaths.push_back(rest[0]);
    else if (kind == "import") o.imports.push_back(rest[0]);
    else if (kind == "uuid") o.uuid = rest[0];
    else if (kind == "versionmin") o.minOs = rest[0];
    else if (kind == "build") o.platform = std::stoll(rest[0]), o.minOs = rest[1];
    else if (kind == "entryoff") o.entryoff = std::stoll(rest[0]);
    else if (kind == "codesig") o.sigoff = std::stoll(rest[0]), o.sigsize = std::stoll(rest[1]);
  }
  return images;
}

using testing::texts;

int64_t num(const Fact& f, const char* key) { return f.get(key)->asInt(); }

// Everything of one image that the oracle also read.
void expectImageMatches(const Fact& m, const oracleImage& o) {
  EXPECT_EQ(num(m, "cputype"), o.header[0]);
  EXPECT_EQ(num(m, "cpusubtype"), o.header[1]);
  EXPECT_EQ(num(m, "filetype"), o.header[2]);
  EXPECT_EQ(num(m, "ncmds"), o.header[3]);
  EXPECT_EQ(num(m, "sizeofcmds"), o.header[4]);
  EXPECT_EQ(num(m, "flags"), o.header[5]);
  EXPECT_EQ(num(m, "offset"), o.offset);
  EXPECT_EQ(num(m, "size"), o.size);

  const auto& segs = m.get("segments")->asList();
  // The loop below indexes o.segments by the parser's count, so a mismatch must stop here. ASSERT
  // leaves only this function; the calling test goes on with its own checks.
  ASSERT_EQ(segs.size(), o.segments.size());
  EXPECT_EQ(num(m, "segmentCount"), static_cast<int64_t>(o.segments.size()));
  // Runs on across segments, because the dump's sections are one flat list: if the first segment
  // has 3, the second starts at index 3. The size check on each segment keeps the two sides in
  // step.
  size_t sectionIndex = 0;
  for (size_t i = 0; i < segs.size(); ++i) {
    const auto& want = o.segments[i];
    const Fact& seg = segs[i];
    EXPECT_EQ(seg.get("name")->asString(), want[0]);
    const char* keys[] = {"vmaddr", "vmsize", "fileoff", "filesize", "maxprot", "initprot"};
    // Word 0 is the name, so key k is word k + 1: initprot, with k = 5, is want[6], and want[7] is
    // the section count.
    for (int k = 0; k < 6; ++k) EXPECT_EQ(num(seg, keys[k]), std::stoll(want[k + 1])) << want[0] << " " << keys[k];
    const auto& sections = seg.get("sections")->asList();
    ASSERT_EQ(static_cast<int64_t>(sections.size()), std::stoll(want[7]));
    for (const Fact& s : sections) {
      const auto& ws = o.sections.at(sectionIndex++);
      EXPECT_EQ(s.get("segment")->asString(), ws[0]);
      EXPECT_EQ(s.get("name")->asString(), ws[1]);
      EXPECT_EQ(num(s, "address"), std::stoll(ws[2]));
      EXPECT_EQ(num(s, "size"), std::stoll(ws[3]));
      EXPECT_EQ(num(s, "offset"), std::stoll(ws[4]));
      EXPECT_EQ(num(s, "flags"), std::stoll(ws[5]));
    }
  }
  // Whole vectors are compared, so order and repeats count, not just which names are present.
  EXPECT_EQ(texts(*m.get("dylibs")), o.dylibs);
  EXPECT_EQ(texts(*m.get("rpaths")), o.rpaths);
  EXPECT_EQ(texts(*m.get("imports")), o.imports);
  EXPECT_EQ(num(m, "importCount"), static_cast<int64_t>(o.imports.size()));
  EXPECT_EQ(m.get("uuid")->asString(), o.uuid);
  EXPECT_EQ(m.get("minOs")->asString(), o.minOs);
  // Only a "build" line carries a platform. A "versionmin" line sets minOs alone, and the platform
  // fact must then be null.
  if (o.platform >= 0) EXPECT_EQ(num(m, "platform"), o.platform);
  else EXPECT_TRUE(m.get("platform")->isNull());
  if (o.entryoff >= 0) EXPECT_EQ(num(m, "entryOffset"), o.entryoff);
  else EXPECT_TRUE(m.get("entryOffset")->isNull());
  EXPECT_EQ(num(m, "signatureOffset"), o.sigoff);
  EXPECT_EQ(num(m, "signatureSize"), o.sigsize);
  EXPECT_EQ(m.get("signed")->asBool(), o.sigoff > 0);
  EXPECT_TRUE(m.get("ok")->asBool());
  EXPECT_TRUE(m.get("warnings")->asList().empty());
}

Fact parseFixture(const std::string& bytes) { return parseMachO(scanCtx{}, bytes, machotest::kSectionLimit); }

TEST(MachOFixtures, ThinFilesMatchOracle) {
  for (const char* name : {"hello_x86_64", "hello_arm64", "libshared_x86_64.dylib", "libshared_arm64.dylib",
                           "librwx.dylib"}) {
    SCOPED_TRACE(name);
    Fact m = parseFixture(readFile(name));
    auto oracle = readOracle(name);
    // Stops the test before oracle[0] is read from an empty dump; a thin file has exactly one
    // image.
    ASSERT_EQ(oracle.size(), 1u);
    expectImageMatches(m, oracle[0]);
    EXPECT_FALSE(m.get("fat")->asBool());
    EXPECT_EQ(num(m, "bits"), 64);
    EXPECT_TRUE(m.get("littleEndian")->asBool());
    EXPECT_EQ(m.get("format")->asString(), "macho");
    EXPECT_FALSE(m.get("signatureVerified")->asBool());
    // Pins the number of facts of a thin image, so adding or removing one in the parser means
    // changing this count.
    EXPECT_EQ(m.asObject().size(), 46u);
  }
}

TEST(MachOFixtures, UnsignedExecutable) {
  Fact m = parseFixture(readFile("hello_x86_64"));
  EXPECT_EQ(m.get("cpuName")->asString(), "x86_64");
  EXPECT_EQ(m.get("filetypeName")->asString(), "execute");
  EXPECT_TRUE(m.get("isExecutable")->asBool());
  EXPECT_FALSE(m.get("isDylib")->asBool());
  EXPECT_TRUE(m.get("pie")->asBool());
  EXPECT_FALSE(m.get("allowStackExecution")->asBool());
  // Without a signature the fact is null rather than false.
  EXPECT_TRUE(m.get("adhocSignature")->isNull());
  // The weak library lives under /Users/Shared; the repeated rpath stays twice.
  EXPECT_EQ(texts(*m.get("suspiciousDylibs")), std::vector<std::string>{"/Users/Shared/libshared.dylib"});
  // The full list is compared, so any further anomaly in this image would fail the test.
  EXPECT_EQ(texts(*m.get("anomalies")),
            std::vector<std::string>{"dependencia desde ruta escribible por el usuario"});
  EXPECT_GT(m.get("textSectionEntropy")->asDouble(), 0.0);
}

TEST(MachOFixtures, AdHocSignedExecutable) {
  Fact m = parseFixture(readFile("hello_arm64"));
  EXPECT_EQ(m.get("cpuName")->asString(), "arm64");
  EXPECT_TRUE(m.get("signed")->asBool());
  EXPECT_EQ(*m.get("adhocSignature"), Fact(true));
  EXPECT_EQ(num(m, "entitlementCount"), 0);
  // Being signed does not clear a dependency under /tmp.
  EXPECT_EQ(texts(*m.get("suspiciousDylibs")), std::vector<std::string>{"/tmp/libshared.dylib"});
}

TEST(MachOFixtures, InstallNameCountsOnlyWhenUnsigned) {
  Fact unsignedLib = parseFixture(readFile("libshared_x86_64.dylib"));
  EXPECT_TRUE(unsignedLib.get("isDylib")->asBool());
  EXPECT_EQ(unsignedLib.get("filetypeName")->asString(), "dylib");
  EXPECT_EQ(texts(*unsignedLib.get("suspiciousDylibs")), std::vector<std::string>{"/Users/Shared/libshared.dylib"});

  // Unlike the signed executable above, which still lists its /tmp dependency, the signed library
  // must report neither a suspicious path nor an anomaly.
  Fact signedLib = parseFixture(readFile("libshared_arm64.dylib"));
  EXPECT_TRUE(signedLib.get("signed")->asBool());
  EXPECT_TRUE(signedLib.get("suspiciousDylibs")->asList().empty());
  EXPECT_TRUE(signedLib.get("anomalies")->asList().empty());
}

TEST(MachOFixtures, WritableExecutableSegmentAndRandomSection) {
  Fact m = parseFixture(readFile("librwx.dylib"));
  EXPECT_EQ(num(m, "rwxSegmentCount"), 1);
  EXPECT_EQ(texts(*m.get("anomalies")), std::vector<std::string>{"segmento con permisos de escritura y ejecución"});
  // Relies on __TEXT coming before __DATA in the file; the name check below catches a fixture
  // linked in another order.
  const Fact& data = m.get("segments")->asList()[1];
  EXPECT_EQ(data.get("name")->asString(), "__DATA");
  EXPECT_TRUE(data.get("rwx")->asBool());
  // 2 KiB of random bytes in __TEXT,__blob dominate the text segment.
  const Fact& blob = m.get("segments")->asList()[0].get("sections")->asList()[1];
  EXPECT_EQ(blob.get("name")->asString(), "__blob");
  // 2048 random bytes average about 7.9 bits per byte, short of the ceiling of 8 because each
  // value turns up only about 8 times; 7.8 leaves room for chance.
  EXPECT_GT(blob.get("entropy")->asDouble(), 7.8);
  // Equal to the blob's own figure, so the text entropy is the highest among the sections and not
  // an average over them.
  EXPECT_EQ(m.get("textSectionEntropy")->asDouble(), blob.get("entropy")->asDouble());
}

TEST(MachOFixtures, SectionEntropyHonoursSectionLimit) {
  std::string bytes = readFile("librwx.dylib");
  // With a limit of 1, sectionEntropy cuts the length of each section it measures to min(size,
  // rest of image, 1) = 1.
  Fact limited = parseMachO(scanCtx{}, bytes, 1);
  // One byte has no entropy at all.
  EXPECT_EQ(limited.get("textSectionEntropy")->asDouble(), 0.0);
}

}  // namespace
}  // namespace engine

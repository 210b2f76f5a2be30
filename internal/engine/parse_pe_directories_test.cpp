/*
 * Builds small PE images in memory, plants directory structures at chosen offsets and checks the
 * facts that parsing them yields, with two tests that call the name and address helpers directly.
 * A parsing test points a data directory at an RVA, writes the tables there, passes the bytes
 * through parsedDirectories and reads the resulting record with at. Because file offsets equal
 * RVAs in the areas used, one number serves both to write bytes and to refer to them. The image
 * must be complete before it is parsed, since the parser sees only the finished bytes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/engine/parse_pe.h"
#include "internal/engine/parse_pe_image.h"
#include "internal/engine/parse_pe_testing.h"

namespace engine {
namespace {

using exetest::put32;
using exetest::put64;
using exetest::testPE;
using exetest::testSection;
using exetest::texts;
using ::testing::ElementsAre;

// Positions in the data-directory table, matching the order of peDir.
constexpr int kExport = 0, kImport = 1, kSecurity = 4, kTLS = 9;

Fact parsedDirectories(std::string_view bytes) {
  scanCtx ctx;
  return parsePE(ctx, bytes, 8 * 1024 * 1024);
}

// Throws with the key's name, so a missing fact fails the test instead of dereferencing null.
const Fact& at(const Fact& f, std::string_view key) {
  const Fact* v = f.get(key);
  if (!v) throw std::runtime_error("missing key " + std::string(key));
  return *v;
}

// Writes one import descriptor at the offset (which equals its RVA in testPE).
void putDescriptor(std::string& b, size_t at, uint32_t originalFirstThunk, uint32_t name, uint32_t firstThunk) {
  // A descriptor is 20 bytes; offsets 4 to 11 are left as they were because the parser does not
  // read them.
  put32(b, at, originalFirstThunk);
  put32(b, at + 12, name);
  put32(b, at + 16, firstThunk);
}

TEST(NormalizeImport, Forms) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The first case goes through the steps in order: lower-casing, the "__imp_" prefix, leading
  // underscores, then the "@16" suffix. The suffix goes only when digits alone follow the last
  // "@", which keeps "name@", "f@12@x" and the mangled C++ name whole.
  for (const Case& c : std::vector<Case>{
           {"__imp__VirtualAllocEx@16", "virtualallocex"},
           {"_WriteProcessMemory", "writeprocessmemory"},
           {"??0Foo@@QAE@XZ", "??0foo@@qae@xz"},
           {"Name@", "name@"},
           {"F@12@x", "f@12@x"},
           {"#16", "#16"},
           {"___", ""},
           {"ÀÉ", "àé"},
       }) {
    EXPECT_EQ(normalizeImport(c.in), c.out) << c.in;
  }
}

TEST(PERVAToOffset, Translation) {
  std::vector<peSection> sections(2);
  sections[0].virtualAddress = 0x1000;
  sections[0].virtualSize = 0x100;
  sections[0].rawSize = 0x200;
  sections[0].rawPointer = 0x400;
  sections[1].virtualAddress = 0x1100;  // overlaps the first: never tried for 0x1100..0x11FF
  sections[1].virtualSize = 0x1000;
  sections[1].rawPointer = 0x10000;
  struct Case {
    int64_t rva;
    int64_t length;
    int64_t offset;
  };
  // 0x11FF is 0x1FF into the first section, giving 0x400 + 0x1FF = 0x5FF; 0x1200 is 0x100 into the
  // second, giving 0x10100, past the 0x800 bytes.
  for (const Case& c : std::vector<Case>{
           {-1, 0x800, -1},
           {0x3FF, 0x800, 0x3FF},  // inside the headers: the RVA is the offset
           {0x3FF, 0x3FF, -1},     // ... unless the bytes end before it
           {0x1000, 0x800, 0x400},
           {0x11FF, 0x800, 0x5FF},  // the larger of virtual and raw size counts
           {0x1200, 0x800, -1},     // the second section's data lies past the end
           {0x5000, 0x800, -1},     // in no section
       }) {
    EXPECT_EQ(peRVAToOffset(c.rva, 0x400, sections, c.length), c.offset) << c.rva << " " << c.length;
  }
}

TEST(ParsePEImports, DescriptorsNamesOrdinalsAndDamage) {
  testPE pe = testPE::make();
  std::string& b = pe.bytes;
  pe.setDirectory(kImport, 0x1000, 100);
  putDescriptor(b, 0x1000, 0x1100, 0x1200, 0x1100);
  putDescriptor(b, 0x1014, 0, 0x1220, 0x1140);      // no OriginalFirstThunk: FirstThunk is walked
  putDescriptor(b, 0x1028, 0x1180, 0x7FFFFFFF, 0);  // unreadable name
  putDescriptor(b, 0x103C, 0x7FFFFFF0, 0x1240, 0);  // unreadable thunk list
  // Thunks of the first descriptor: a name, an ordinal, a name at the last byte, the end.
  put32(b, 0x1100, 0x1300);
  put32(b, 0x1104, 0x80000010);
  // The two-byte hint before a name would start at the last byte, leaving no room for the name, so
  // this thunk is skipped and the walk goes on.
  put32(b, 0x1108, static_cast<uint32_t>(b.size() - 1));
  put32(b, 0x1140, 0x1320);
  put32(b, 0x1144, 0x1340);
  put32(b, 0x1180, 0x1360);
  put32(b, 0x1184, 0x1300);
  pe.putText(0x1200, "KERNEL32.dll");
  pe.putText(0x1220, "kernel32.DLL");
  pe.putText(0x1240, "empty.dll");
  pe.putText(0x1302, "VirtualAllocEx");
  pe.putText(0x1322, "__imp_WriteProcessMemory");
  pe.putText(0x1342, "WriteProcessMemory");
  pe.putText(0x1362, "NtCreateSection");

  Fact f = parsedDirectories(b);
  const auto& imports = at(f, "imports").asList();
  // A descriptor is kept when either its name or its functions can be read, so both damaged ones
  // still give a record.
  ASSERT_EQ(imports.size(), 4u);
  EXPECT_EQ(at(imports[0], "dll").asString(), "KERNEL32.dll");
  EXPECT_THAT(texts(at(imports[0], "functions")), ElementsAre("VirtualAllocEx", "#16"));
  EXPECT_THAT(texts(at(imports[1], "functions")), ElementsAre("__imp_WriteProcessMemory", "WriteProcessMemory"));
  EXPECT_EQ(at(imports[2], "dll").asString(), "(sin nombre)");
  EXPECT_THAT(texts(at(imports[2], "functions")), ElementsAre("NtCreateSection", "VirtualAllocEx"));
  EXPECT_EQ(at(imports[3], "dll").asString(), "empty.dll");
  EXPECT_TRUE(at(imports[3], "functions").asList().empty());
  // Lower-casing merges the two spellings of kernel32, and "(" sorts before letters.
  EXPECT_THAT(texts(at(f, "importedDlls")), ElementsAre("(sin nombre)", "empty.dll", "kernel32.dll"));
  EXPECT_THAT(texts(at(f, "importedFunctions")),
              ElementsAre("#16", "ntcreatesection", "virtualallocex", "writeprocessmemory"));
  // 2 + 2 + 2 + 0 function texts; repeats count here but not in importedFunctions.
  EXPECT_EQ(at(f, "importCount").asInt(), 6);
  EXPECT_THAT(texts(at(f, "suspiciousImports")), ElementsAre("virtualallocex", "writeprocessmemory"));
  EXPECT_TRUE(at(f, "ok").asBool());
}

TEST(ParsePEImports, PE32PlusOrdinalUsesTheStoredTopBit) {
  testPE pe = testPE::make(true);
  pe.setDirectory(kImport, 0x1000, 40);
  putDescriptor(pe.bytes, 0x1000, 0x1100, 0x1200, 0);
  // Bit 63 marks an import by ordinal and the low 16 bits hold it: 0x10 is "#16".
  put64(pe.bytes, 0x1100, 0x8000000000000010ULL);
  put64(pe.bytes, 0x1108, 0x1300);
  pe.putText(0x1200, "ws2_32.dll");
  pe.putText(0x1302, "connect");
  Fact f = parsedDirectories(pe.bytes);
  EXPECT_EQ(at(f, "bits").asInt(), 64);
  EXPECT_THAT(texts(at(at(f, "imports").asList()[0], "functions")), ElementsAre("#16", "connect"));
}

TEST(ParsePEImports, DirectoryProblems) {
  testPE zeroSize = testPE::make();
  // The descriptor itself is readable; size 0 alone makes the walk return before reading it,
  // without a warning.
  zeroSize.setDirectory(kImport, 0x1000, 0);
  putDescriptor(zeroSize.bytes, 0x1000, 0, 0x1200, 0);
  zeroSize.putText(0x1200, "a.dll");
  Fact none = parsedDirectories(zeroSize.bytes);
  EXPECT_TRUE(at(none, "imports").asList().empty());
  EXPECT_TRUE(at(none, "ok").asBool());

  testPE outside = testPE::make();
  outside.setDirectory(kImport, 0x7FFF0000, 20);
  EXPECT_THAT(texts(at(parsedDirectories(outside.bytes), "warnings")), ElementsAre("Directorio de imports fuera de rango."));

  // The descriptor list runs into the end of the file without a terminator.
  testPE cut = testPE::make();
  // 30 bytes hold one 20-byte descriptor and leave 10, so the second does not fit: the first is
  // kept and a warning follows.
  uint32_t start = static_cast<uint32_t>(cut.bytes.size() - 30);
  cut.setDirectory(kImport, start, 40);
  putDescriptor(cut.bytes, start, 0, 0x1200, 0);
  cut.putText(0x1200, "a.dll");
  Fact truncated = parsedDirectories(cut.bytes);
  EXPECT_EQ(at(truncated, "imports").asList().size(), 1u);
  EXPECT_THAT(texts(at(truncated, "warnings")), ElementsAre("Tabla de imports truncada."));
}

TEST(ParsePEImports, AtMost256DescriptorsAreVisited) {
  testPE pe = testPE::make(false, 0x4000);
  pe.setDirectory(kImport, 0x1000, 300 * 20);
  for (uint32_t i = 0; i < 300; ++i) putDescriptor(pe.bytes, 0x1000 + 20 * i, 0, 0x3000, 0);
  pe.putText(0x3000, "a.dll");
  EXPECT_EQ(at(parsedDirectories(pe.bytes), "imports").asList().size(), 256u);
}

TEST(ParsePEImports, SharedThunkListsStopAtTheTotalCap) {
  // 256 descriptors naming one list of 4,096 thunks: 16,384 names are kept, not a million.
  testPE pe = testPE::make(false, 0x8000);
  pe.setDirectory(kImport, 0x1000, 256 * 20);
  for (uint32_t i = 0; i < 256; ++i) putDescriptor(pe.bytes, 0x1000 + 20 * i, 0x3000, 0x7000, 0);
  // The list fills 0x3000 to 0x6FFF with no terminator, so the 4,096-thunk limit ends the walk.
  for (uint32_t i = 0; i < 4096; ++i) put32(pe.bytes, 0x3000 + 4 * i, 0x7100);
  pe.putText(0x7000, "a.dll");
  pe.putText(0x7102, "Sleep");
  Fact f = parsedDirectories(pe.bytes);
  EXPECT_EQ(at(f, "importCount").asInt(), 16384);
  EXPECT_EQ(at(f, "imports").asList().size(), 256u);
  // Four descriptors use up the total, 4 x 4,096 = 16,384; the fifth has no budget left but keeps
  // its record because its name reads.
  EXPECT_EQ(at(at(f, "imports").asList()[4], "functions").asList().size(), 0u);
  EXPECT_TRUE(at(f, "ok").asBool());
}

TEST(ParsePEExports, NamesAndLimits) {
  testPE pe = testPE::make(false, 0x8000);
  pe.setDirectory(kExport, 0x1000, 40);
  put32(pe.bytes, 0x1000 + 24, 3000);
  put32(pe.bytes, 0x1000 + 32, 0x1100);
  // Entry 1 points nowhere; the others share one name, since exported names are not made distinct.
  for (uint32_t i = 0; i < 3000; ++i) put32(pe.bytes, 0x1100 + 4 * i, i == 1 ? 0x7FFFFFFF : 0x5000);
  pe.putText(0x5000, "Run");
  Fact f = parsedDirectories(pe.bytes);
  EXPECT_EQ(at(f, "exportCount").asInt(), 2047);  // 2,048 entries read, one unreadable
  EXPECT_EQ(texts(at(f, "exports"))[0], "Run");

  testPE nearEnd = testPE::make();
  nearEnd.setDirectory(kExport, static_cast<uint32_t>(nearEnd.bytes.size() - 30), 40);
  EXPECT_THAT(texts(at(parsedDirectories(nearEnd.bytes), "warnings")), ElementsAre("Directorio de exports fuera de rango."));
}

TEST(ParsePECertificate, OutsideTheFileIsAWarning) {
  testPE pe = testPE::make();
  // For this directory the first value is a file offset, here past the end, so the certificate
  // keeps its defaults and the file counts as unsigned.
  pe.setDirectory(kSecurity, 0x100000, 0x2000);
  Fact f = parsedDirectories(pe.bytes);
  EXPECT_FALSE(at(f, "signed").asBool());
  EXPECT_EQ(at(f, "certificateSize").asInt(), 0);
  EXPECT_THAT(texts(at(f, "warnings")), ElementsAre("Directorio de certificado fuera del archivo."));
}

TEST(ParsePEOverlay, FromTheEndOfTheLastSection) {
  // Sections end at 0x3000 in a 0x4000-byte file, a certificate table at 0x3800.
  testPE pe = testPE::make({{".text", 0x1000, 0x2000, 0x1000, 0x2000}});
  pe.setDirectory(kSecurity, 0x3800, 0x800);
  Fact f = parsedDirectories(pe.bytes);
  EXPECT_EQ(at(at(f, "overlay"), "offset").asInt(), 0x3000);
  EXPECT_EQ(at(at(f, "overlay"), "size").asInt(), 0x800);
  // 0x800 of 0x4000 bytes is one eighth.
  EXPECT_DOUBLE_EQ(at(at(f, "overlay"), "ratio").asDouble(), 0.125);

  // A file that ends inside its last section.
  Fact inside = parsedDirectories(testPE::make({{".text", 0x1000, 0x8000, 0x1000, 0x8000}}).bytes);
  // The declared end 0x9000 is clamped to the file length 0x4000, leaving no overlay.
  EXPECT_EQ(at(at(inside, "overlay"), "offset").asInt(), 0x4000);
  EXPECT_EQ(at(at(inside, "overlay"), "size").asInt(), 0);
  EXPECT_DOUBLE_EQ(at(at(inside, "overlay"), "ratio").asDouble(), 0);
}

TEST(ParsePETLS, CallbacksFollowTheRVAWhateverTheDirectorySize) {
  for (bool plus : {false, true}) {
    SCOPED_TRACE(plus);
    testPE pe = testPE::make(plus);
    uint64_t imageBase = plus ? 0x140000000ULL : 0x400000;
    // Size 0 leaves hasTls false while the callbacks are still found through the RVA.
    pe.setDirectory(kTLS, 0x1000, 0);
    size_t width = plus ? 8 : 4;
    if (plus) {
      // The stored values are virtual addresses, so the image base is added to the RVA; the field
      // is at 24 in PE32+ and at 12 in PE32.
      put64(pe.bytes, 0x1000 + 24, imageBase + 0x1100);
    } else {
      put32(pe.bytes, 0x1000 + 12, static_cast<uint32_t>(imageBase + 0x1100));
    }
    for (size_t i = 0; i < 20; ++i) {
      uint64_t callback = imageBase + 0x1010 + i;
      if (plus) {
        put64(pe.bytes, 0x1100 + width * i, callback);
      } else {
        put32(pe.bytes, 0x1100 + width * i, static_cast<uint32_t>(callback));
      }
    }
    Fact f = parsedDirectories(pe.bytes);
    EXPECT_FALSE(at(f, "hasTls").asBool());
    EXPECT_EQ(at(f, "tlsCallbackCount").asInt(), 16);
    EXPECT_EQ(at(f, "tlsCallbacks").asList()[0].asInt(), static_cast<int64_t>(imageBase + 0x1010));
    EXPECT_EQ(texts(at(f, "anomalies")).back(), "TLS callbacks presentes");

    // Two entries and a terminator.
    put32(pe.bytes, 0x1100 + 2 * width, 0);
    // The PE32+ entry is eight bytes wide and ends the list only when both halves are zero.
    if (plus) put32(pe.bytes, 0x1100 + 2 * width + 4, 0);
    EXPECT_EQ(at(parsedDirectories(pe.bytes), "tlsCallbackCount").asInt(), 2);
  }
}

}  // namespace
}  // namespace engine

/*
 * Checks the whole PE parser from raw bytes to the finished record. Fixture files are compared
 * with values read by pefile and with known contents, while images built in memory and patched at
 * header offsets isolate single conditions, such as an unknown magic or a cut section table. Most
 * parses go through parsedPE, and peParseFailure turns a rejected input into its message so that
 * tests can compare the text. Damage that still allows a result appears in warnings, oddities
 * appear in anomalies without touching ok, and unreadable headers raise parseError.
 */
#include "internal/engine/parse_pe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/engine/facts_testing.h"

#include <nlohmann/json.hpp>

#include "internal/engine/parse_error.h"
#include "internal/engine/parse_pe_testing.h"

namespace engine {
namespace {

using testing::member;
using exetest::keysOf;
using exetest::put16;
using exetest::put32;
using exetest::readFixture;
using exetest::testPE;
using exetest::testSection;
using exetest::texts;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Eight MiB of one section at most; only the entropy limit test passes a smaller value.
constexpr int64_t kDefaultMaxSection = 8 * 1024 * 1024;

// The system clock is used here, so the timestamp test calls parsePE directly with a fixed time.
Fact parsedPE(std::string_view bytes, int64_t maxSection = kDefaultMaxSection) {
  scanCtx ctx;
  return parsePE(ctx, bytes, maxSection);
}

// The exact message is returned, so a test can tell which check rejected the bytes.
std::string peParseFailure(std::string_view bytes) {
  return testing::failureText([&] { parsedPE(bytes); });
}

// Every fixture against the facts pefile reads from it (testdata/pe/oracle.py).
TEST(ParsePEOracle, MatchesPefileOnEveryFixture) {
  auto expected = nlohmann::json::parse(readFixture("pe/expected.json"));
  // Guards against a loop over too few entries passing without checking much.
  ASSERT_GE(expected.size(), 15u);
  for (const auto& [name, want] : expected.items()) {
    SCOPED_TRACE(name);
    std::string bytes = readFixture("pe/" + name);
    // A different length means the file is not the one the expected values were read from, so the
    // test stops before comparing fields.
    ASSERT_EQ(static_cast<int64_t>(bytes.size()), want["length"].get<int64_t>());
    if (want["lfanew"].get<int64_t>() < 64) {
      // The loader tolerates headers overlapping the DOS header; this parser does not follow them.
      EXPECT_EQ(peParseFailure(bytes), "e_lfanew fuera de rango.");
      continue;
    }
    Fact pe = parsedPE(bytes);
    for (const char* key : {"bits", "machine", "timestamp", "characteristics", "subsystem", "dllCharacteristics",
                            "entryPoint", "imageBase", "sectionAlignment", "fileAlignment", "sizeOfImage",
                            "sizeOfHeaders", "checksum", "numberOfRvaAndSizes", "certificateSize"})
      EXPECT_EQ(member(pe, key).asInt(), want[key].get<int64_t>()) << key;
    for (const char* key : {"isDll", "isExe", "signed", "richHeader", "debugSymbols"})
      EXPECT_EQ(member(pe, key).asBool(), want[key].get<bool>()) << key;
    EXPECT_EQ(member(pe, "magic").asString(), want["magic"].get<std::string>());

    const auto& dirs = member(pe, "directories").asList();
    ASSERT_EQ(dirs.size(), want["directories"].size());
    for (size_t i = 0; i < dirs.size(); ++i) {
      EXPECT_EQ(member(dirs[i], "name").asString(), want["directories"][i]["name"].get<std::string>());
      EXPECT_EQ(member(dirs[i], "rva").asInt(), want["directories"][i]["rva"].get<int64_t>());
      EXPECT_EQ(member(dirs[i], "size").asInt(), want["directories"][i]["size"].get<int64_t>());
    }

    const auto& sections = member(pe, "sections").asList();
    ASSERT_EQ(sections.size(), want["sections"].size());
    for (size_t i = 0; i < sections.size(); ++i) {
      const auto& w = want["sections"][i];
      std::string wantName = w["name"].get<std::string>();
      // The expected data keeps an empty name as it is; the parser replaces it with "#" and the
      // index, so entry 1 becomes "#1".
      EXPECT_EQ(member(sections[i], "name").asString(), wantName.empty() ? "#" + std::to_string(i) : wantName);
      for (const char* key : {"virtualSize", "virtualAddress", "rawSize", "rawPointer", "characteristics"})
        EXPECT_EQ(member(sections[i], key).asInt(), w[key].get<int64_t>()) << key;
      // Only 4 ULPs of difference pass, so both sides must measure the same bytes and any rounding
      // must agree.
      EXPECT_DOUBLE_EQ(member(sections[i], "entropy").asDouble(), w["entropy"].get<double>());
    }

    // The loader, and pefile with it, rounds a section's PointerToRawData down
    // to 512; this parser translates addresses with the stored value, so the
    // directories of such a crafted file are not comparable.
    bool storedPointersOnly = std::all_of(want["sections"].begin(), want["sections"].end(), [](const auto& s) {
      return s["rawPointer"].template get<int64_t>() % 512 == 0;
    });
    // Headers, directories and sections have been compared by now; what is left depends on
    // translated addresses or section ends.
    if (!storedPointersOnly) continue;

    const auto& imports = member(pe, "imports").asList();
    ASSERT_EQ(imports.size(), want["imports"].size());
    for (size_t i = 0; i < imports.size(); ++i) {
      EXPECT_EQ(member(imports[i], "dll").asString(), want["imports"][i]["dll"].get<std::string>());
      EXPECT_EQ(texts(member(imports[i], "functions")), want["imports"][i]["functions"].get<std::vector<std::string>>());
    }

    auto exports = texts(member(pe, "exports"));
    // The parser keeps the order of the name table, while the expected list is sorted.
    std::sort(exports.begin(), exports.end());
    EXPECT_EQ(exports, want["exports"].get<std::vector<std::string>>());

    std::vector<int64_t> callbacks;
    for (const auto& c : member(pe, "tlsCallbacks").asList()) callbacks.push_back(c.asInt());
    EXPECT_EQ(callbacks, want["tlsCallbacks"].get<std::vector<int64_t>>());

    // pefile ends the image at the last section's data and reports no overlay
    // when nothing follows; the header size raises that end here.
    int64_t length = want["length"].get<int64_t>();
    // A null start means no overlay, which this parser expresses as an offset at the end of the
    // file.
    int64_t offset = want["overlayStart"].is_null() ? length : want["overlayStart"].get<int64_t>();
    offset = std::max(offset, std::min(want["sizeOfHeaders"].get<int64_t>(), length));
    int64_t certificate = want["certificateOffset"].get<int64_t>();
    // The same rule as in peOverlay: a certificate at or after the overlay start ends it, one
    // before it changes nothing.
    int64_t size = want["signed"].get<bool>() && certificate >= offset ? certificate - offset : length - offset;
    EXPECT_EQ(member(member(pe, "overlay"), "offset").asInt(), offset);
    EXPECT_EQ(member(member(pe, "overlay"), "size").asInt(), size);
  }
}

TEST(ParsePE, GroupKeysFollowTheSchemaOrder) {
  Fact pe = parsedPE(readFixture("pe/tool-x86_64.exe"));
  // The keys are compared as one string, so an added, missing or moved key fails the test.
  EXPECT_EQ(keysOf(pe),
            "format ok bits magic machine machineName timestamp timestampDate timestampAnomaly characteristics isDll "
            "isExe isDotNet tlsCallbackCount tlsCallbacks subsystem subsystemName dllCharacteristics aslr dep cfg "
            "highEntropyVa entryPoint entryInExecutable imageBase sectionAlignment fileAlignment sizeOfImage "
            "sizeOfHeaders checksum numberOfRvaAndSizes directories sectionCount sections maxSectionEntropy "
            "textSectionEntropy textSectionName exeSectionCount rwxSectionCount wxSectionCount imports importedDlls "
            "importedFunctions importCount suspiciousImportCount suspiciousImports exports exportCount hasTls "
            "hasResources hasDebug hasRelocations signed certificateSize signatureVerified overlay richHeader packer "
            "suspiciousSectionNames debugSymbols anomalies warnings parseWarnings");
  EXPECT_EQ(keysOf(member(pe, "directories").asList()[0]), "name rva size");
  EXPECT_EQ(keysOf(member(pe, "sections").asList()[0]),
            "index name virtualSize virtualAddress rawSize rawPointer characteristics executable readable writable "
            "code initializedData rwx wx entropy entropyBytes rawToVirtualRatio packer");
  EXPECT_EQ(keysOf(member(pe, "imports").asList()[0]), "dll functions");
  EXPECT_EQ(keysOf(member(pe, "overlay")), "offset size ratio");
  EXPECT_EQ(keysOf(member(pe, "packer")), "suspected names suspiciousSectionNames");
}

TEST(ParsePE, MingwProgramWithTLSCallbacksAndInjectionImports) {
  // Both widths share the expectations below, so a difference between PE32 and PE32+ reading shows
  // up as one failing file.
  for (const char* name : {"pe/tool-x86_64.exe", "pe/tool-i686.exe"}) {
    SCOPED_TRACE(name);
    Fact pe = parsedPE(readFixture(name));
    EXPECT_TRUE(member(pe, "ok").asBool());
    EXPECT_EQ(member(pe, "tlsCallbackCount").asInt(), 2);
    EXPECT_TRUE(member(pe, "hasTls").asBool());
    EXPECT_THAT(texts(member(pe, "anomalies")), ElementsAre("TLS callbacks presentes"));
    EXPECT_THAT(texts(member(pe, "importedDlls")),
                ElementsAre("advapi32.dll", "helper.dll", "kernel32.dll", "user32.dll"));
    EXPECT_EQ(member(pe, "importCount").asInt(), 12);
    // An import by ordinal has no name and appears as "#" plus the number.
    EXPECT_THAT(texts(member(pe, "importedFunctions")), ::testing::Contains("#7"));
    EXPECT_THAT(texts(member(pe, "suspiciousImports")), ElementsAre("createremotethread", "openprocess", "virtualallocex",
                                                                  "virtualprotect", "writeprocessmemory"));
    EXPECT_EQ(member(pe, "suspiciousImportCount").asInt(), 5);
    EXPECT_THAT(texts(member(pe, "exports")), ElementsAre("tool_alpha", "tool_version"));
    EXPECT_EQ(member(pe, "textSectionName").asString(), ".text");
    EXPECT_TRUE(member(pe, "entryInExecutable").asBool());
    EXPECT_FALSE(member(pe, "signed").asBool());
  }
  EXPECT_EQ(member(parsedPE(readFixture("pe/tool-x86_64.exe")), "machineName").asString(), "amd64");
  EXPECT_EQ(member(parsedPE(readFixture("pe/tool-i686.exe")), "subsystemName").asString(), "windows-cui");
}

TEST(ParsePE, SignedFileKeepsTheCertificateOutOfTheOverlay) {
  Fact plain = parsedPE(readFixture("pe/tool-i686-signed.exe"));
  EXPECT_TRUE(member(plain, "signed").asBool());
  EXPECT_GT(member(plain, "certificateSize").asInt(), 0);
  EXPECT_FALSE(member(plain, "signatureVerified").asBool());
  // Size 0 means that the certificate table starts exactly where the section data ends.
  EXPECT_EQ(member(member(plain, "overlay"), "size").asInt(), 0);

  // 100 bytes appended before signing, padded to 8 by the signing tool.
  Fact extra = parsedPE(readFixture("pe/tool-i686-overlay-signed.exe"));
  EXPECT_EQ(member(member(extra, "overlay"), "size").asInt(), 104);
  // The ratio is rounded to four places. The size excludes the certificate, but the divisor is the
  // whole file length.
  EXPECT_DOUBLE_EQ(member(member(extra, "overlay"), "ratio").asDouble(), 0.0144);
}

TEST(ParsePE, PackedSamplesShowTheirPacker) {
  struct Case {
    const char* file;
    std::vector<std::string> names;
    std::vector<std::string> sections;
  };
  // The last case has no section name from the packer table and no "UPX!" marker, so it yields no
  // packer.
  for (const Case& c : std::vector<Case>{
           {"pe/clamav/clam-upx.exe", {"UPX"}, {"UPX0", "UPX1"}},
           {"pe/clamav/clam-aspack.exe", {"ASPack"}, {".aspack", ".adata"}},
           {"pe/clamav/clam-petite.exe", {"Petite"}, {".petite"}},
           {"pe/clamav/clam-fsg.exe", {}, {}},
       }) {
    SCOPED_TRACE(c.file);
    Fact pe = parsedPE(readFixture(c.file));
    EXPECT_EQ(texts(member(member(pe, "packer"), "names")), c.names);
    EXPECT_EQ(texts(member(pe, "suspiciousSectionNames")), c.sections);
    EXPECT_EQ(member(member(pe, "packer"), "suspected").asBool(), !c.names.empty());
  }
  // Section names without a point, not found in the first table column, stay anonymous.
  Fact petite = parsedPE(readFixture("pe/clamav/clam-petite.exe"));
  EXPECT_EQ(member(petite, "textSectionName").asString(), "#0");
  // Bytes have at most 8 bits of entropy, so a value above 7.5 indicates compressed or encrypted
  // data.
  EXPECT_GT(member(petite, "maxSectionEntropy").asDouble(), 7.5);
}

TEST(ParsePE, HeaderFailures) {
  std::string good = readFixture("pe/tool-i686.exe");
  std::string good64 = readFixture("pe/tool-x86_64.exe");
  // The casts stop a negative char from spreading its sign bits into the offset. Two of the four
  // bytes are enough for an offset below 65,536.
  uint32_t lfanew = static_cast<uint8_t>(good[0x3C]) | static_cast<uint8_t>(good[0x3D]) << 8;
  uint32_t lfanew64 = static_cast<uint8_t>(good64[0x3C]) | static_cast<uint8_t>(good64[0x3D]) << 8;

  std::string lfanew40 = good;
  // 40 lies inside the 64-byte DOS header.
  put32(lfanew40, 0x3C, 40);
  std::string tiny(64, '\0');
  tiny[0] = 'M';
  tiny[1] = 'Z';
  // The file ends at byte 64, where the PE header would start.
  put32(tiny, 0x3C, 64);
  std::string noSignature = good;
  noSignature[lfanew + 1] = 'X';
  std::string shortOptional = good;
  // SizeOfOptionalHeader lies at e_lfanew + 20: 4 signature bytes, then offset 16 of the COFF
  // header. 80 bytes is less than the parser accepts.
  put16(shortOptional, lfanew + 20, 80);
  // The optional header starts at e_lfanew + 24 and loses its end here, while its declared size
  // stays larger than the 100 bytes left.
  std::string optionalPastEnd = good.substr(0, lfanew + 24 + 100);
  // A PE32+ optional header of 100 bytes ending the file: NumberOfRvaAndSizes lies beyond it.
  std::string plusCut = good64.substr(0, lfanew64 + 24 + 100);
  // Declaring 100 bytes matches what is left, so the truncation check passes and the bounds check
  // on the field at offset 108 stops the parse instead.
  put16(plusCut, lfanew64 + 20, 100);

  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {"63 bytes", good.substr(0, 63), "Archivo demasiado pequeño para ser PE."},
           {"e_lfanew 40", lfanew40, "e_lfanew fuera de rango."},
           {"COFF header past the end", tiny, "e_lfanew fuera de rango."},
           {"no PE signature", noSignature, "Firma PE ausente."},
           {"optional header of 80 bytes", shortOptional, "Cabecera opcional truncada."},
           {"optional header past the end", optionalPastEnd, "Cabecera opcional truncada."},
           {"PE32+ fields past the end", plusCut, "Lectura fuera de límites en pe"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(peParseFailure(c.bytes), c.error);
  }
}

TEST(ParsePE, SectionTableWarnings) {
  // 200 complete headers: the warning names the declared count, 128 are read.
  Fact many = parsedPE(testPE::make(std::vector<testSection>(200, {"s", 0x1000, 0x10, 0, 0}), false, 0x3000).bytes);
  // The warning limit of 96 and the reading limit of 128 are separate, so sections 97 to 128 are
  // still read.
  EXPECT_EQ(texts(member(many, "warnings"))[0], "NumberOfSections=200 supera el límite documentado de 96.");
  EXPECT_EQ(member(many, "sectionCount").asInt(), 128);
  EXPECT_FALSE(member(many, "ok").asBool());

  // A table cut inside its third header.
  testPE cut = testPE::make(std::vector<testSection>(3, {"s", 0x1000, 0x10, 0, 0}));
  // The table keeps 2 x 40 + 20 bytes; the third header, index 2, does not fit, and sectionCount
  // reports the two that were read, not the three declared.
  cut.bytes.resize(cut.sectionTable() + 40 * 2 + 20);
  Fact cutFacts = parsedPE(cut.bytes);
  EXPECT_THAT(texts(member(cutFacts, "warnings")), ElementsAre("Tabla de secciones truncada en la entrada 2."));
  EXPECT_EQ(member(cutFacts, "sectionCount").asInt(), 2);

  // Data past the end, an unnamed section named by its index, and a section cut short.
  Fact data = parsedPE(testPE::make({{".text", 0x1000, 0x1000, 0x1000, 0x1000},
                                  {"", 0x2000, 0x1000, 0x2000, 0x3000},
                                  {".a", 0x3000, 0x10, 0x9000, 0x10},
                                  {"", 0x4000, 0x10, 0x5000, 0x10},
                                  {".z", 0x5000, 0x10, 0x123, 0}},
                                 false, 0x4000)
                        .bytes);
  EXPECT_THAT(texts(member(data, "warnings")),
              ElementsAre("Sección 1 declara datos fuera del archivo.", "Sección .a apunta fuera del archivo.",
                          "Sección 3 apunta fuera del archivo."));
  const auto& sections = member(data, "sections").asList();
  EXPECT_EQ(member(sections[1], "name").asString(), "#1");
  // 0x4000 file bytes minus the pointer 0x2000; the declared 0x3000 does not fit.
  EXPECT_EQ(member(sections[1], "entropyBytes").asInt(), 0x2000);
  EXPECT_EQ(member(sections[3], "name").asString(), "#3");
  EXPECT_EQ(member(sections[3], "entropyBytes").asInt(), 0);
  EXPECT_EQ(member(sections[4], "entropyBytes").asInt(), 0);  // rawSize 0: nothing measured, no warning
  // The entropy must stay a floating-point fact even at 0, not turn into an integer.
  EXPECT_TRUE(member(sections[4], "entropy").isDouble());
  EXPECT_EQ(member(data, "parseWarnings"), member(data, "warnings"));
}

TEST(ParsePE, WarningsAreCappedAt32) {
  // The pointers 0x100000 lie past the end, so 40 sections produce 40 warnings and eight are
  // dropped.
  Fact pe = parsedPE(testPE::make(std::vector<testSection>(40, {"far", 0x1000, 0x10, 0x100000, 0x10})).bytes);
  EXPECT_EQ(member(pe, "warnings").asList().size(), 32u);
  EXPECT_EQ(member(pe, "parseWarnings").asList().size(), 32u);
  EXPECT_FALSE(member(pe, "ok").asBool());
}

TEST(ParsePE, EntropyIsMeasuredOverAtMostTheSectionLimit) {
  Fact pe = parsedPE(testPE::make().bytes, 100);
  EXPECT_EQ(member(member(pe, "sections").asList()[0], "entropyBytes").asInt(), 100);
}

TEST(ParsePE, UnknownOptionalMagicReadsAsPE32) {
  testPE pe = testPE::make();
  // 0x107 is neither 0x10B nor 0x20B, the PE32 and PE32+ values; the parser warns and goes on with
  // the PE32 layout.
  put16(pe.bytes, testPE::kOptional, 0x107);
  Fact f = parsedPE(pe.bytes);
  EXPECT_EQ(member(f, "bits").asInt(), 32);
  EXPECT_EQ(member(f, "magic").asString(), "0x107");
  EXPECT_THAT(texts(member(f, "warnings")), ElementsAre("Magic opcional desconocido 0x107."));
  EXPECT_FALSE(member(f, "ok").asBool());
}

TEST(ParsePE, SectionFlagsAndTextSection) {
  // The flags are read plus initialised data, then execute, read, write and code, then execute and
  // write without read.
  Fact pe = parsedPE(testPE::make({{".TEXT", 0x1000, 0x100, 0x1000, 0x100, 0x40000040},
                                {"CODE", 0x2000, 0x100, 0x1100, 0x100, 0xE0000020},
                                {"wx", 0x3000, 0x100, 0x1200, 0x100, 0xA0000000}})
                      .bytes);
  const auto& s = member(pe, "sections").asList();
  for (const char* key : {"executable", "readable", "writable", "code", "rwx", "wx"})
    EXPECT_TRUE(member(s[1], key).asBool());
  // rwx is set from execute and write alone; the read flag plays no part.
  EXPECT_TRUE(member(s[2], "rwx").asBool());
  EXPECT_FALSE(member(s[2], "readable").asBool());
  EXPECT_TRUE(member(s[0], "initializedData").asBool());
  // The name is matched without regard to case, and wins although the section is not executable.
  EXPECT_EQ(member(pe, "textSectionName").asString(), ".TEXT");
  EXPECT_EQ(member(pe, "exeSectionCount").asInt(), 2);
  EXPECT_EQ(member(pe, "rwxSectionCount").asInt(), 2);
  EXPECT_EQ(member(pe, "wxSectionCount").asInt(), 2);
  // The entry point 0x1000 lies in the non-executable ".TEXT" only.
  EXPECT_FALSE(member(pe, "entryInExecutable").asBool());
  EXPECT_THAT(texts(member(pe, "anomalies")), ElementsAre("punto de entrada fuera de secciones ejecutables"));
}

TEST(ParsePE, HeaderAnomaliesAndEntryPointZero) {
  testPE pe = testPE::make(std::vector<testSection>{});
  put32(pe.bytes, testPE::kOptional + 16, 0);         // no entry point
  // 0x1800 has two bits set, so it is no power of two; the zero FileAlignment below is reported
  // too.
  put32(pe.bytes, testPE::kOptional + 32, 0x1800);    // SectionAlignment
  put32(pe.bytes, testPE::kOptional + 36, 0);         // FileAlignment
  put32(pe.bytes, testPE::kOptional + 60, 0x100000);  // SizeOfHeaders past the end
  Fact f = parsedPE(pe.bytes);
  EXPECT_THAT(texts(member(f, "anomalies")),
              ElementsAre("sin secciones", "SizeOfHeaders inválido", "SectionAlignment no es potencia de dos",
                          "FileAlignment no es potencia de dos"));
  // An entry point of 0 means there is none, which does not count as lying outside executable
  // code.
  EXPECT_TRUE(member(f, "entryInExecutable").asBool());
  EXPECT_TRUE(member(f, "textSectionName").isNull());
  EXPECT_DOUBLE_EQ(member(f, "maxSectionEntropy").asDouble(), 0);
  EXPECT_TRUE(member(f, "ok").asBool());  // anomalies never touch ok
}

TEST(ParsePE, MachineAndSubsystemNames) {
  testPE pe = testPE::make();
  // Unknown codes keep their value in the name: a "0x" form for the machine, "unknown-" plus the
  // number for the subsystem.
  put16(pe.bytes, testPE::kCOFF, 0x1234);
  put16(pe.bytes, testPE::kOptional + 68, 4);
  Fact f = parsedPE(pe.bytes);
  EXPECT_EQ(member(f, "machineName").asString(), "0x1234");
  EXPECT_EQ(member(f, "subsystemName").asString(), "unknown-4");
  put16(pe.bytes, testPE::kCOFF, 0xAA64);
  put16(pe.bytes, testPE::kOptional + 68, 10);
  f = parsedPE(pe.bytes);
  EXPECT_EQ(member(f, "machineName").asString(), "arm64");
  EXPECT_EQ(member(f, "subsystemName").asString(), "efi-application");
}

TEST(ParsePE, TimestampAgainstTheInjectedClock) {
  // A fixed time makes the limit testable to the second: a stamp exactly 86,400 seconds, one day,
  // ahead passes and one second more is an anomaly.
  const auto now = std::chrono::system_clock::from_time_t(1700000000);
  struct Case {
    uint32_t stamp;
    bool anomaly;
    const char* date;  // nullptr for null
  };
  // 0 and 0xFFFFFFFF are treated as no date at all; the other pairs sit one second apart on each
  // side of a limit.
  for (const Case& c : std::vector<Case>{
           {0, true, nullptr},
           {0xFFFFFFFF, true, nullptr},
           {631151999, true, "1989-12-31T23:59:59.000Z"},
           {631152000, false, "1990-01-01T00:00:00.000Z"},
           {1700000000 + 86400, false, "2023-11-15T22:13:20.000Z"},
           {1700000000 + 86401, true, "2023-11-15T22:13:21.000Z"},
       }) {
    SCOPED_TRACE(c.stamp);
    testPE pe = testPE::make();
    put32(pe.bytes, testPE::kCOFF + 4, c.stamp);
    scanCtx ctx;
    Fact f = parsePE(ctx, pe.bytes, kDefaultMaxSection, now);
    EXPECT_EQ(member(f, "timestamp").asInt(), c.stamp);
    EXPECT_EQ(member(f, "timestampAnomaly").asBool(), c.anomaly);
    if (c.date) {
      EXPECT_EQ(member(f, "timestampDate").asString(), c.date);
    } else {
      EXPECT_TRUE(member(f, "timestampDate").isNull());
    }
  }
}

TEST(ParsePE, PackerSignsFromNamesAndMarker) {
  // The table holds "upx0" without a point, so ".UPX0" finds nothing even after lower-casing.
  Fact upper = parsedPE(testPE::make({{"UPX0", 0x1000, 0x10, 0x1000, 0x10}, {".UPX0", 0x2000, 0x10, 0x1010, 0x10}}).bytes);
  EXPECT_THAT(texts(member(member(upper, "packer"), "names")), ElementsAre("UPX"));
  EXPECT_THAT(texts(member(upper, "suspiciousSectionNames")), ElementsAre("UPX0"));
  EXPECT_EQ(member(member(upper, "sections").asList()[0], "packer").asString(), "UPX");
  EXPECT_TRUE(member(member(upper, "sections").asList()[1], "packer").isNull());

  Fact vmp = parsedPE(testPE::make({{".vmp0", 0x1000, 0x10, 0x1000, 0x10}, {".vmp1", 0x2000, 0x10, 0x1010, 0x10}}).bytes);
  // Two sections of one packer give its name once, but both section names are listed.
  EXPECT_THAT(texts(member(member(vmp, "packer"), "names")), ElementsAre("VMProtect"));
  EXPECT_THAT(texts(member(member(vmp, "packer"), "suspiciousSectionNames")), ElementsAre(".vmp0", ".vmp1"));

  testPE marked = testPE::make();
  // A marker in the body is enough: the search covers the start of the file, up to 2 MiB, not
  // section names.
  marked.putText(0x2000, "UPX!");
  Fact m = parsedPE(marked.bytes);
  EXPECT_THAT(texts(member(member(m, "packer"), "names")), ElementsAre("UPX"));
  EXPECT_TRUE(member(member(m, "packer"), "suspected").asBool());
  EXPECT_TRUE(member(m, "suspiciousSectionNames").asList().empty());
}

TEST(ParsePE, RichMarkerIsLookedForInTheStubOnly) {
  testPE pe = testPE::make();
  pe.putText(0x2000, "Rich");
  EXPECT_FALSE(member(parsedPE(pe.bytes), "richHeader").asBool());  // e_lfanew 64: no stub to search
  // A real stub between the DOS and PE headers carries the marker.
  EXPECT_TRUE(member(parsedPE(readFixture("pe/clamav/clam-aspack.exe")), "richHeader").asBool());
}

TEST(ParsePE, CancelledAnalysisLeavesWithTheDeadline) {
  scanCtx ctx;
  // The flag is set before the call, so a cancel check ends the parse; deadlineExceeded must get
  // through and not become a parseError.
  ctx.cancel->store(true);
  EXPECT_THROW(parsePE(ctx, readFixture("pe/tool-i686.exe"), kDefaultMaxSection), deadlineExceeded);
}

TEST(ParsePE, EveryTruncationEitherParsesOrFailsCleanly) {
  std::string bytes = readFixture("pe/tool-x86_64.exe");
  // A step of 7 is odd, so the cuts fall at every alignment of 2-, 4- and 8-byte fields, starting
  // from an empty input.
  for (size_t n = 0; n <= bytes.size(); n += 7) {
    try {
      Fact f = parsedPE(std::string_view(bytes).substr(0, n));
      EXPECT_EQ(member(f, "format").asString(), "pe");
    } catch (const parseError& e) {
      // Only parseError is caught, so another exception fails the test. The message must be the
      // parser's own and not the text of a standard library exception.
      EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("std::")));
    }
  }
}

}  // namespace
}  // namespace engine

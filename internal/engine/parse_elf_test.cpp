/*
 * Checks parseELF and its helpers in two ways: real fixture files are compared with recorded
 * facts, and small images written byte by byte reach limits and odd layouts. Most tests patch a
 * fixture or fill a testELF, run parse, then look up members of the returned Fact by name. A
 * testELF starts as a valid header over zeroed bytes, and each test adds just the segments,
 * sections and contents its case needs. Warnings and anomalies are compared with their exact text,
 * so rewording one in the parser means changing it here too.
 */
#include "internal/engine/parse_elf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/engine/facts_testing.h"

#include <nlohmann/json.hpp>

#include "internal/engine/byte_stats.h"
#include "internal/engine/parse_error.h"
#include "internal/engine/parse_exe_testing.h"

namespace engine {
namespace {

using testing::member;
using exetest::keysOf;
using exetest::put16;
using exetest::put32;
using exetest::put64;
using exetest::readFixture;
using exetest::texts;
using ::testing::ElementsAre;

// 8 MiB is larger than any image built here by hand, so in those tests a section's entropy is
// bounded by its size or the end of the file, not by this cap.
constexpr int64_t kDefaultMaxSection = 8 * 1024 * 1024;

// Each call gets a fresh context. Callers often pass a temporary fixture string and read the Fact
// after it is gone, so they rely on the Fact owning its text.
Fact parse(std::string_view bytes) {
  scanCtx ctx;
  return parseELF(ctx, bytes, kDefaultMaxSection);
}

std::string elfParseFailure(std::string_view bytes) {
  return testing::failureText([&] { parse(bytes); });
}

// Offset of a section's name text in the section-name table of a fixture.
size_t nameAt(const std::string& bytes, const Fact& elf, const std::string& name) {
  for (const auto& s : member(elf, "sections").asList())
    if (member(s, "name").asString() == name) {
      const auto& names = member(elf, "sections").asList()[member(elf, "shstrndx").asInt()];
      // The table's file offset plus the section's name offset is a position in the whole file, so
      // a test can overwrite the name in place. The replacement must keep the same length, or
      // everything behind it would move.
      return static_cast<size_t>(member(names, "offset").asInt() + member(s, "nameOffset").asInt());
    }
  throw std::runtime_error("no section " + name + " in " + std::to_string(bytes.size()) + " bytes");
}

// A 64-bit little-endian executable built field by field for the cases no
// linker produces: the header, program headers from 64 and section headers
// where the test puts them.
struct testELF {
  // Public on purpose: tests write section contents, string tables and rarer header fields
  // straight into it.
  std::string bytes;

  // phnum is only stored, not checked against size, so a test can announce more program headers
  // than the file holds.
  static testELF make(int phnum, size_t size = 0x1000) {
    testELF e;
    // Zero filling gives each field not written later a defined value: no entry point, no section
    // table, and null headers.
    e.bytes.assign(size, '\0');
    e.bytes.replace(0, 4,
                    "\x7f"
                    "ELF");
    // The identification bytes say 64-bit class, little-endian data and version 1. The put helpers
    // below must write in that same byte order.
    e.bytes[4] = 2;
    e.bytes[5] = 1;
    e.bytes[6] = 1;
    // Type 2 is an executable and machine 62 is x86-64.
    put16(e.bytes, 16, 2);
    put16(e.bytes, 18, 62);
    put32(e.bytes, 20, 1);
    // Program headers follow the 64-byte file header directly. The entry sizes written below, 56
    // and 64, are those of 64-bit program and section headers.
    put64(e.bytes, 32, 64);
    put16(e.bytes, 52, 64);
    put16(e.bytes, 54, 56);
    put16(e.bytes, 56, static_cast<uint16_t>(phnum));
    put16(e.bytes, 58, 64);
    return e;
  }
  void setEntry(uint64_t entry) { put64(bytes, 24, entry); }
  // The physical address and the alignment are left at zero. The caller must keep i below the
  // phnum given to make, or the parser will not count the header.
  void setSegment(int i, uint32_t type, uint32_t flags, uint64_t offset, uint64_t vaddr, uint64_t filesz,
                  uint64_t memsz) {
    // Header 0 is at 64 and header 1 at 120. With many headers the table grows into the body, so
    // contents must be placed behind it.
    size_t at = 64 + 56 * static_cast<size_t>(i);
    put32(bytes, at, type);
    put32(bytes, at + 4, flags);
    put64(bytes, at + 8, offset);
    put64(bytes, at + 16, vaddr);
    put64(bytes, at + 32, filesz);
    put64(bytes, at + 40, memsz);
  }
  // Section headers at shoff; section 0 stays the null section.
  void setSectionTable(uint64_t shoff, uint16_t count) {
    // The name-table index at offset 62 stays 0, so sections have no usable names unless a test
    // sets it as well.
    put64(bytes, 40, shoff);
    put16(bytes, 60, count);
  }
  // shoff must be the value given to setSectionTable. The name offset stays 0, which is the start
  // of the name table if there is one.
  void setSection(uint64_t shoff, int i, uint32_t type, uint64_t flags, uint64_t address, uint64_t offset,
                  uint64_t size) {
    // With the table at 0x800, section 1 has its header at 0x840.
    size_t at = shoff + 64 * static_cast<size_t>(i);
    put32(bytes, at + 4, type);
    put64(bytes, at + 8, flags);
    put64(bytes, at + 16, address);
    put64(bytes, at + 24, offset);
    put64(bytes, at + 32, size);
  }
};

// Every fixture against the facts pyelftools reads from it (testdata/elf/oracle.py).
TEST(ParseELFOracle, MatchesPyelftoolsOnEveryFixture) {
  auto expected = nlohmann::json::parse(readFixture("elf/expected.json"));
  // Without this floor an empty or cut-down expectation file would let the loop below pass without
  // checking anything.
  ASSERT_GE(expected.size(), 10u);
  for (const auto& [name, want] : expected.items()) {
    SCOPED_TRACE(name);
    Fact elf = parse(readFixture("elf/" + name));
    EXPECT_TRUE(member(elf, "ok").asBool());
    for (const char* key : {"bits", "type", "machine", "entry", "flags", "phnum", "shnum", "shstrndx"})
      EXPECT_EQ(member(elf, key).asInt(), want[key].get<int64_t>()) << key;
    EXPECT_EQ(member(elf, "littleEndian").asBool(), want["littleEndian"].get<bool>());
    EXPECT_EQ(member(elf, "stripped").asBool(), want["stripped"].get<bool>());

    const auto& segments = member(elf, "programHeaders").asList();
    // A fatal assertion, because the loop indexes the expected list by the parsed list's
    // positions.
    ASSERT_EQ(segments.size(), want["programHeaders"].size());
    for (size_t i = 0; i < segments.size(); ++i)
      for (const char* key : {"type", "flags", "offset", "vaddr", "filesz", "memsz", "align"})
        EXPECT_EQ(member(segments[i], key).asInt(), want["programHeaders"][i][key].get<int64_t>()) << i << " " << key;

    const auto& sections = member(elf, "sections").asList();
    ASSERT_EQ(sections.size(), want["sections"].size());
    for (size_t i = 0; i < sections.size(); ++i) {
      const auto& w = want["sections"][i];
      EXPECT_EQ(member(sections[i], "name").asString(), w["name"].get<std::string>());
      for (const char* key : {"type", "flags", "address", "offset", "size"})
        EXPECT_EQ(member(sections[i], key).asInt(), w[key].get<int64_t>()) << i << " " << key;
      EXPECT_DOUBLE_EQ(member(sections[i], "entropy").asDouble(), w["entropy"].get<double>()) << i;
    }

    // An absent interpreter must be null and not an empty string; the build id below follows the
    // same rule.
    if (want["interpreter"].is_null()) {
      EXPECT_TRUE(member(elf, "interpreter").isNull());
    } else {
      EXPECT_EQ(member(elf, "interpreter").asString(), want["interpreter"].get<std::string>());
    }
    EXPECT_EQ(texts(member(elf, "needed")), want["needed"].get<std::vector<std::string>>());
    if (want["buildId"].is_null()) {
      EXPECT_TRUE(member(elf, "buildId").isNull());
    } else {
      EXPECT_EQ(member(elf, "buildId").asString(), want["buildId"].get<std::string>());
    }
  }
}

TEST(ParseELF, GroupKeysFollowTheSchemaOrder) {
  Fact elf = parse(readFixture("elf/hello-pie"));
  // The keys are compared as one text joined by spaces, so adding, renaming or moving a key fails
  // here until the list is updated.
  EXPECT_EQ(keysOf(elf),
            "format ok bits littleEndian type typeName machine machineName version entry flags ehsize phentsize phnum "
            "shentsize shnum shstrndx interpreter static pie programHeaders loadSegmentCount rwxSegmentCount "
            "executableStack sections sectionCount rwxSectionCount textSectionName textSectionEntropy "
            "maxSectionEntropy needed buildId stripped signed signatureVerified upx packer entryInExecutable "
            "anomalies warnings parseWarnings");
  EXPECT_EQ(keysOf(member(elf, "programHeaders").asList()[0]),
            "type flags offset vaddr filesz memsz align load executable writable readable");
  EXPECT_EQ(keysOf(member(elf, "sections").asList()[0]),
            "index nameOffset type flags address offset size name entropy executable writable alloc rwx");
  EXPECT_EQ(keysOf(member(elf, "packer")), "suspected names suspiciousSectionNames");
}

TEST(ParseELF, DerivedFactsOfRealFiles) {
  Fact pie = parse(readFixture("elf/hello-pie"));
  EXPECT_EQ(member(pie, "typeName").asString(), "dyn");
  EXPECT_EQ(member(pie, "machineName").asString(), "x86_64");
  EXPECT_TRUE(member(pie, "pie").asBool());
  EXPECT_FALSE(member(pie, "static").asBool());
  // 40 hexadecimal digits are a 20-byte id; the 32 digits expected of tiny-static below are a
  // 16-byte one.
  EXPECT_EQ(member(pie, "buildId").asString().size(), 40u);
  EXPECT_EQ(member(pie, "textSectionName").asString(), ".text");
  EXPECT_TRUE(member(pie, "entryInExecutable").asBool());
  EXPECT_TRUE(member(pie, "anomalies").asList().empty());
  EXPECT_EQ(member(pie, "loadSegmentCount").asInt(), 2);

  Fact exec = parse(readFixture("elf/hello-exec-symbols"));
  EXPECT_EQ(member(exec, "typeName").asString(), "exec");
  EXPECT_FALSE(member(exec, "pie").asBool());
  EXPECT_FALSE(member(exec, "stripped").asBool());

  Fact lib = parse(readFixture("elf/lib.so"));
  EXPECT_THAT(texts(member(lib, "needed")), ::testing::Contains("libm.so.6"));
  EXPECT_TRUE(member(lib, "interpreter").isNull());
  // A library has no interpreter and still is not static, so the absence of an interpreter alone
  // must not decide this fact.
  EXPECT_FALSE(member(lib, "static").asBool());

  Fact tiny = parse(readFixture("elf/tiny-static"));
  EXPECT_TRUE(member(tiny, "static").asBool());
  EXPECT_EQ(member(tiny, "buildId").asString().size(), 32u);
  EXPECT_FALSE(member(tiny, "executableStack").asBool());

  Fact stack = parse(readFixture("elf/tiny-execstack"));
  EXPECT_TRUE(member(stack, "executableStack").asBool());
  // ElementsAre demands this one anomaly and no other, so a new check that also fires on this
  // fixture shows up here.
  EXPECT_THAT(texts(member(stack, "anomalies")), ElementsAre("pila ejecutable (PT_GNU_STACK con PF_X)"));

  Fact rwx = parse(readFixture("elf/tiny-rwx"));
  EXPECT_EQ(member(rwx, "rwxSegmentCount").asInt(), 1);
  EXPECT_THAT(texts(member(rwx, "anomalies")), ElementsAre("segmento PT_LOAD con escritura y ejecución"));

  struct Target {
    const char* file;
    int64_t bits;
    bool little;
    const char* machine;
  };
  // The four files cover each pairing of 32 or 64 bits with little or big endian, so a field read
  // with the wrong width or order shows in at least one.
  for (const Target& t : std::vector<Target>{{"elf/tiny-i386", 32, true, "i386"},
                                             {"elf/tiny-mips", 32, false, "mips"},
                                             {"elf/tiny-ppc64", 64, false, "ppc64"},
                                             {"elf/tiny-aarch64.o", 64, true, "aarch64"}}) {
    SCOPED_TRACE(t.file);
    Fact f = parse(readFixture(t.file));
    EXPECT_EQ(member(f, "bits").asInt(), t.bits);
    EXPECT_EQ(member(f, "littleEndian").asBool(), t.little);
    EXPECT_EQ(member(f, "machineName").asString(), t.machine);
    EXPECT_EQ(member(f, "textSectionName").asString(), ".text");
    EXPECT_GT(member(f, "textSectionEntropy").asDouble(), 0);
  }

  Fact object = parse(readFixture("elf/tiny-aarch64.o"));
  EXPECT_EQ(member(object, "typeName").asString(), "rel");
  // A relocatable object has no segments, and its zero entry point counts as acceptable instead of
  // raising an anomaly.
  EXPECT_TRUE(member(object, "programHeaders").asList().empty());
  EXPECT_TRUE(member(object, "entryInExecutable").asBool());  // e_entry 0
}

TEST(ParseELF, IdentificationFailures) {
  std::string good = readFixture("elf/tiny-static");
  // Copies the good file before changing one byte, so each case breaks a single field and the
  // cases do not affect each other.
  auto patched = [&](size_t at, char value) {
    std::string b = good;
    b[at] = value;
    return b;
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // 51 bytes is one short of the 52-byte 32-bit header, the smallest ELF header. 60 bytes passes
  // that check but not the 64 a 64-bit header needs, so the bounded read of a late field raises
  // the error.
  for (const Case& c : std::vector<Case>{
           {"51 bytes", good.substr(0, 51), "Archivo demasiado pequeño para ELF."},
           {"no magic", patched(1, 'X'), "Magic ELF ausente."},
           {"class 3", patched(4, 3), "Clase ELF inválida."},
           {"data 0", patched(5, 0), "Endianness ELF inválida."},
           {"64-bit header cut at 60", good.substr(0, 60), "Lectura fuera de límites en elf"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(elfParseFailure(c.bytes), c.error);
  }
}

TEST(ParseELF, ProgramHeaderTableLimits) {
  // The file really holds 3,000 headers, so the result of 1,024 comes from the parser's cap and
  // not from missing data. Reaching the cap leaves ok true.
  testELF many = testELF::make(3000, 64 + 56 * 3000);
  Fact f = parse(many.bytes);
  EXPECT_EQ(member(f, "programHeaders").asList().size(), 1024u);
  EXPECT_TRUE(member(f, "ok").asBool());

  // Room for five whole headers and 20 of the sixth's 56 bytes. The five are kept, and unlike the
  // cap above, the cut clears ok.
  testELF cut = testELF::make(10, 64 + 56 * 5 + 20);
  Fact c = parse(cut.bytes);
  EXPECT_EQ(member(c, "programHeaders").asList().size(), 5u);
  EXPECT_THAT(texts(member(c, "warnings")), ElementsAre("Tabla de program headers truncada."));
  EXPECT_FALSE(member(c, "ok").asBool());

  testELF small = testELF::make(1);
  // 32 and 40 are the entry sizes of 32-bit files, too small for the 56 and 64 this class needs.
  // One section header is declared so that there is a section table to judge too.
  put16(small.bytes, 54, 32);
  put16(small.bytes, 58, 40);
  small.setSectionTable(0x800, 1);
  Fact s = parse(small.bytes);
  EXPECT_THAT(texts(member(s, "warnings")),
              ElementsAre("e_phentsize menor de lo esperado.", "e_shentsize menor de lo esperado."));
}

TEST(ParseELF, SectionTableCutShort) {
  std::string bytes = readFixture("elf/tiny-static");
  Fact whole = parse(bytes);
  // The section headers are the last bytes of the file: cut the last one in half.
  std::string cut = bytes.substr(0, bytes.size() - 32);
  Fact f = parse(cut);
  EXPECT_EQ(member(f, "sectionCount").asInt(), member(whole, "sectionCount").asInt() - 1);
  EXPECT_THAT(texts(member(f, "warnings")), ElementsAre("Tabla de secciones truncada."));
}

TEST(ParseELF, ExtendedSectionNumbering) {
  std::string bytes = readFixture("elf/tiny-aarch64.o");
  Fact original = parse(bytes);
  uint64_t shoff = 0;
  // Rebuilds the little-endian e_shoff at offset 40, taking the highest byte first.
  for (int i = 7; i >= 0; --i) shoff = shoff << 8 | static_cast<uint8_t>(bytes[40 + i]);
  // A count of 0 and an index of 0xFFFF tell the reader to look in section header 0, where the
  // size field at 32 holds the real count and the link field at 40 the real name-table index.
  put16(bytes, 60, 0);
  put16(bytes, 62, 0xFFFF);
  put64(bytes, shoff + 32, static_cast<uint64_t>(member(original, "shnum").asInt()));
  put32(bytes, shoff + 40, static_cast<uint32_t>(member(original, "shstrndx").asInt()));
  Fact f = parse(bytes);
  // The reported header fields keep the stored 0 and 65535, while the section list is built from
  // the real values. The matching name further down shows that the index was followed too.
  EXPECT_EQ(member(f, "shnum").asInt(), 0);
  EXPECT_EQ(member(f, "shstrndx").asInt(), 65535);
  EXPECT_EQ(member(f, "sectionCount").asInt(), member(original, "sectionCount").asInt());
  EXPECT_EQ(member(member(f, "sections").asList()[1], "name"), member(member(original, "sections").asList()[1], "name"));
  EXPECT_EQ(member(f, "textSectionName").asString(), ".text");
}

TEST(ParseELF, DynamicTableAndNeededNames) {
  testELF e = testELF::make(2);
  // With a virtual address of 0 at offset 0, the string table address 0x400 is also its file
  // position.
  e.setSegment(0, 1, 5, 0, 0, 0x1000, 0x1000);      // PT_LOAD: virtual address = file offset
  e.setSegment(1, 2, 6, 0x200, 0x200, 0x60, 0x60);  // PT_DYNAMIC
  // In order: libfoo.so, the same again, an offset past the table, libbar.so, the table's address
  // and its size of 21. The repeat and the offset 100 must vanish. The segment is 0x60 bytes, six
  // entries of 16, so the walk ends by size before it reaches the closing null entry.
  uint64_t entries[][2] = {{1, 1}, {1, 1}, {1, 100}, {1, 11}, {5, 0x400}, {10, 21}, {0, 0}};
  for (size_t i = 0; i < std::size(entries); ++i) {
    put64(e.bytes, 0x200 + 16 * i, entries[i][0]);
    put64(e.bytes, 0x208 + 16 * i, entries[i][1]);
  }
  // The length is given because the text holds NUL bytes. The first name starts at 1 and the
  // second at 11, matching the entries above.
  e.bytes.replace(0x400, 21, std::string("\0libfoo.so\0libbar.so\0", 21));
  Fact f = parse(e.bytes);
  EXPECT_THAT(texts(member(f, "needed")), ElementsAre("libfoo.so", "libbar.so"));
  EXPECT_FALSE(member(f, "static").asBool());

  // A dynamic segment at offset 0 is never read, but still means "not static".
  testELF zero = testELF::make(1);
  zero.setSegment(0, 2, 6, 0, 0, 0x60, 0x60);
  Fact z = parse(zero.bytes);
  EXPECT_FALSE(member(z, "static").asBool());
  EXPECT_TRUE(member(z, "needed").asList().empty());
}

TEST(ParseELF, InterpreterIsTheFirstPTInterpOnly) {
  testELF e = testELF::make(2);
  // Offset 0x5000 lies beyond the 0x1000-byte file. The second header points at a readable "/ld",
  // which must not be used as a fallback.
  e.setSegment(0, 3, 4, 0x5000, 0, 0x20, 0x20);  // past the end: null
  e.setSegment(1, 3, 4, 0x300, 0, 0x20, 0x20);
  e.bytes.replace(0x300, 5, "/ld\0x", 5);
  Fact f = parse(e.bytes);
  EXPECT_TRUE(member(f, "interpreter").isNull());
  // Neither an interpreter nor a dynamic table was found, so the file counts as static although it
  // has PT_INTERP headers.
  EXPECT_TRUE(member(f, "static").asBool());
}

TEST(ParseELF, EntryPointPlacement) {
  struct Case {
    const char* name;
    uint64_t entry;
    bool inside;
  };
  // The load segment covers 0x10000 up to but not including 0x11000, so 0x10FFF is its last
  // address. The section at 0x5000 has size 0, and an entry exactly at its start still counts as
  // inside.
  for (const Case& c : std::vector<Case>{
           {"zero", 0, true},
           {"at an empty executable section", 0x5000, true},
           {"inside the executable load segment", 0x10FFF, true},
           {"just past the executable load segment", 0x11000, false},
       }) {
    SCOPED_TRACE(c.name);
    testELF e = testELF::make(1);
    e.setSegment(0, 1, 5, 0, 0x10000, 0x1000, 0x1000);
    e.setSectionTable(0x800, 2);
    e.setSection(0x800, 1, 1, 0x6, 0x5000, 0x100, 0);
    e.setEntry(c.entry);
    Fact f = parse(e.bytes);
    EXPECT_EQ(member(f, "entryInExecutable").asBool(), c.inside);
    // The image is built to raise no other anomaly, so the list is empty exactly when the entry is
    // accepted.
    EXPECT_EQ(texts(member(f, "anomalies")).empty(), c.inside);
  }
}

TEST(ParseELF, SectionFlagsAreTestedOnEveryStoredBit) {
  testELF e = testELF::make(0);
  e.setSectionTable(0x800, 3);
  // Only bit 60 is set. The reported value is capped at 2^53 - 1, which has its low 53 bits all
  // set, so testing the capped number would wrongly find the section writable, allocated and
  // executable.
  e.setSection(0x800, 1, 1, 0x1000000000000000ULL, 0, 0x100, 0x10);  // no W, A or X bit
  e.setSection(0x800, 2, 1, 0x7, 0, 0x100, 0x10);
  Fact f = parse(e.bytes);
  const auto& s = member(f, "sections").asList();
  EXPECT_EQ(member(s[1], "flags").asInt(), 9007199254740991);
  EXPECT_FALSE(member(s[1], "rwx").asBool());
  EXPECT_FALSE(member(s[1], "executable").asBool());
  EXPECT_TRUE(member(s[2], "rwx").asBool());
  EXPECT_EQ(member(f, "rwxSectionCount").asInt(), 1);
}

TEST(ParseELF, SectionNamesAreCutAt1024Bytes) {
  testELF e = testELF::make(0, 0x2000);
  e.setSectionTable(0x1800, 3);
  // Makes section 2 the name table. Section 1 has name offset 0, so its name starts at the first
  // 'A' and meets no NUL before the 1,024-byte limit.
  put16(e.bytes, 62, 2);
  e.setSection(0x1800, 1, 1, 0x6, 0, 0x100, 0x10);
  e.setSection(0x1800, 2, 3, 0, 0, 0x200, 0x1400);  // a name table of 5,120 bytes without NUL
  e.bytes.replace(0x200, 0x1400, std::string(0x1400, 'A'));
  Fact f = parse(e.bytes);
  EXPECT_EQ(member(member(f, "sections").asList()[1], "name").asString(), std::string(1024, 'A'));
}

TEST(ParseELF, NoBitsSectionsHaveNoEntropy) {
  testELF e = testELF::make(0);
  e.setSectionTable(0x800, 2);
  // Type 8 is SHT_NOBITS, which takes no space in the file whatever its offset and size say. The
  // bytes there hold each of the 256 values once, so measuring them by mistake would give the
  // highest entropy and not 0.
  e.setSection(0x800, 1, 8, 0x3, 0, 0x100, 0x100);
  for (size_t i = 0x100; i < 0x200; ++i) e.bytes[i] = static_cast<char>(i);
  EXPECT_DOUBLE_EQ(member(member(parse(e.bytes), "sections").asList()[1], "entropy").asDouble(), 0);
}

// Headers that all cover the same bytes are measured once per distinct range;
// each section still reports its own entropy.
TEST(ParseELF, EntropyIsMeasuredOncePerRange) {
  constexpr uint16_t kCount = 4096;
  constexpr uint64_t kTable = 0x2000;
  testELF e = testELF::make(0, kTable + 64 * size_t{kCount});
  // Varied bytes give the ranges different entropies, so a result stored under the wrong range
  // would be noticed.
  for (size_t i = 0x100; i < 0x1100; ++i) e.bytes[i] = static_cast<char>(i * 7 % 251);
  e.setSectionTable(kTable, kCount);
  // Three ranges: the same offset with two lengths, and two sizes past the end
  // of the file that both measure up to its end.
  const uint64_t sizes[] = {0x1000, 0x400, uint64_t{1} << 40, uint64_t{1} << 41};
  // The 4,095 headers cycle through four sizes. The two huge ones are both cut at the end of the
  // file and so become the same range.
  for (int i = 1; i < kCount; ++i) e.setSection(kTable, i, 1, 0x2, 0, 0x100, sizes[i % 4]);
  const int64_t toEnd = static_cast<int64_t>(e.bytes.size()) - 0x100;

  scanCtx ctx;
  elfWork work;
  Fact f = parseELF(ctx, e.bytes, kDefaultMaxSection, &work);
  // The file is 270,336 bytes, so toEnd is 270,080 and the total is 4,096 + 1,024 + 270,080 =
  // 275,200. Measuring per header would count these bytes again and again.
  EXPECT_EQ(work.entropyBytes, 0x1000 + 0x400 + toEnd);
  const auto& sections = member(f, "sections").asList();
  ASSERT_EQ(sections.size(), kCount);
  for (int i = 1; i < kCount; ++i) {
    const int64_t length = std::min(static_cast<int64_t>(sizes[i % 4]), toEnd);
    EXPECT_DOUBLE_EQ(member(sections[i], "entropy").asDouble(),
                     shannonEntropy(std::string_view(e.bytes).substr(0x100, static_cast<size_t>(length))))
        << i;
  }
}

TEST(ParseELF, PackerSigns) {
  std::string base = readFixture("elf/tiny-static");
  Fact original = parse(base);

  std::string upx = base;
  // "UPX1" is one byte shorter than ".text", so a NUL fills the gap and ends the name. "upx0" is
  // as long as ".bss" and keeps the terminator already there.
  upx.replace(nameAt(base, original, ".text"), 5, std::string("UPX1\0", 5));
  upx.replace(nameAt(base, original, ".bss"), 4, "upx0");
  Fact u = parse(upx);
  EXPECT_TRUE(member(u, "upx").asBool());
  EXPECT_THAT(texts(member(member(u, "packer"), "names")), ElementsAre("UPX1", "upx0"));
  EXPECT_THAT(texts(member(member(u, "packer"), "suspiciousSectionNames")), ElementsAre("UPX1", "upx0"));
  // Only the last anomaly is checked, since renaming sections may leave others before it.
  EXPECT_EQ(texts(member(u, "anomalies")).back(), "posible binario UPX");

  std::string packed = base;
  packed.replace(nameAt(base, original, ".comment"), 8, std::string(".packed\0", 8));
  Fact p = parse(packed);
  // ".packed" marks the file as packed without calling it UPX: the two facts are separate.
  EXPECT_FALSE(member(p, "upx").asBool());
  EXPECT_TRUE(member(member(p, "packer"), "suspected").asBool());
  EXPECT_THAT(texts(member(member(p, "packer"), "names")), ElementsAre(".packed"));

  std::string marker = base;
  // The marker is in the file's bytes and no section is renamed, so a packer name is reported with
  // no suspicious section names.
  marker.replace(1000, 4, "UPX!");
  Fact m = parse(marker);
  EXPECT_TRUE(member(m, "upx").asBool());
  EXPECT_THAT(texts(member(member(m, "packer"), "names")), ElementsAre("UPX"));
  EXPECT_TRUE(member(member(m, "packer"), "suspiciousSectionNames").asList().empty());

  std::string late = base;
  // The marker is in the last four of 3,000,000 bytes and must not be found: the search does not
  // cover the whole of a large file.
  late.resize(3000000, '\0');
  late.replace(late.size() - 4, 4, "UPX!");
  EXPECT_FALSE(member(parse(late), "upx").asBool());
}

TEST(ParseELF, UPXNames) {
  for (const char* yes : {"upx", "UPX", "UPX0", "upx9", "Upx1"}) EXPECT_TRUE(isUPXName(yes)) << yes;
  // These fail on a second digit, a letter in the digit's place, a leading dot, a character that
  // is no digit, and an empty name.
  for (const char* no : {"upx10", "UPXA", ".upx0", "upx!", ""}) EXPECT_FALSE(isUPXName(no)) << no;
  EXPECT_TRUE(isELFPackerName(".UPX"));
  EXPECT_TRUE(isELFPackerName(".Packed"));
  EXPECT_FALSE(isELFPackerName(".text"));
}

TEST(ParseELF, BuildIdNotes) {
  std::string bytes = readFixture("elf/tiny-static");
  std::string want = nlohmann::json::parse(readFixture("elf/expected.json"))["tiny-static"]["buildId"];
  Fact elf = parse(bytes);
  const Fact* note = nullptr;
  // Type 4 is PT_NOTE. The pointer refers into elf, which must outlive it; with several note
  // segments the last one would be taken.
  for (const auto& p : member(elf, "programHeaders").asList())
    if (member(p, "type").asInt() == 4) note = &p;
  ASSERT_NE(note, nullptr);
  int64_t offset = member(*note, "offset").asInt();
  int64_t size = member(*note, "filesz").asInt();
  scanCtx ctx;
  reader r(bytes, false, "elf");
  EXPECT_EQ(parseBuildID(ctx, r, offset, size), want);
  // One byte less puts the descriptor's end past the range, so the walk stops and no shortened id
  // is returned.
  EXPECT_EQ(parseBuildID(ctx, r, offset, size - 1), "");  // the descriptor would end past the walk
  EXPECT_EQ(parseBuildID(ctx, r, 0, size), "");
  // The type is the third 32-bit field of the note header, hence the 8. The name is still "GNU",
  // which shows that the name alone is not enough.
  put32(bytes, static_cast<size_t>(offset) + 8, 1);  // another note type
  EXPECT_EQ(parseBuildID(ctx, reader(bytes, false, "elf"), offset, size), "");
  EXPECT_TRUE(member(parse(bytes), "buildId").isNull());
}

TEST(ParseELF, CancelledAnalysisLeavesWithTheDeadline) {
  scanCtx ctx;
  // Cancelled before the call, so the first check of the context must throw. The exception has to
  // reach the caller as deadlineExceeded, not turned into a parseError.
  ctx.cancel->store(true);
  EXPECT_THROW(parseELF(ctx, readFixture("elf/hello-pie"), kDefaultMaxSection), deadlineExceeded);
}

TEST(ParseELF, EveryTruncationEitherParsesOrFailsCleanly) {
  for (const char* name : {"elf/hello-pie", "elf/tiny-mips"}) {
    std::string bytes = readFixture(name);
    // Tries every fifth length from 0, which cuts headers, tables and contents at many different
    // points. A parseError is an accepted outcome; any other exception escapes the catch and fails
    // the test.
    for (size_t n = 0; n <= bytes.size(); n += 5) {
      try {
        EXPECT_EQ(member(parse(std::string_view(bytes).substr(0, n)), "format").asString(), "elf");
      } catch (const parseError&) {
      }
    }
  }
}

}  // namespace
}  // namespace engine

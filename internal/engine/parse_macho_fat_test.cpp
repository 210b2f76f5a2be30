#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/engine/facts_testing.h"

#include <fstream>
#include <set>

#include "internal/engine/parse_macho.h"
#include "internal/engine/parse_macho_segment.h"
#include "internal/engine/parse_macho_testing.h"

namespace engine {
namespace {

using machotest::putQuad;
using machotest::putWord;




using testing::texts;

struct fatEntry {
  uint64_t offset, size;
};

// A universal file whose images sit at the given offsets of `body`; the
// table is written over the start of body, which must leave room for it.
std::string fatFile(const std::vector<fatEntry>& entries, std::string body, bool fat64 = false,
                    uint32_t declared = 0) {
  std::string table;
  putWord(table, fat64 ? 0xCAFEBABF : 0xCAFEBABE, true);
  putWord(table, declared ? declared : static_cast<uint32_t>(entries.size()), true);
  for (const auto& e : entries) {
    putWord(table, 0x01000007, true);
    putWord(table, 3, true);
    if (fat64) {
      putQuad(table, e.offset, true);
      putQuad(table, e.size, true);
      putWord(table, 12, true);
      putWord(table, 0, true);
    } else {
      putWord(table, static_cast<uint32_t>(e.offset), true);
      putWord(table, static_cast<uint32_t>(e.size), true);
      putWord(table, 12, true);
    }
  }
  if (body.size() < table.size()) body.resize(table.size(), '\0');
  return body.replace(0, table.size(), table);
}

using machotest::kSectionLimit;
using machotest::parse;

using machotest::parseFailure;

// The universal file lipo made from the x86_64 (unsigned) and arm64 (ad hoc
// signed) executables.
TEST(MachOFat, MergesLipoUniversalFile) {
  std::string bytes = machotest::fixture("hello_universal");
  Fact m = parse(bytes);
  Fact x86 = parseThin(scanCtx{}, bytes, 4096, 4096 + 12704, kSectionLimit, true, 4096, 12704);
  Fact arm = parseThin(scanCtx{}, bytes, 32768, 32768 + 50112, kSectionLimit, true, 32768, 50112);

  EXPECT_TRUE(m.get("fat")->asBool());
  EXPECT_EQ(m.get("sliceCount")->asInt(), 2);
  EXPECT_EQ(texts(*m.get("architectures")), (std::vector<std::string>{"x86_64", "arm64"}));
  // Header facts, signature details and counts come from the first image.
  for (auto key : {"cputype", "cpuName", "segmentCount", "adhocSignature", "signatureOffset", "offset", "size",
                   "minOs", "uuid", "anomalies", "ok"})
    EXPECT_EQ(*m.get(key), *x86.get(key)) << key;
  EXPECT_FALSE(m.get("signed")->asBool());  // only the arm64 image is signed
  EXPECT_TRUE(m.get("pie")->asBool());

  const auto& slices = m.get("slices")->asList();
  ASSERT_EQ(slices.size(), 2u);
  EXPECT_EQ(slices[0].get("offset")->asInt(), 4096);
  EXPECT_EQ(slices[1].get("offset")->asInt(), 32768);
  EXPECT_EQ(slices[1].get("size")->asInt(), 50112);
  EXPECT_FALSE(slices[0].get("signed")->asBool());
  EXPECT_TRUE(slices[1].get("signed")->asBool());

  const auto& segments = m.get("segments")->asList();
  ASSERT_EQ(segments.size(), x86.get("segments")->asList().size() + arm.get("segments")->asList().size());
  EXPECT_EQ(segments.front().get("slice")->asInt(), 0);
  EXPECT_EQ(segments.front().get("cpuName")->asString(), "x86_64");
  EXPECT_EQ(segments.back().get("slice")->asInt(), 1);
  EXPECT_EQ(segments.back().get("cpuName")->asString(), "arm64");

  // Lists are merged without repeats: libSystem, puts and /tmp/plugins once.
  EXPECT_EQ(texts(*m.get("dylibs")), (std::vector<std::string>{"/usr/lib/libSystem.B.dylib",
                                                                "/Users/Shared/libshared.dylib",
                                                                "/tmp/libshared.dylib"}));
  EXPECT_EQ(texts(*m.get("rpaths")),
            (std::vector<std::string>{"@loader_path/../lib", "/tmp/plugins", "@executable_path/../Frameworks"}));
  EXPECT_EQ(texts(*m.get("suspiciousDylibs")),
            (std::vector<std::string>{"/Users/Shared/libshared.dylib", "/tmp/libshared.dylib"}));
  auto imports = texts(*m.get("imports"));
  EXPECT_EQ(std::count(imports.begin(), imports.end(), "malloc"), 1);
  EXPECT_EQ(m.get("importCount")->asInt(), static_cast<int64_t>(imports.size()));
}

// No tool here writes the 64-bit table: rewrite lipo's table in that layout.
TEST(MachOFat, SixtyFourBitTableTakesWideFields) {
  std::string lipo = machotest::fixture("hello_universal");
  std::string wide = fatFile({{4096, 12704}, {32768, 50112}}, lipo, true);
  Fact narrow = parse(lipo), m = parse(wide);
  EXPECT_EQ(m.get("slices")->asList(), narrow.get("slices")->asList());
  EXPECT_EQ(*m.get("segments"), *narrow.get("segments"));
  // Read as a 32-bit table, the same entries point nowhere useful.
  std::string misread = wide;
  misread[3] = '\xBE';
  EXPECT_EQ(parseFailure(misread), "Ninguna arquitectura fat se pudo analizar.");
}

TEST(MachOFat, TableErrors) {
  std::string image = machotest::image().build();
  struct {
    std::string bytes, error;
  } cases[] = {
      {fatFile({}, std::string(64, '\0'), false, 0), "Número de arquitecturas fat inválido."},
      {fatFile({}, std::string(64, '\0'), false, 33), "Número de arquitecturas fat inválido."},
      // Two 20-byte entries need 48 bytes.
      {fatFile({}, std::string(40, '\0'), false, 2), "Tabla fat truncada."},
      {fatFile({}, std::string(64, '\0'), true, 2), "Tabla fat truncada."},
      // Entries before the table, too small, or past the end are passed over.
      {fatFile({{4, 28}, {64, 20}, {64, 1000}}, std::string(64, '\0') + image), "Ninguna arquitectura fat se pudo analizar."},
      // A damaged image is no failure of its own, but nothing was left.
      {fatFile({{64, 40}}, std::string(64, '\0') + std::string(40, 'x')), "Ninguna arquitectura fat se pudo analizar."},
  };
  for (const auto& c : cases) EXPECT_EQ(parseFailure(c.bytes), c.error);
  EXPECT_THROW(parseFat(scanCtx{}, "\xCA\xFE\xBA\xBE", false, kSectionLimit), parseError);
}

TEST(MachOFat, DamagedFirstImageLeavesSecondAsBase) {
  std::string arm = machotest::image(true, false, 0x0100000C).segment("__TEXT", 5).build();
  std::string body = std::string(64, '\0') + std::string(arm.size(), 'x') + arm;
  Fact m = parse(fatFile({{64, arm.size()}, {64 + arm.size(), arm.size()}}, body));
  EXPECT_EQ(m.get("cpuName")->asString(), "arm64");
  EXPECT_EQ(texts(*m.get("architectures")), std::vector<std::string>{"arm64"});
  EXPECT_EQ(m.get("sliceCount")->asInt(), 2);
  EXPECT_EQ(m.get("segments")->asList()[0].get("slice")->asInt(), 0);
  EXPECT_EQ(m.get("offset")->asInt(), static_cast<int64_t>(64 + arm.size()));
}

TEST(MachOFat, ParsesAtMostEightOfTwelveImages) {
  std::string image = machotest::image().segment("__TEXT", 5).build();
  std::vector<fatEntry> entries(12, fatEntry{512, image.size()});
  std::string body = std::string(512, '\0') + image;
  Fact m = parse(fatFile(entries, body));
  EXPECT_EQ(m.get("sliceCount")->asInt(), 12);
  EXPECT_EQ(m.get("architectures")->asList().size(), 8u);
  EXPECT_EQ(m.get("segments")->asList().size(), 8u);
  EXPECT_EQ(m.get("segments")->asList()[7].get("slice")->asInt(), 7);
  EXPECT_EQ(m.get("segmentCount")->asInt(), 1);
}

// Entries naming the same bytes share one parse, a failed one included; the
// facts still list every entry as its own slice, in table order.
TEST(MachOFat, EntriesWithTheSameBytesShareOneParse) {
  std::string x86 = machotest::image().segment("__TEXT", 5).build();
  std::string arm = machotest::image(true, false, 0x0100000C).segment("__DATA", 7).build();
  const uint64_t atX86 = 512, atArm = atX86 + x86.size(), atDamaged = atArm + arm.size();
  std::string body = std::string(atX86, '\0') + x86 + arm + std::string(64, 'x');
  const fatEntry a{atX86, x86.size()}, b{atArm, arm.size()}, damaged{atDamaged, 64};
  std::string file = fatFile({a, damaged, b, a, damaged, b, a, a}, body);

  scanCtx ctx;
  fatWork work;
  Fact m = parseFat(ctx, file, false, kSectionLimit, &work);
  EXPECT_EQ(work.imageParses, 3);
  const std::vector<std::string> cpus = {"x86_64", "arm64", "x86_64", "arm64", "x86_64", "x86_64"};
  EXPECT_EQ(texts(*m.get("architectures")), cpus);
  const auto& slices = m.get("slices")->asList();
  const auto& segments = m.get("segments")->asList();
  ASSERT_EQ(slices.size(), cpus.size());
  ASSERT_EQ(segments.size(), cpus.size());
  for (size_t n = 0; n < cpus.size(); ++n) {
    EXPECT_EQ(slices[n].get("offset")->asInt(), static_cast<int64_t>(cpus[n] == "arm64" ? atArm : atX86)) << n;
    EXPECT_EQ(segments[n].get("slice")->asInt(), static_cast<int64_t>(n));
    EXPECT_EQ(segments[n].get("cpuName")->asString(), cpus[n]);
    EXPECT_EQ(segments[n].get("name")->asString(), cpus[n] == "arm64" ? "__DATA" : "__TEXT");
  }
}

// Repeats of one image hold its section lists once: memory follows the bytes
// parsed, not the entries naming them.
TEST(MachOFat, RepeatedImagesShareTheirSectionLists) {
  const std::vector<machotest::section> text = {{"__text", "__TEXT", 0}, {"__const", "__TEXT", 0}};
  std::string x86 = machotest::image().segment("__TEXT", 5, text).segment("__DATA", 3, {{"__data", "__DATA", 0}}).build();
  std::string arm = machotest::image(true, false, 0x0100000C).segment("__TEXT", 5, text).build();
  const uint64_t atX86 = 512, atArm = atX86 + x86.size();
  std::string body = std::string(atX86, '\0') + x86 + arm;
  const fatEntry a{atX86, x86.size()}, b{atArm, arm.size()};
  Fact m = parse(fatFile({a, b, a, a, b, a, a, b}, body));
  const auto& segments = m.get("segments")->asList();
  ASSERT_EQ(segments.size(), 5u * 2 + 3u);
  std::set<const FactList*> held;
  for (const Fact& segment : segments) held.insert(&segment.get("sections")->asList());
  EXPECT_EQ(held.size(), 3u);
  EXPECT_EQ(*segments[0].get("sections"), *segments[3].get("sections"));
}

// An image with `count` undefined external symbols named <prefix>0, <prefix>1...
std::string importingImage(const std::string& prefix, int count) {
  machotest::image img;
  std::string strings(1, '\0'), symbols;
  for (int i = 0; i < count; ++i) {
    symbols += img.nlist(static_cast<uint32_t>(strings.size()), 0x01);
    strings += "_" + prefix + std::to_string(i) + '\0';
  }
  int64_t symoff = 256;
  img.symtab(static_cast<uint32_t>(symoff), count, static_cast<uint32_t>(symoff + symbols.size()),
             static_cast<uint32_t>(strings.size()));
  return img.buildWith(symoff, symbols + strings);
}

TEST(MachOFat, MergedImportsStopAt4096) {
  std::string a = importingImage("a", 3000), b = importingImage("b", 3000);
  std::string body = std::string(64, '\0') + a + b;
  Fact m = parse(fatFile({{64, a.size()}, {64 + a.size(), b.size()}}, body));
  auto imports = texts(*m.get("imports"));
  ASSERT_EQ(imports.size(), 4096u);
  EXPECT_EQ(m.get("importCount")->asInt(), 4096);
  EXPECT_EQ(imports[2999], "a2999");
  EXPECT_EQ(imports[3000], "b0");
  EXPECT_EQ(imports.back(), "b1095");
}

TEST(MachOFat, DeadlinePassesThroughSliceGuard) {
  scanCtx ctx;
  ctx.cancel->store(true);
  EXPECT_THROW(parseMachO(ctx, machotest::fixture("hello_universal"), kSectionLimit), deadlineExceeded);
}

// Entries at one offset whose sizes differ by a few bytes read the same
// tables: a list whose entropies agree in every image is held once, while
// one whose section the image's end cuts keeps each image's own entropies.
TEST(MachOFat, OverlappingImagesShareTheSectionListsTheyAgreeOn) {
  const std::vector<machotest::section> inside = {{"__text", "__TEXT", 256, 512}, {"__const", "__TEXT", 128, 768}};
  const std::vector<machotest::section> cut = {{"__data", "__DATA", 4096, 1024}};
  std::string data(1536, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * i + i / 7) % 251);
  const std::string img = machotest::image().segment("__TEXT", 5, inside).segment("__DATA", 3, cut).buildWith(512, data);
  const uint64_t at = 512;
  std::vector<fatEntry> entries;
  for (uint64_t k = 0; k < 8; ++k) entries.push_back({at, img.size() - 64 * k});
  const std::string file = fatFile(entries, std::string(at, '\0') + img);

  Fact m = parse(file);
  const auto& segments = m.get("segments")->asList();
  ASSERT_EQ(segments.size(), 16u);
  std::set<const FactList*> textLists, dataLists;
  for (size_t n = 0; n < 8; ++n) {
    const Fact& text = segments[2 * n];
    const Fact& cutData = segments[2 * n + 1];
    ASSERT_EQ(text.get("slice")->asInt(), static_cast<int64_t>(n));
    textLists.insert(&text.get("sections")->asList());
    dataLists.insert(&cutData.get("sections")->asList());
    // Each image's sections are those of parsing that image alone.
    const int64_t size = static_cast<int64_t>(entries[n].size);
    Fact alone = parseThin(scanCtx{}, file, at, at + size, kSectionLimit, true, at, size);
    const auto& own = alone.get("segments")->asList();
    EXPECT_EQ(*text.get("sections"), *own[0].get("sections")) << n;
    EXPECT_EQ(*cutData.get("sections"), *own[1].get("sections")) << n;
  }
  EXPECT_EQ(textLists.size(), 1u);
  EXPECT_EQ(dataLists.size(), 8u);
}

// The records built for one universal file are bounded: a list that the
// bound cuts short keeps its first sections, marks the cut, and is never
// shared; a list built whole before still is.
TEST(MachOFat, SectionRecordsBuiltPerFileAreBounded) {
  const std::vector<machotest::section> ten(10, {"__s", "__TEXT", 0, 0});
  const std::string img = machotest::image().segment("__TEXT", 5, ten).segment("__DATA", 3, ten).build();
  const auto size = static_cast<int64_t>(img.size());
  sectionTables tables(15);
  Fact first = parseThin(scanCtx{}, img, 0, size, kSectionLimit, true, 0, size, &tables);
  const auto& segments = first.get("segments")->asList();
  EXPECT_EQ(segments[0].get("sections")->asList().size(), 10u);
  EXPECT_EQ(segments[1].get("sections")->asList().size(), 5u);
  EXPECT_TRUE(tables.cut());
  Fact again = parseThin(scanCtx{}, img, 0, size, kSectionLimit, true, 0, size, &tables);
  const auto& repeated = again.get("segments")->asList();
  EXPECT_EQ(&repeated[0].get("sections")->asList(), &segments[0].get("sections")->asList());
  EXPECT_THAT(repeated[1].get("sections")->asList(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace engine

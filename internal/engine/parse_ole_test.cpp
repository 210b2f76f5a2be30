/*
 * Checks the compound file parser from its public entry point, reading results back out of the
 * facts group. Fixture files cover documents as real tools write them, with an olefile listing as
 * the independent reference for streams. Images built by oleImage cover tree shapes and damage,
 * mostly by overwriting single header or FAT words of a small intact image. Those patches rely on
 * the fixed layout of that image, so a change to the builder's sector order breaks their offsets.
 */
#include "internal/engine/parse_ole.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/engine/facts_testing.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "internal/engine/inflate_testing.h"
#include "internal/engine/parse_error.h"
#include "internal/engine/parse_ole_testing.h"

namespace engine {
namespace {

using testing::member;
using testing::texts;
using testing::keysOf;
using testing::dirEntry;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::oleImage;
using testing::putU32;
using testing::readFixture;

constexpr uint8_t kStorage = 1;
constexpr uint8_t kStream = 2;
constexpr uint8_t kRoot = 5;

Fact parsedOle(const std::string& bytes) { return parseOle(scanCtx{}, bytes); }

// Streams as "path<TAB>size" lines, sorted as the olefile listing is.
std::vector<std::string> streamLines(const Fact& group) {
  // The result has the same form as a listing line after its fixture name, so the two can be
  // compared directly.
  std::vector<std::string> out;
  for (const Fact& s : member(group, "streams").asList())
    out.push_back(member(s, "path").asString() + "\t" + std::to_string(member(s, "size").asInt()));
  // The walk puts shorter names first, which is not text order. Only this side is sorted here, so
  // the listing has to be stored sorted.
  std::sort(out.begin(), out.end());
  return out;
}

// Fixture name -> its stream lines, as python3-olefile listed them (make.py).
std::map<std::string, std::vector<std::string>> olefileListing() {
  std::istringstream in(readFixture("ole/olefile.tsv"));
  std::map<std::string, std::vector<std::string>> out;
  for (std::string line; std::getline(in, line);) {
    // Only the first tab separates the fixture name; the rest, path, tab and size, stays together
    // as one line.
    size_t tab = line.find('\t');
    out[line.substr(0, tab)].push_back(line.substr(tab + 1));
  }
  return out;
}

TEST(ParseOle, StreamsMatchOlefileForEveryFixture) {
  auto listing = olefileListing();
  // Without this check an empty or shortened listing would let the loop below pass while testing
  // little or nothing.
  ASSERT_EQ(listing.size(), 8u);
  for (const auto& [name, expected] : listing) {
    SCOPED_TRACE(name);
    Fact g = parsedOle(readFixture("ole/" + name));
    // Intact files must give no warning at all, because one is enough to turn ok false.
    EXPECT_EQ(member(g, "ok"), Fact(true));
    EXPECT_THAT(texts(g, "warnings"), IsEmpty());
    EXPECT_EQ(streamLines(g), expected);
    EXPECT_EQ(member(g, "streamCount"), Fact(static_cast<int64_t>(expected.size())));
  }
}

TEST(ParseOle, LibreOfficeDocument) {
  std::string bytes = readFixture("ole/carta.doc");
  Fact g = parsedOle(bytes);
  EXPECT_EQ(keysOf(g),
            "format ok sectorSize miniSectorSize miniStreamCutoff sectorCount fatEntries directoryEntries streams "
            "streamCount paths kind macroStorage macroModuleNames macroCount embeddedObjects hasVbaProject signed "
            "signatureVerified anomalies warnings");
  EXPECT_EQ(member(g, "format"), Fact("ole"));
  EXPECT_EQ(member(g, "sectorSize"), Fact(512));
  // This fact is a double, unlike the other sizes: 2 to the power 6 gives 64.0.
  EXPECT_EQ(member(g, "miniSectorSize"), Fact(64.0));
  EXPECT_EQ(member(g, "miniStreamCutoff"), Fact(4096));
  EXPECT_EQ(member(g, "sectorCount"), Fact(static_cast<int64_t>(bytes.size() / 512)));
  // One FAT sector of 512 bytes holds 512 / 4 = 128 entries.
  EXPECT_EQ(member(g, "fatEntries"), Fact(128));
  // Two directory sectors of 4 slots each; unused slots are counted too, so this exceeds the
  // number of streams.
  EXPECT_EQ(member(g, "directoryEntries"), Fact(8));
  // The file also has SummaryInformation streams, which match the msi pattern. The result depends
  // on word being tried first.
  EXPECT_EQ(member(g, "kind"), Fact("word"));
  EXPECT_EQ(member(g, "macroStorage"), Fact(false));
  EXPECT_EQ(member(g, "macroCount"), Fact(0));
  // LibreOffice writes a top-level "\x01Ole" stream, which the embedded-object test takes.
  EXPECT_THAT(texts(g, "embeddedObjects"), ElementsAre("\x01Ole"));
  EXPECT_THAT(texts(g, "anomalies"), ElementsAre("objetos OLE embebidos"));
  EXPECT_EQ(member(g, "signed"), Fact(false));
  EXPECT_EQ(member(g, "signatureVerified"), Fact(false));
  // Walk order: each storage's sibling tree in order (length first, then name).
  EXPECT_THAT(texts(g, "paths"), ElementsAre("\x01Ole", "1Table", "\001CompObj", "WordDocument",
                                             "\x05SummaryInformation", "\005DocumentSummaryInformation"));
  const Fact& first = member(g, "streams").asList().front();
  EXPECT_EQ(keysOf(first), "name path size type");
  EXPECT_EQ(member(first, "type"), Fact("stream"));
}

TEST(ParseOle, KindOfEachFixture) {
  // Kinds are tried in a fixed order, so a row also shows that no earlier kind claims the file:
  // the msi rows must have no path matching the Word, Excel or PowerPoint patterns.
  const std::pair<const char*, const char*> cases[] = {
      {"carta.doc", "word"}, {"clam.ole.doc", "word"},   {"macro.doc", "word"}, {"tabla.xls", "excel"},
      {"book.xls", "excel"}, {"clam.ppt", "powerpoint"}, {"prog.msi", "msi"},   {"props-v4.cfb", "msi"},
  };
  for (const auto& [file, kind] : cases) {
    SCOPED_TRACE(file);
    EXPECT_EQ(member(parsedOle(readFixture(std::string("ole/") + file)), "kind"), Fact(kind));
  }
}

TEST(ParseOle, WordMacroProject) {
  Fact g = parsedOle(readFixture("ole/macro.doc"));
  EXPECT_EQ(member(g, "macroStorage"), Fact(true));
  EXPECT_EQ(member(g, "hasVbaProject"), Fact(true));
  // The list holds every stream below the VBA storage, so dir and _VBA_PROJECT appear beside the
  // two streams with module names, and the count is 4.
  EXPECT_THAT(texts(g, "macroModuleNames"), ElementsAre("Macros/VBA/dir", "Macros/VBA/Module1",
                                                        "Macros/VBA/ThisDocument", "Macros/VBA/_VBA_PROJECT"));
  EXPECT_EQ(member(g, "macroCount"), Fact(4));
  EXPECT_THAT(texts(g, "embeddedObjects"), IsEmpty());
  EXPECT_THAT(texts(g, "anomalies"), ElementsAre("almacenamiento VBA presente"));
}

TEST(ParseOle, ExcelProjectStorage) {
  Fact g = parsedOle(readFixture("ole/book.xls"));
  // No stream lies in a Macros storage here; the VBA component inside _VBA_PROJECT_CUR is enough.
  EXPECT_EQ(member(g, "macroStorage"), Fact(true));
  // _VBA_PROJECT_CUR/PROJECT is not a module: "_VBA_PROJECT" is followed by a word character.
  EXPECT_THAT(texts(g, "macroModuleNames"),
              ElementsAre("_VBA_PROJECT_CUR/VBA/Sheet1", "_VBA_PROJECT_CUR/VBA/ThisWorkbook",
                          "_VBA_PROJECT_CUR/VBA/_VBA_PROJECT"));
}

TEST(ParseOle, EmbeddedObjectPool) {
  Fact g = parsedOle(readFixture("ole/clam.ole.doc"));
  // Every stream below ObjectPool is listed, whatever its own name. The second literal is split
  // after \x01 because the C of CompObj is a hex digit and would join the escape.
  EXPECT_THAT(texts(g, "embeddedObjects"),
              ElementsAre("ObjectPool/_1279313719/\x01Ole",
                          "ObjectPool/_1279313719/\x01"
                          "CompObj",
                          "ObjectPool/_1279313719/\x03ObjInfo", "ObjectPool/_1279313719/\x01Ole10Native"));
  EXPECT_THAT(texts(g, "anomalies"), ElementsAre("objetos OLE embebidos"));
  EXPECT_EQ(member(g, "macroStorage"), Fact(false));
}

TEST(ParseOle, VersionFourSectors) {
  Fact g = parsedOle(readFixture("ole/props-v4.cfb"));
  // Sector shift 12 gives 4096 bytes. One such sector holds 4096 / 4 = 1024 FAT entries or 4096 /
  // 128 = 32 directory entries, which are the two counts below.
  EXPECT_EQ(member(g, "sectorSize"), Fact(4096));
  EXPECT_EQ(member(g, "fatEntries"), Fact(1024));
  EXPECT_EQ(member(g, "directoryEntries"), Fact(32));
}

TEST(ParseOle, RefusesWhatIsNoCompoundFile) {
  std::string doc = readFixture("ole/carta.doc");
  std::string shift10 = doc;
  testing::putU16(shift10, 30, 10);
  // The first row keeps a valid signature but is one byte shorter than the header. The second has
  // the full length with two signature bytes replaced. The third passes both tests and fails on
  // shift 10, which lies between the accepted 9 and 12.
  const std::pair<std::string, const char*> cases[] = {
      {doc.substr(0, 511), "Firma OLE/CFB ausente."},
      {"PK" + doc.substr(2), "Firma OLE/CFB ausente."},
      {shift10, "Sector shift OLE no soportado."},
  };
  for (const auto& [bytes, message] : cases) {
    try {
      parsedOle(bytes);
      // Reached only when nothing was thrown; without it an accepted file would pass unnoticed.
      ADD_FAILURE() << "no failure for " << message;
    } catch (const parseError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

// Belongs at index 0 of the list given to oleImage. Its child is the index of the entry at the top
// of the first sibling tree.
dirEntry root(uint32_t child) { return {u"Root Entry", kRoot, kOleNoStream, kOleNoStream, child}; }
// Links are indexes into the same entry list, and the size of 10 is a field value only.
dirEntry streamEntry(std::u16string name, uint32_t left = kOleNoStream, uint32_t right = kOleNoStream) {
  return {std::move(name), kStream, left, right, kOleNoStream, 10};
}

TEST(ParseOle, MemberTreeRootedInTheMiddle) {
  // C is the tree's root; B and A hang to its left, D and E to its right.
  Fact g = parsedOle(oleImage({root(3), streamEntry(u"A"), streamEntry(u"B", 1), streamEntry(u"C", 2, 4),
                           streamEntry(u"D", kOleNoStream, 5), streamEntry(u"E")}));
  // From the root's child 3 (C) the left links lead to 2 (B) and 1 (A), then the right links to 4
  // (D) and 5 (E). Reading left, self, right gives the names in order.
  EXPECT_THAT(texts(g, "paths"), ElementsAre("A", "B", "C", "D", "E"));
  EXPECT_EQ(member(g, "ok"), Fact(true));
}

TEST(ParseOle, SiblingLoopIsWalkedOnce) {
  // B's right link leads back to A, A's left link to itself.
  Fact g = parsedOle(oleImage({root(1), streamEntry(u"A", 1, 2), streamEntry(u"B", kOleNoStream, 1)}));
  // Each stream appears once although both links lead to entry 1, which has been visited by then.
  EXPECT_THAT(texts(g, "paths"), ElementsAre("A", "B"));
}

TEST(ParseOle, StorageLinkBackToRootIsNotFollowedAgain) {
  // A storage whose child is the root entry: the root's tree is walked once.
  Fact g = parsedOle(oleImage({root(1), {u"S", kStorage, kOleNoStream, 2, 0}, streamEntry(u"T")}));
  // T is the right sibling of S, not its child, so its path has no S/ in front.
  EXPECT_THAT(texts(g, "paths"), ElementsAre("T"));
}

TEST(ParseOle, StreamsBelowDepthSixteenAreLeftOut) {
  // Storages S1..S16 nested below the root, each holding a stream F beside the next storage.
  std::vector<dirEntry> entries{root(1)};
  // Each round adds a storage and its F. Round 1 puts S at 1 with child 2, and F at 2 has the next
  // storage, 3, as its right sibling. Both therefore lie inside S, one level deeper each round.
  for (uint32_t level = 1; level <= 16; ++level) {
    uint32_t storage = static_cast<uint32_t>(entries.size());
    uint32_t next = level < 16 ? storage + 2 : kOleNoStream;
    entries.push_back({u"S", kStorage, kOleNoStream, kOleNoStream, storage + 1});
    entries.push_back(streamEntry(u"F", kOleNoStream, next));
  }
  Fact g = parsedOle(oleImage(entries));
  // F inside 15 storages sits at depth 16; inside the 16th storage it would be at 17.
  std::vector<std::string> paths = texts(g, "paths");
  // Sixteen F streams are written and the innermost one is dropped.
  ASSERT_EQ(paths.size(), 15u);
  // The last path is the deepest: fifteen storage names and F, joined by fifteen slashes.
  EXPECT_EQ(std::count(paths.back().begin(), paths.back().end(), '/'), 15);
}

TEST(ParseOle, DegenerateTreeOfManyEntries) {
  // Every entry is the left sibling of the one before: a tree as deep as it is long.
  constexpr uint32_t kEntries = 150000;
  // Every entry but the root is a stream, hence the expected count of kEntries - 1. A walk that
  // recursed once per sibling would need a stack nearly 150000 calls deep.
  std::vector<dirEntry> entries{root(1)};
  for (uint32_t i = 1; i < kEntries; ++i) entries.push_back(streamEntry(u"N", i + 1 < kEntries ? i + 1 : kOleNoStream));
  // Needs 4096-byte sectors: with 512 bytes the directory would take 37500 sectors, more than the
  // 109 * 128 = 13952 links that the header's FAT sectors can hold.
  Fact g = parsedOle(oleImage(entries, 12));
  EXPECT_EQ(member(g, "streamCount"), Fact(kEntries - 1));
  EXPECT_EQ(member(g, "ok"), Fact(true));
}

// The layout the damage tests count on, 1536 bytes in all: header at 0, FAT as sector 0 at byte
// 512, directory as sector 1 at byte 1024. The directory holds the root, A, B and one unused slot.
std::string twoStreams() { return oleImage({root(1), streamEntry(u"A", kOleNoStream, 2), streamEntry(u"B")}); }

// Appends one sector filled with word and returns its number.
uint32_t appendSector(std::string& image, uint32_t word) {
  // Taken before the append. An image of 1536 bytes gives 1536 / 512 - 1 = 2, the minus one
  // standing for the header.
  uint32_t number = static_cast<uint32_t>(image.size() / 512 - 1);
  image.append(512, '\0');
  for (size_t i = 0; i < 128; ++i) putU32(image, image.size() - 512 + 4 * i, word);
  return number;
}

TEST(ParseOle, DifatLoopKeepsTheFatFoundBefore) {
  std::string image = twoStreams();
  // Filled with the free mark, the sector adds no FAT numbers, so only its link matters.
  uint32_t difat = appendSector(image, 0xFFFFFFFF);
  putU32(image, image.size() - 4, difat);  // its next DIFAT sector is itself
  putU32(image, 68, difat);
  // A count of 1 would end the walk before the second visit, and the loop would never be noticed.
  putU32(image, 72, 2);
  Fact g = parsedOle(image);
  EXPECT_THAT(texts(g, "warnings"), ElementsAre("Bucle en la cadena DIFAT."));
  EXPECT_EQ(member(g, "ok"), Fact(false));
  EXPECT_THAT(texts(g, "paths"), ElementsAre("A", "B"));
}

TEST(ParseOle, StructuralWarnings) {
  struct warningCase {
    const char* name;
    void (*damage)(std::string&);
    std::vector<std::string> warnings;
    size_t streams;
  };
  // Offsets below 512 are header fields: 44 the FAT sector count, 48 the first directory sector,
  // 68 and 72 the DIFAT start and count, 76 the first FAT sector number. 512 + 4 is the FAT link
  // of sector 1, the directory. Warnings are listed in the order the parser meets the damage.
  const warningCase cases[] = {
      {"FAT count beyond reason", [](std::string& b) { putU32(b, 44, 70000); }, {"Número de sectores FAT irreal."}, 2},
      {"DIFAT sector outside the data",
       [](std::string& b) {
         // The count at 72 has to be raised as well, since with the builder's 0 the DIFAT start is
         // not followed.
         putU32(b, 68, 5000);
         putU32(b, 72, 1);
       },
       {"Sector DIFAT fuera de rango."},
       2},
      // Without a FAT the directory chain still gives its first sector.
      {"FAT sector outside the data",
       [](std::string& b) { putU32(b, 76, 9000); },
       {"Sector FAT fuera de rango.", "Tabla FAT vacía.", "Cadena OLE apunta fuera de la FAT."},
       2},
      {"directory chain loop",
       [](std::string& b) { putU32(b, 512 + 4, 1); },
       {"Bucle o cadena OLE demasiado larga."},
       2},
      {"directory chain leaves the FAT",
       [](std::string& b) { putU32(b, 512 + 4, 500); },
       {"Cadena OLE apunta fuera de la FAT."},
       2},
      {"no directory", [](std::string& b) { putU32(b, 48, 0xFFFFFFFE); }, {"Directorio OLE vacío."}, 0},
      {"directory sector outside the data",
       [](std::string& b) { putU32(b, 48, 300); },
       {"Cadena OLE apunta fuera de la FAT.", "Directorio OLE vacío."},
       0},
  };
  for (const warningCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so no damage carries over to the next.
    std::string image = twoStreams();
    c.damage(image);
    Fact g = parsedOle(image);
    EXPECT_EQ(texts(g, "warnings"), c.warnings);
    EXPECT_EQ(member(g, "ok"), Fact(false));
    // Even a damaged chain yields both streams as long as sector 1 itself is read.
    EXPECT_EQ(texts(g, "paths").size(), c.streams);
  }
}

TEST(ParseOle, DirectoryChainReachingBeyondTheFatKeepsItsSectors) {
  // The second directory sector is the one beyond the FAT: its entries are still read.
  std::string image = twoStreams();
  uint32_t extra = appendSector(image, 0);
  // Sector 1 now links to sector 2, and sector 2 ends the chain. Two sectors of 4 slots give the 8
  // entries; the zero-filled ones count too.
  putU32(image, 512 + 4, extra);
  putU32(image, 512 + 4 * extra, 0xFFFFFFFE);
  Fact g = parsedOle(image);
  EXPECT_THAT(texts(g, "warnings"), IsEmpty());
  EXPECT_EQ(member(g, "directoryEntries"), Fact(8));
}

TEST(ParseOle, NameLengthsOutsideTheFieldGiveEmptyNames) {
  std::string image = twoStreams();
  // Sector 1 starts at byte 2 * 512, and A is its second 128-byte entry. B follows 128 bytes
  // later.
  const size_t entryA = 2 * 512 + 128;
  // 66 is just above the largest accepted length of 64, and the 1 written for B just below the
  // smallest, 2. Both streams must survive with an empty name.
  testing::putU16(image, entryA + 64, 66);
  testing::putU16(image, entryA + 128 + 64, 1);
  EXPECT_THAT(texts(parsedOle(image), "paths"), ElementsAre("", ""));
}

TEST(ParseOle, CancelledAnalysisRaisesTheDeadline) {
  scanCtx ctx;
  ctx.cancel->store(true);
  // Calls parseOle directly because parsedOle makes a context of its own. The image is intact and
  // has no DIFAT sectors, so the first check reached is the one in the directory chain.
  EXPECT_THROW(parseOle(ctx, twoStreams()), deadlineExceeded);
}

}  // namespace
}  // namespace engine

/*
 * Exercises the ZIP reader from the end record through the central directory to each entry's data.
 * Archives come from fixtures, from fixtures with single header fields overwritten, or from bytes
 * assembled by hand. The outcome is read in two places: group holds the reported facts, and info
 * holds the entries and heads that later reading uses. Damage inside the directory is expected to
 * turn into ordered warnings with ok set to false, while a missing end record or a directory out
 * of range makes the parse fail outright. The last tests call parseZip64Extra and findEOCD
 * directly.
 */
#include "internal/engine/parse_zip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/engine/facts_testing.h"

#include "internal/engine/parse_inflate_entry.h"
#include "internal/engine/inflate_testing.h"
#include "internal/engine/parse_error.h"
#include "internal/engine/reader.h"

namespace engine {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::putU16;
using testing::putU32;
using testing::readFixture;

using testing::member;
using testing::texts;

// Each call gets its own scanCtx, so no state passes between parses. Tests that go on to read an
// entry's data load the fixture again, since readEntryBuffer takes the archive bytes beside the
// entry.
zipParse parseFixture(const std::string& name) {
  scanCtx ctx;
  return parseZip(ctx, readFixture("zip/" + name));
}

std::vector<std::string> warningsOf(const std::string& bytes) {
  scanCtx ctx;
  return texts(parseZip(ctx, bytes).group, "warnings");
}

// Searches backwards, so with several matches it gives the last one: for kCentralSig that is the
// last directory entry. The throw keeps a missing signature from turning into a bogus offset for
// the putU16 and putU32 calls that follow.
size_t offsetOf(const std::string& bytes, std::string_view signature) {
  size_t at = bytes.rfind(signature);
  if (at == std::string::npos) throw std::runtime_error("signature not found");
  return at;
}
const std::string_view kCentralSig("PK\x01\x02", 4);
const std::string_view kLocalSig("PK\x03\x04", 4);
const std::string_view kEndSig("PK\x05\x06", 4);

// For archives that must not parse at all; the tests compare the message text. Damage that only
// yields warnings goes through warningsOf or the group instead.
std::string zipParseFailure(const std::string& bytes) {
  return testing::failureText([&] { parseZip(scanCtx{}, bytes); });
}

TEST(ParseZip, GroupKeysFollowTheSchemaLine) {
  zipParse zip = parseFixture("stored.zip");
  std::string keys;
  // Joins the keys in iteration order, so a key that is added, dropped or moved changes the
  // string.
  for (const auto& [k, v] : zip.group.asObject()) keys += (keys.empty() ? "" : " ") + k;
  EXPECT_EQ(keys,
            "format ok prefixBytes zip64 entryCount declaredEntryCount comment names totalUncompressed "
            "totalCompressed compressionRatio zipBomb isOoxml ooxmlKind macros macroCount externalRelationships "
            "externalTemplateRelationships embeddedExecutables pathTraversal encryptedEntries executableEntries "
            "hasExecutableContent warnings");
}

TEST(ParseZip, ListsAStoredArchiveWithItsDirectory) {
  zipParse zip = parseFixture("stored.zip");
  const Fact& g = zip.group;
  EXPECT_EQ(member(g, "format"), Fact("zip"));
  EXPECT_EQ(member(g, "ok"), Fact(true));
  EXPECT_EQ(member(g, "prefixBytes"), Fact(0));
  EXPECT_EQ(member(g, "zip64"), Fact(false));
  EXPECT_EQ(member(g, "entryCount"), Fact(2));
  EXPECT_EQ(member(g, "declaredEntryCount"), Fact(2));
  EXPECT_EQ(member(g, "comment"), Fact(""));
  EXPECT_THAT(texts(g, "names"), ElementsAre("dir/", "dir/readme.txt"));
  // Both totals are 11, the length of the readme text, as the directory entry adds nothing. The
  // ratio is therefore 11 / 11 = 1.
  EXPECT_EQ(member(g, "totalUncompressed"), Fact(11.0));
  EXPECT_EQ(member(g, "totalCompressed"), Fact(11.0));
  EXPECT_EQ(member(g, "compressionRatio"), Fact(1.0));
  EXPECT_EQ(member(g, "zipBomb"), Fact(false));
  EXPECT_EQ(member(g, "isOoxml"), Fact(false));
  EXPECT_TRUE(member(g, "ooxmlKind").isNull());
  EXPECT_THAT(texts(g, "warnings"), IsEmpty());

  ASSERT_EQ(zip.info.entries.size(), 2u);
  EXPECT_TRUE(zip.info.entries[0].directory);
  EXPECT_FALSE(zip.info.entries[1].directory);
  EXPECT_EQ(zip.info.entries[1].method, 0);
  // Reading the text back shows that the entry's data offset is right, which the facts alone would
  // not reveal.
  scanCtx ctx;
  EXPECT_EQ(readEntryBuffer(ctx, readFixture("zip/stored.zip"), zip.info.entries[1], 100), "hola mundo\n");
}

TEST(ParseZip, DecodesNamesByTheirFlagAndReadsTheComment) {
  EXPECT_THAT(texts(parseFixture("utf8.zip").group, "names"), ElementsAre("café/ñandú.txt"));
  EXPECT_THAT(texts(parseFixture("latin1.zip").group, "names"), ElementsAre("café.txt"));
  EXPECT_EQ(member(parseFixture("comment.zip").group, "comment"), Fact("Comentario del archivo"));
}

TEST(ParseZip, ReadsForcedZip64Values) {
  zipParse zip = parseFixture("zip64.zip");
  EXPECT_EQ(member(zip.group, "zip64"), Fact(true));
  EXPECT_EQ(member(zip.group, "ok"), Fact(true));
  ASSERT_EQ(zip.info.entries.size(), 1u);
  // The central header's 32-bit field holds a marker in such an archive, so 11 can only come out
  // if the extra field was followed.
  EXPECT_EQ(zip.info.entries[0].uncompressedSize, 11);  // from the ZIP64 extra field
  scanCtx ctx;
  EXPECT_EQ(readEntryBuffer(ctx, readFixture("zip/zip64.zip"), zip.info.entries[0], 100), "hola mundo\n");
}

TEST(ParseZip, FindsArchivesBehindASelfExtractorStub) {
  // The same stub gives a prefix of 1000 when the archive's offsets do not count it, and 0 when
  // they do.
  for (const auto& [fixture, prefix] : {std::pair{"sfx-unadjusted.zip", 1000}, std::pair{"sfx-adjusted.zip", 0}}) {
    const std::string bytes = readFixture(std::string("zip/") + fixture);
    scanCtx ctx;
    zipParse zip = parseZip(ctx, bytes);
    EXPECT_EQ(member(zip.group, "prefixBytes"), Fact(prefix)) << fixture;
    EXPECT_EQ(member(zip.group, "ok"), Fact(true)) << fixture;
    ASSERT_EQ(zip.info.entries.size(), 2u);
    // The prefix must also have been added to the entry offsets; otherwise the data would be
    // looked for 1000 bytes too early in the first fixture.
    EXPECT_EQ(readEntryBuffer(ctx, bytes, zip.info.entries[0], 100), "hola mundo\n") << fixture;
    EXPECT_THAT(texts(zip.group, "embeddedExecutables"), ElementsAre("hello.exe")) << fixture;
  }
}

TEST(ParseZip, SpotsExecutablesByNameAndByContent) {
  zipParse program = parseFixture("program.zip");
  EXPECT_THAT(texts(program.group, "embeddedExecutables"), ElementsAre("hello.exe"));
  EXPECT_THAT(texts(program.group, "executableEntries"), ElementsAre("hello.exe"));
  EXPECT_EQ(member(program.group, "hasExecutableContent"), Fact(true));

  // An "MZ" header whose PE signature lies past the 8 KiB head.
  zipParse far = parseFixture("pe-far.zip");
  EXPECT_THAT(texts(far.group, "embeddedExecutables"), IsEmpty());
  // The extension alone is enough for executableEntries, whereas embeddedExecutables needs the
  // signature to be seen in the head.
  EXPECT_THAT(texts(far.group, "executableEntries"), ElementsAre("far.exe"));
}

TEST(ParseZip, ListsEncryptedEntriesAndOtherMethods) {
  zipParse encrypted = parseFixture("encrypted.zip");
  EXPECT_THAT(texts(encrypted.group, "encryptedEntries"), ElementsAre("readme.txt"));
  EXPECT_TRUE(encrypted.info.entries.at(0).encrypted);
  // 12 and 14 are the ZIP method numbers for bzip2 and LZMA. The entries are listed with their
  // method whether or not their data can be read.
  EXPECT_EQ(parseFixture("bzip2.zip").info.entries.at(0).method, 12);
  EXPECT_EQ(parseFixture("lzma.zip").info.entries.at(0).method, 14);
}

TEST(ParseZip, ListsNamesThatLeaveTheExtractionFolder) {
  // Covers a leading "..", a drive path, an inner ".." and an absolute path. "a/../b" is listed
  // although it would resolve inside the folder: the presence of ".." counts, not where the path
  // ends up.
  EXPECT_THAT(texts(parseFixture("traversal.zip").group, "pathTraversal"),
              ElementsAre("../x", "C:\\x", "a/../b", "/etc/x"));
}

TEST(ParseZip, CatchesABombByItsRatioWithoutInflatingIt) {
  zipParse bomb = parseFixture("bomb.zip");
  EXPECT_EQ(member(bomb.group, "zipBomb"), Fact(true));
  EXPECT_EQ(member(bomb.group, "ok"), Fact(true));
  EXPECT_EQ(member(parseFixture("onemeg.zip").group, "zipBomb"), Fact(false));
}

// Header fields rewritten on a real archive: sizes that no tool would write.
TEST(ParseZip, BombRulesOnDeclaredSizes) {
  const std::string stored = readFixture("zip/stored.zip");
  const size_t central = offsetOf(stored, kCentralSig);  // the readme entry
  // Overwrites the sizes in the central header only, compressed at offset 20 and uncompressed at
  // 24. The data stays as it was, so the verdict rests on the declared numbers; the other entry is
  // a directory of size zero and does not disturb the totals.
  auto bombWith = [&](uint32_t uncompressed, uint32_t compressed) {
    std::string b = stored;
    putU32(b, central + 20, compressed);
    putU32(b, central + 24, uncompressed);
    scanCtx ctx;
    return member(parseZip(ctx, b).group, "zipBomb").asBool();
  };
  // Together with the next case this brackets a ratio limit of 200 at the same uncompressed size.
  EXPECT_TRUE(bombWith(2097152, 10000));       // ratio 209.72
  EXPECT_FALSE(bombWith(2097152, 10486));      // ratio 199.99
  // The ratio is over a million here, yet one MiB does not reach the size from which the ratio is
  // considered.
  EXPECT_FALSE(bombWith(1048576, 1));          // too small to count
  // 536870912 / 3000000 is about 179, below the ratio limit, so this pair tests the limit on the
  // total by itself.
  EXPECT_FALSE(bombWith(536870912, 3000000));  // the total at the limit
  EXPECT_TRUE(bombWith(536870913, 3000000));   // one byte over it
}

TEST(ParseZip, FailsWithoutAnEndRecordOrWithTheDirectoryOutside) {
  // An end record takes at least 22 bytes, so 21 cannot hold one. The 5,000 bytes on the next line
  // are long enough but contain no signature.
  EXPECT_EQ(zipParseFailure(std::string(21, '\0')), "Fin de directorio ZIP (EOCD) ausente.");
  EXPECT_EQ(zipParseFailure(std::string(5000, 'x')), "Fin de directorio ZIP (EOCD) ausente.");
  std::string stored = readFixture("zip/stored.zip");
  // Offset 16 of the end record is where the directory starts; the new value lies far beyond the
  // file.
  putU32(stored, offsetOf(stored, kEndSig) + 16, 0x7FFFFFF0);
  EXPECT_EQ(zipParseFailure(stored), "Directorio central ZIP fuera de rango.");
}

TEST(ParseZip, AnEmptyArchive) {
  // An end record is 22 bytes without its comment. Left at zero, the counts, directory size,
  // offset and comment length describe a complete archive with no entries.
  std::string end(22, '\0');
  putU32(end, 0, 0x06054B50);
  scanCtx ctx;
  zipParse zip = parseZip(ctx, end);
  EXPECT_EQ(member(zip.group, "entryCount"), Fact(0));
  EXPECT_EQ(member(zip.group, "ok"), Fact(true));
  EXPECT_EQ(member(zip.group, "zipBomb"), Fact(false));
  // With no compressed bytes there is nothing to divide by, so the ratio is null and not zero.
  EXPECT_TRUE(member(zip.group, "compressionRatio").isNull());
  EXPECT_EQ(member(zip.group, "comment"), Fact(""));
}

TEST(ParseZip, TheLaterOfTwoEndRecordsWins) {
  zipParse zip = parseFixture("two-ends.zip");  // the comment holds an empty end record
  // The search runs from the end of the file and meets the record inside the comment first, so the
  // entries of the outer archive do not count.
  EXPECT_EQ(member(zip.group, "entryCount"), Fact(0));
  EXPECT_EQ(member(zip.group, "declaredEntryCount"), Fact(0));
}

TEST(ParseZip, DamageBecomesWarnings) {
  const std::string stored = readFixture("zip/stored.zip");
  const size_t end = offsetOf(stored, kEndSig);
  const size_t lastCentral = offsetOf(stored, kCentralSig);
  const size_t firstCentral = stored.find(kCentralSig);
  const size_t lastLocal = offsetOf(stored, kLocalSig);

  std::string outOfRange = stored;
  // Offset 42 of a central header is the position of the entry's local header.
  putU32(outOfRange, lastCentral + 42, 0x7FFFFFF0);
  std::string badLocal = stored;
  badLocal[lastLocal] = 'X';
  std::string oneMore = stored;
  // The directory holds two entries. With three declared, the reader looks for entry 2 where the
  // end record stands and finds the wrong signature.
  putU16(oneMore, end + 10, 3);
  std::string longName = stored;
  // Offset 28 is the name length. 65,520 bytes would run past the end of the file, so reading
  // stops at entry 0.
  putU16(longName, firstCentral + 28, 0xFFF0);
  std::string many = stored;
  putU16(many, end + 10, 20000);
  std::string saturated = stored;
  // 0xFFFF in the count says that the real value is in a ZIP64 record. Without a locator the value
  // is used as it stands, 65,535, and then cut to the limit.
  putU16(saturated, end + 10, 0xFFFF);

  struct tc {
    const char* name;
    // A reference, so the altered archives must be named variables that outlive the table.
    const std::string& bytes;
    std::vector<std::string> warnings;
  };
  for (const tc& c : std::vector<tc>{
           {"local header out of range", outOfRange, {"Cabecera local ZIP fuera de rango."}},
           {"local signature", badLocal, {"Firma de cabecera local ZIP inválida."}},
           {"missing central entry", oneMore, {"Entrada central 2 inválida."}},
           {"central entry past the end", longName, {"Entrada central 0 truncada."}},
           {"declared 20000", many, {"Entrada central 2 inválida.", "Se limitaron las entradas a 16384."}},
           {"ZIP64 marker without locator",
            saturated,
            {"Valores ZIP64 sin localizador.", "Entrada central 2 inválida.", "Se limitaron las entradas a 16384."}},
       }) {
    scanCtx ctx;
    zipParse zip = parseZip(ctx, c.bytes);
    // Compared as whole lists: the order counts too, and the warning about the limit comes after
    // those of the walk.
    EXPECT_EQ(texts(zip.group, "warnings"), c.warnings) << c.name;
    EXPECT_EQ(member(zip.group, "ok"), Fact(false)) << c.name;
  }
  // The entries read before the damage stay, without data where the local header is bad.
  scanCtx ctx;
  zipParse bad = parseZip(ctx, badLocal);
  EXPECT_THAT(texts(bad.group, "names"), ElementsAre("dir/", "dir/readme.txt"));
  // -1 marks an entry whose data cannot be located. Code that reads entries has to check for it
  // before using the offset.
  EXPECT_EQ(bad.info.entries[1].dataOffset, -1);
}

TEST(ParseZip, AnInvalidZip64LocatorLeavesThe32BitValues) {
  std::string b = readFixture("zip/zip64.zip");
  const size_t end = offsetOf(b, kEndSig);
  const size_t record = offsetOf(b, std::string_view("PK\x06\x06", 4));
  const size_t locator = offsetOf(b, std::string_view("PK\x06\x07", 4));
  // Offset 48 of the ZIP64 record is the directory's position. Copying its low half into the
  // ordinary end record lets the parse go on once the ZIP64 record is out of reach.
  putU32(b, end + 16, reader(b, false, "test").u32(record + 48));  // the real directory offset
  // A saturated count makes the reader look for the ZIP64 locator.
  putU16(b, end + 10, 0xFFFF);
  // Offset 8 of the locator says where the ZIP64 record starts; the new value points outside the
  // file. The reader then keeps the count of 65,535, reads the one real entry and stops at entry
  // 1.
  putU32(b, locator + 8, 0x00FFFFFF);
  EXPECT_EQ(warningsOf(b), (std::vector<std::string>{"Localizador ZIP64 inválido.", "Entrada central 1 inválida.",
                                                     "Se limitaron las entradas a 16384."}));
}

TEST(ParseZip, ReadsAtMost16384Entries) {
  // One member over the limit. entryCount gives what was read and declaredEntryCount what the
  // archive states, so the two differ here.
  std::vector<std::pair<std::string, std::string>> members;
  for (int i = 0; i < 16385; ++i) members.emplace_back("f" + std::to_string(i), "");
  scanCtx ctx;
  zipParse zip = parseZip(ctx, testing::storedZip(members));
  EXPECT_EQ(member(zip.group, "entryCount"), Fact(16384));
  EXPECT_EQ(member(zip.group, "declaredEntryCount"), Fact(16385));
  EXPECT_THAT(texts(zip.group, "warnings"), ElementsAre("Se limitaron las entradas a 16384."));
}

TEST(ParseZip, RecognisesOfficeDocuments) {
  zipParse docx = parseFixture("remote-template.docx");
  EXPECT_EQ(member(docx.group, "isOoxml"), Fact(true));
  EXPECT_EQ(member(docx.group, "ooxmlKind"), Fact("word"));
  EXPECT_THAT(texts(docx.group, "externalTemplateRelationships"), ElementsAre("https://plantillas.example.net/t.dotm"));
  // Each window reaches 200 units back, into the element before the marker,
  // whose Target comes first: the hyperlinks report their neighbours' targets.
  EXPECT_THAT(texts(docx.group, "externalRelationships"),
              ElementsAre("numbering.xml", "https://example.com/a", "https://plantillas.example.net/t.dotm"));
  EXPECT_EQ(member(docx.group, "ok"), Fact(true));

  zipParse xlsm = parseFixture("macro.xlsm");
  EXPECT_EQ(member(xlsm.group, "ooxmlKind"), Fact("excel"));
  EXPECT_THAT(texts(xlsm.group, "macros"), ElementsAre("xl/vbaProject.bin"));
  EXPECT_EQ(member(xlsm.group, "macroCount"), Fact(1));

  zipParse pptx = parseFixture("deck.pptx");
  EXPECT_EQ(member(pptx.group, "ooxmlKind"), Fact("powerpoint"));
  // An embedded OLE object is listed among the macros as well, not just vbaProject.bin.
  EXPECT_THAT(texts(pptx.group, "macros"), ElementsAre("ppt/embeddings/oleObject1.bin"));
}

TEST(ParseZip, OfficeKindByTheNamesPresent) {
  struct tc {
    std::vector<std::string> names;
    Fact kind;
  };
  // In turn: a ppt part alone gives powerpoint; a word part wins over a ppt part even when it
  // comes later; the folder name is matched with its case; and without [Content_Types].xml no kind
  // is given.
  for (const tc& c : std::vector<tc>{
           {{"[Content_Types].xml", "ppt/slides/slide1.xml"}, Fact("powerpoint")},
           {{"[Content_Types].xml", "ppt/slides/slide1.xml", "word/document.xml"}, Fact("word")},
           {{"[Content_Types].xml", "Word/document.xml"}, Fact()},
           {{"ppt/slides/slide1.xml"}, Fact()},
       }) {
    std::vector<std::pair<std::string, std::string>> members;
    for (const auto& n : c.names) members.emplace_back(n, "<x/>");
    scanCtx ctx;
    zipParse zip = parseZip(ctx, testing::storedZip(members));
    EXPECT_EQ(member(zip.group, "ooxmlKind"), c.kind) << c.names.back();
    EXPECT_EQ(member(zip.group, "isOoxml"), Fact(!c.kind.isNull())) << c.names.back();
  }
}

// An archive whose central entries may share local headers: each entry names
// the index of the stored part it points at.
struct sharedPart {
  std::string content;
  // content is kept uncompressed in both cases. When this is set, sharedPartsZip compresses it and
  // writes method 8, otherwise method 0.
  bool deflate = false;
};
// Writes every part once, remembering its offset, then one central header per entry that points
// back at the chosen part, and last the end record. The second member of an entry is an index into
// parts and is not checked. Fields left at zero include the checksums and the name length in the
// local header, so the data starts right after its 30 bytes. The entry count must fit in 16 bits.
std::string sharedPartsZip(const std::vector<sharedPart>& parts,
                           const std::vector<std::pair<std::string, size_t>>& entries) {
  std::string local, central;
  std::vector<uint32_t> offsets;
  std::vector<std::string> stored;
  for (const sharedPart& p : parts) {
    stored.push_back(p.deflate ? testing::zlibCompress(p.content) : p.content);
    std::string l(30, '\0');
    putU32(l, 0, 0x04034B50);
    putU16(l, 8, p.deflate ? 8 : 0);
    putU32(l, 18, static_cast<uint32_t>(stored.back().size()));
    putU32(l, 22, static_cast<uint32_t>(p.content.size()));
    // Taken before the part is appended, so it is the position of its local header.
    offsets.push_back(static_cast<uint32_t>(local.size()));
    local += l + stored.back();
  }
  for (const auto& [name, part] : entries) {
    std::string c(46, '\0');
    putU32(c, 0, 0x02014B50);
    putU16(c, 10, parts[part].deflate ? 8 : 0);
    putU32(c, 20, static_cast<uint32_t>(stored[part].size()));
    putU32(c, 24, static_cast<uint32_t>(parts[part].content.size()));
    putU16(c, 28, static_cast<uint16_t>(name.size()));
    putU32(c, 42, offsets[part]);
    central += c + name;
  }
  std::string end(22, '\0');
  putU32(end, 0, 0x06054B50);
  putU16(end, 8, static_cast<uint16_t>(entries.size()));
  putU16(end, 10, static_cast<uint16_t>(entries.size()));
  putU32(end, 12, static_cast<uint32_t>(central.size()));
  // The directory follows the local parts directly, so their total length is its offset.
  putU32(end, 16, static_cast<uint32_t>(local.size()));
  return local + central + end;
}

// The padding makes the part large when inflated and small when stored. Inflating it anew for each
// of the 16,367 relationship entries of the test below would produce about 3.3 GB.
std::string relationshipsTo(const std::string& target) {
  return R"(<Relationships><Relationship Id="r1" Type="http://x/hyperlink" Target=")" + target +
         R"(" TargetMode="External"/></Relationships>)" + std::string(200000, ' ');
}

// Thousands of central entries pointing at one part read it once; every entry
// is still listed and judged by the result.
TEST(ParseZip, EachLocalPartIsReadOnce) {
  // The smallest header that passes as a program: "MZ" at 0, the offset 128 stored at 60, and the
  // PE signature at 128. The signature's view has an explicit length because the literal contains
  // zero bytes.
  std::string pe(512, '\0');
  pe.replace(0, 2, "MZ");
  putU32(pe, 60, 128);
  pe.replace(128, 4, std::string_view("PE\0\0", 4));
  const std::vector<sharedPart> parts = {
      {relationshipsTo("https://a.example/x"), true},
      {relationshipsTo("https://b.example/y"), true},
      {pe, false},
  };
  std::vector<std::pair<std::string, size_t>> entries;
  // Exactly the entry limit, so no warning is due. The 17 multiples of 1000 point at the program,
  // the rest below 12,000 at the first relationship part and the others at the second.
  for (int i = 0; i < 16384; ++i) {
    if (i % 1000 == 0) entries.emplace_back("bin/" + std::to_string(i) + ".dat", 2);
    else entries.emplace_back("r" + std::to_string(i) + "/_rels/.rels", i < 12000 ? 0 : 1);
  }
  scanCtx ctx;
  zipWork work;
  zipParse zip = parseZip(ctx, sharedPartsZip(parts, entries), &work);
  // One read per distinct relationship part, and below one head per distinct local part, however
  // many entries share them.
  EXPECT_EQ(work.relationshipReads, 2);
  EXPECT_EQ(work.headReads, 3);
  EXPECT_EQ(zip.info.heads.size(), 3u);  // kept for the member walk
  EXPECT_EQ(member(zip.group, "entryCount"), Fact(16384));
  EXPECT_THAT(texts(zip.group, "externalRelationships"), ElementsAre("https://a.example/x", "https://b.example/y"));
  std::vector<std::string> executables;
  // All 17 names must be listed although the program's head was read once: the result is shared,
  // not the listing.
  for (int i = 0; i < 16384; i += 1000) executables.push_back("bin/" + std::to_string(i) + ".dat");
  EXPECT_EQ(texts(zip.group, "embeddedExecutables"), executables);
  EXPECT_THAT(texts(zip.group, "warnings"), IsEmpty());
}

TEST(ParseZip, RaisesTheDeadline) {
  scanCtx ctx;
  // Set before the parse starts, so the exception must come from the parser's own check, and no
  // partial result is returned.
  ctx.cancel->store(true);
  EXPECT_THROW(parseZip(ctx, readFixture("zip/stored.zip")), deadlineExceeded);
}

TEST(ParseZip64Extra, ReadsOnlyTheSaturatedValuesInOrder) {
  // Two records: 4 bytes of header and 5 of data, then 4 of header and 16 of data. The ZIP64
  // record thus starts at 9 and its two 64-bit values at 13 and 21; putU32 fills their low halves
  // and the high halves stay zero.
  std::string extra(4 + 5 + 4 + 16, '\0');
  putU16(extra, 0, 0x5455);  // another record first
  putU16(extra, 2, 5);
  putU16(extra, 9, 0x0001);
  putU16(extra, 11, 16);
  putU32(extra, 13, 111);
  putU32(extra, 21, 222);
  // The flags say which header fields were saturated: uncompressed, compressed, offset. Values are
  // taken in that order, and 16 bytes hold only two of them.
  zip64Values all = parseZip64Extra(extra, true, true, true);  // the offset does not fit
  EXPECT_EQ(all.uncompressed, 111);
  EXPECT_EQ(all.compressed, 222);
  EXPECT_EQ(all.offset, -1);
  // The same bytes mean something else now: a field that was not saturated takes no place in the
  // record, so the first value is the offset.
  zip64Values offsetOnly = parseZip64Extra(extra, false, false, true);
  EXPECT_EQ(offsetOnly.offset, 111);
  EXPECT_EQ(offsetOnly.uncompressed, -1);
  // A record that runs past the field stops the walk.
  putU16(extra, 2, 200);
  EXPECT_EQ(parseZip64Extra(extra, true, true, true).uncompressed, -1);
}

// The end record is looked for eight positions at a time from the end: it is
// found wherever it lies against those words, the last of several wins, and
// a near miss ("PK\5" without "\6", lone "P"s) is no record.
TEST(FindEOCD, LastRecordAtEveryPlaceOfTheWords) {
  const std::string record = std::string("PK\x05\x06") + std::string(18, '\0');
  EXPECT_EQ(findEOCD(""), -1);
  EXPECT_EQ(findEOCD(record.substr(0, 21)), -1);
  EXPECT_EQ(findEOCD(record), 0);
  for (size_t before : {0u, 1u, 7u, 8u, 9u, 100u}) {
    // Forty lengths move the record through each position within an eight-byte word several times
    // over, for each of the prefixes.
    for (size_t after = 0; after < 40; ++after) {
      const std::string decoys = "PPPK\x05PK" + std::string(after, 'P');
      const std::string data = std::string(before, 'x') + record + record + decoys;
      // Two records stand side by side, so the right answer is the second, 22 bytes after the
      // first. Its comment length is zero although the decoys follow: the search does not ask that
      // the two agree.
      ASSERT_EQ(findEOCD(data), static_cast<int64_t>(before + record.size())) << before << " " << after;
      ASSERT_EQ(findEOCD(std::string(before, 'x') + std::string(22, 'P') + decoys), -1) << before << " " << after;
    }
  }
  // A comment may be at most 65,535 bytes long: a record further back is not looked for.
  EXPECT_EQ(findEOCD(record + std::string(65535, 'P')), 0);
  EXPECT_EQ(findEOCD(record + std::string(65536, 'P')), -1);
}

}  // namespace
}  // namespace engine

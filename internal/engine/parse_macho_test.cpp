// Hand-built images for the damage and corner cases that no linker writes.
#include "internal/engine/parse_macho.h"

#include <gtest/gtest.h>

#include "internal/engine/facts_testing.h"

#include "internal/engine/parse_macho_testing.h"

namespace engine {
namespace {

using machotest::image;
using machotest::section;

// The high bit of kRpath is LC_REQ_DYLD and belongs to the command number.
constexpr uint32_t kLoadDylib = 0xC, kIdDylib = 0xD, kRpath = 0x8000001C, kDyldEnvironment = 0x27;

using machotest::kSectionLimit;
using machotest::parse;

using machotest::parseFailure;

using testing::texts;
using strings = std::vector<std::string>;

TEST(MachOImage, HeaderFailures) {
  std::string header32 = image(false).build();  // 28 bytes, no commands
  std::string header64 = image(true).build();   // 32 bytes
  // The texts are compared whole, so a damaged image must fail at the intended check and not at an
  // earlier one. The ELF case, for example, replaces just the first four bytes and keeps the
  // length at 28, enough to get past the size check.
  struct {
    std::string bytes, error;
  } cases[] = {
      {header32.substr(0, 27), "Archivo demasiado pequeño para Mach-O."},
      {"\x7F" "ELF" + header32.substr(4), "Magic Mach-O inválido."},
      {image().ncmds(4097).build(), "ncmds fuera de rango."},
      // The 64-bit header alone needs 32 bytes.
      {header64.substr(0, 28), "Load commands truncados."},
      {image().sizeofcmds(100).build(), "Load commands truncados."},
      // A segment command whose fixed fields pass the end of the image.
      {image().command(0x19, "").build(), "Lectura fuera de límites en macho"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseFailure(c.bytes), c.error) << c.error;
}

// With no commands the values split in two kinds: lists are empty and the entropy is 0, while
// values that a command would supply are null.
TEST(MachOImage, EmptyThirtyTwoBitImage) {
  Fact m = parse(image(false).build());
  EXPECT_TRUE(m.get("ok")->asBool());
  EXPECT_EQ(m.get("size")->asInt(), 28);
  EXPECT_EQ(m.get("bits")->asInt(), 32);
  EXPECT_TRUE(m.get("segments")->asList().empty());
  EXPECT_TRUE(m.get("uuid")->isNull());
  EXPECT_TRUE(m.get("minOs")->isNull());
  EXPECT_EQ(m.get("textSectionEntropy")->asDouble(), 0.0);
}

TEST(MachOImage, BigEndianImage) {
  // A big-endian 32-bit ppc image: LC_SEGMENT's 32-bit layout, words in network order.
  std::string payload(64, '\0');
  // File type 99 has no name and is shown by its number. The header and commands take 28 + 124 +
  // 48 = 200 bytes, below 0x100; buildWith resizes to that offset, so longer commands would be cut
  // off.
  Fact m = parse(image(false, true, 18, 99).segment("__TEXT", 5, {{"__text", "__TEXT", 64, 0x100}})
                     .dylib(kLoadDylib, "/usr/lib/libc.dylib")
                     .buildWith(0x100, payload));
  EXPECT_FALSE(m.get("littleEndian")->asBool());
  EXPECT_EQ(m.get("bits")->asInt(), 32);
  EXPECT_EQ(m.get("cpuName")->asString(), "ppc");
  EXPECT_EQ(m.get("filetypeName")->asString(), "unknown-99");
  const Fact& seg = m.get("segments")->asList().at(0);
  // Tells the byte orders apart: the same word read as little-endian would be 0x100000.
  EXPECT_EQ(seg.get("vmsize")->asInt(), 0x1000);
  EXPECT_EQ(seg.get("initprot")->asInt(), 5);
  EXPECT_EQ(seg.get("sections")->asList().at(0).get("offset")->asInt(), 0x100);
  EXPECT_EQ(texts(*m.get("dylibs")), strings{"/usr/lib/libc.dylib"});
}

TEST(MachOImage, BigEndianSixtyFourBitImage) {
  // FE ED FA CF: 64 bits in network order, LC_SEGMENT_64 with 64-bit fields.
  std::string payload(64, '\0');
  // 0x01000012 is the ppc number 18 with the 64-bit flag 0x01000000 added.
  Fact m = parse(image(true, true, 0x01000012).segment("__DATA", 3, {{"__data", "__DATA", 64, 0x100}})
                     .buildWith(0x100, payload));
  EXPECT_FALSE(m.get("littleEndian")->asBool());
  EXPECT_EQ(m.get("bits")->asInt(), 64);
  EXPECT_EQ(m.get("cpuName")->asString(), "ppc64");
  const Fact& seg = m.get("segments")->asList().at(0);
  // Checks the order of the two halves as well; swapped, they would give 0x100000000000.
  EXPECT_EQ(seg.get("vmsize")->asInt(), 0x1000);
  EXPECT_EQ(seg.get("sections")->asList().at(0).get("size")->asInt(), 64);
  EXPECT_TRUE(m.get("ok")->asBool());
}

TEST(MachOImage, UnknownCpuTypeIsHex) {
  // The hexadecimal form is lower case and has no leading zero.
  EXPECT_EQ(parse(image(true, false, 0x0100002A).build()).get("cpuName")->asString(), "0x100002a");
}

TEST(MachOImage, CommandWalkWarnings) {
  // ncmds 3 but only two commands inside sizeofcmds.
  Fact short3 = parse(image().text(kRpath, "/a").text(kRpath, "/b").ncmds(3).build());
  // The override changes the header field alone, so the third command would start exactly where
  // the command area ends. What was read before stays in the result, with a warning instead of a
  // failure.
  EXPECT_EQ(texts(*short3.get("rpaths")), (strings{"/a", "/b"}));
  EXPECT_EQ(texts(*short3.get("warnings")), strings{"Load command truncado."});
  EXPECT_FALSE(short3.get("ok")->asBool());

  // The second command's cmdsize of 4 ends the walk there.
  Fact bad = parse(image().text(kRpath, "/a").command(kRpath, std::string(8, '\0'), 4).text(kRpath, "/c").build());
  // Without a usable size the next command cannot be located, so "/c" is never reached. The number
  // in the warning counts from zero: command 1 is the second.
  EXPECT_EQ(texts(*bad.get("rpaths")), strings{"/a"});
  EXPECT_EQ(texts(*bad.get("warnings")), strings{"cmdsize inválido en comando 1."});

  // A command may pass the command area but not the image.
  Fact past = parse(image().text(kRpath, "/a").command(kRpath, std::string(8, '\0'), 64).build());
  // The second command starts at 32 + 20 = 52 and claims 64 bytes, up to 116, but the image ends
  // at 68.
  EXPECT_EQ(texts(*past.get("warnings")), strings{"cmdsize inválido en comando 1."});
}

TEST(MachOImage, SectionCapAndTruncatedSectionTable) {
  // Empty sections without a file offset, so that only their number matters.
  std::vector<section> many(600, section{"__s", "__TEXT", 0, 0});
  Fact capped = parse(image().segment("__TEXT", 5, many).build());
  EXPECT_EQ(capped.get("segments")->asList()[0].get("sections")->asList().size(), 512u);
  // Reaching the cap of 512 is not damage: the rest are dropped and ok stays true.
  EXPECT_TRUE(capped.get("ok")->asBool());

  // Three sections declared, one present: the walk still reaches the rpath.
  Fact cut = parse(image().segment("__DATA", 3, {{"__data", "__DATA"}}, 3).text(kRpath, "/after").build());
  // The command's size covers one section while its count says three. The section list ends there,
  // but the walk moves on by the command size.
  EXPECT_EQ(cut.get("segments")->asList()[0].get("sections")->asList().size(), 1u);
  EXPECT_EQ(texts(*cut.get("warnings")), strings{"Sección Mach-O truncada."});
  EXPECT_EQ(texts(*cut.get("rpaths")), strings{"/after"});
}

TEST(MachOImage, SectionEntropyAndFirstTextSegment) {
  std::string data;
  // Each byte value occurs once, so the entropy is log2(256) = 8 bits; two equally frequent
  // symbols give 1.
  for (int i = 0; i < 256; ++i) data += static_cast<char>(i);  // entropy 8
  std::string twoSymbols = "abababab";                          // entropy 1
  // The commands take 32 + 232 + 152 = 416 bytes and fit below 0x200. The eight symbols are padded
  // to 0x100 bytes, which puts the second payload at 0x300, where its section points.
  Fact m = parse(image()
                     .segment("__TEXT", 5, {{"__text", "__TEXT", 8, 0x200}, {"__zero", "__TEXT", 64, 0}})
                     .segment("__TEXT", 5, {{"__text", "__TEXT", 256, 0x300}})
                     .buildWith(0x200, twoSymbols + std::string(0x100 - 8, '\0') + data));
  const auto& first = m.get("segments")->asList()[0].get("sections")->asList();
  EXPECT_EQ(first[0].get("entropy")->asDouble(), 1.0);
  EXPECT_EQ(first[1].get("entropy")->asDouble(), 0.0);  // zero-fill: no file offset
  EXPECT_EQ(m.get("segments")->asList()[1].get("sections")->asList()[0].get("entropy")->asDouble(), 8.0);
  // The first __text section decides, not the one with the largest entropy, which would give 8.
  EXPECT_EQ(m.get("textSectionEntropy")->asDouble(), 1.0);
}

TEST(MachOImage, RwxSegmentAndEncryption) {
  // Protection 7 is read, write and execute together. The last word but one of the encryption
  // command, the encryption id, is 1; zero there would mean not encrypted.
  Fact m = parse(image()
                     .segment("__DATA", 7)
                     .command(0x2C, std::string(4, '\0') + std::string(4, '\0') + image().w(1) + std::string(4, '\0'))
                     .build());
  EXPECT_EQ(m.get("rwxSegmentCount")->asInt(), 1);
  EXPECT_TRUE(m.get("encrypted")->asBool());
  EXPECT_EQ(texts(*m.get("anomalies")), (strings{"segmento con permisos de escritura y ejecución", "binario cifrado"}));
}

// The pairs mark the edges of the rule. A name starting with "@" is not suspicious even when its
// ".." steps lead towards tmp, whereas "/opt/../tmp/x.dylib" is, although it starts outside /tmp.
// "..x" is an ordinary directory name. Bare and empty names count as suspicious.
TEST(MachOImage, SuspiciousDylibRule) {
  struct {
    const char* name;
    bool suspicious;
  } cases[] = {
      {"/tmp/libx.dylib", true},           {"/private/var/tmp/x.dylib", true},  {"/Users/Shared/lib.dylib", true},
      {"@rpath/liby.dylib", false},        {"@rpath/../../tmp/x.dylib", false}, {"/usr/lib/libz.dylib", false},
      {"/opt/../tmp/x.dylib", true},       {"libz.dylib", true},                {"", true},
      {"/opt/homebrew/lib/x.dylib", false}, {"@weird/x.dylib", false},          {"/opt/..x/y.dylib", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSuspiciousDylib(c.name), c.suspicious) << c.name;
}

TEST(MachOImage, LibrariesRpathsAndEnvironment) {
  Fact m = parse(image()
                     .dylib(kLoadDylib, "/tmp/libx.dylib")
                     .dylib(kLoadDylib, "@rpath/liby.dylib")
                     .dylib(0x80000018, "/tmp/libx.dylib")
                     .text(kRpath, "/opt/lib")
                     .text(kRpath, "/opt/lib")
                     .text(kDyldEnvironment, "DYLD_INSERT_LIBRARIES=/tmp/x.dylib")
                     .text(kDyldEnvironment, "DYLD_PRINT_LIBRARIES=1")
                     .text(kDyldEnvironment, "DYLD_FALLBACK_LIBRARY_PATH=/tmp")
                     // Offset field pointing outside its command: skipped silently.
                     .command(kRpath, image().w(40) + std::string(4, '\0'))
                     .build());
  // The weak library command 0x80000018 joins the same list as the ordinary ones. Load order and
  // repeats are kept here, while the suspicious list names each library once.
  EXPECT_EQ(texts(*m.get("dylibs")), (strings{"/tmp/libx.dylib", "@rpath/liby.dylib", "/tmp/libx.dylib"}));
  EXPECT_EQ(texts(*m.get("suspiciousDylibs")), strings{"/tmp/libx.dylib"});
  EXPECT_EQ(texts(*m.get("rpaths")), (strings{"/opt/lib", "/opt/lib"}));
  // DYLD_PRINT_LIBRARIES is left out; the two variables that tell the loader where to find
  // libraries are kept.
  EXPECT_EQ(texts(*m.get("dyldEnvironment")),
            (strings{"DYLD_INSERT_LIBRARIES=/tmp/x.dylib", "DYLD_FALLBACK_LIBRARY_PATH=/tmp"}));
  EXPECT_EQ(texts(*m.get("anomalies")), strings{"dependencia desde ruta escribible por el usuario"});
  // The rpath whose text offset is 40 in a 16-byte command does not clear ok.
  EXPECT_TRUE(m.get("ok")->asBool());
}

TEST(MachOImage, InstallNameOfUnsignedLibrary) {
  // File type 6 is a dynamic library. Its own install name is judged like a dependency as long as
  // the image is unsigned.
  image lib(true, false, 0x01000007, 6);
  lib.dylib(kIdDylib, "/Users/Shared/lib.dylib");
  EXPECT_EQ(texts(*parse(lib.build()).get("suspiciousDylibs")), strings{"/Users/Shared/lib.dylib"});
  // With a usable signature the install name is no longer a candidate.
  lib.codeSignature(0x100, 12);
  // The builder keeps its commands, so this is the same library plus a signature command. An empty
  // superblob is just its 12-byte header, which matches the declared size and is enough to count
  // as signed.
  Fact signedLib = parse(lib.buildWith(0x100, machotest::superblob({})));
  EXPECT_TRUE(signedLib.get("signed")->asBool());
  EXPECT_TRUE(signedLib.get("suspiciousDylibs")->asList().empty());
}

TEST(MachOImage, UndefinedSymbols) {
  image img;
  // The names start at 1, 9, 18 and 27; these are the string offsets used by the entries below.
  // Offset 0 is the empty name.
  std::string strtab = std::string(1, '\0') + "_malloc" + '\0' + "_defined" + '\0' + "_private" + '\0' + "_dbg" + '\0';
  std::string symbols = img.nlist(1, 0x01)      // undefined external
                        + img.nlist(1, 0x01)    // the same name again
                        + img.nlist(9, 0x0F)    // defined in a section
                        + img.nlist(18, 0x11)   // private external, undefined
                        + img.nlist(27, 0x20)   // debugging entry
                        + img.nlist(0, 0x01)    // empty name
                        + img.nlist(999, 0x01); // outside the string table
  // The string table follows the seven 16-byte entries directly, at 0x100 + 0x70 = 0x170.
  img.symtab(0x100, 7, static_cast<uint32_t>(0x100 + symbols.size()), static_cast<uint32_t>(strtab.size()));
  Fact m = parse(img.buildWith(0x100, symbols + strtab));
  // One leading underscore is removed and a repeated name is listed once. The private external
  // symbol counts too, since it is undefined.
  EXPECT_EQ(texts(*m.get("imports")), (strings{"malloc", "private"}));
  EXPECT_EQ(m.get("importCount")->asInt(), 2);
}

TEST(MachOImage, SymbolWalkStopsAtDataEnd) {
  image img;
  std::string strtab = std::string(1, '\0') + "_a" + '\0';
  // nsyms claims a million entries; only one fits in the data.
  img.symtab(0x100, 1000000, 0x80, static_cast<uint32_t>(strtab.size()));
  // The string table sits before the symbols, so the image can end at 0x110, right after the first
  // 16-byte entry. The walk must stop there and keep what it found.
  Fact m = parse(img.buildWith(0x80, strtab).append(0x100 - 0x80 - strtab.size(), '\0') + img.nlist(1, 0x01));
  EXPECT_EQ(texts(*m.get("imports")), strings{"a"});
}

TEST(MachOImage, SignatureBeyondImageIsNotSigned) {
  // The declared range ends at 0x40 + 0x1000, far past the 76 bytes of the image.
  Fact m = parse(image().codeSignature(0x40, 0x1000).buildWith(0x40, machotest::superblob({})));
  EXPECT_FALSE(m.get("signed")->asBool());
  // Null, not false: without a usable signature the question has no answer. The offset and size
  // are still reported as declared.
  EXPECT_TRUE(m.get("adhocSignature")->isNull());
  EXPECT_EQ(m.get("signatureOffset")->asInt(), 0x40);
  EXPECT_EQ(m.get("signatureSize")->asInt(), 0x1000);
}

TEST(MachOImage, DangerousEntitlements) {
  std::string sig = machotest::superblob(
      {{0, std::string(16, '\0')},
       {5, machotest::entitlementsBlob(machotest::plist(
               {"com.apple.security.get-task-allow", "com.apple.security.app-sandbox",
                "com.apple.security.get-task-allow"}))}});
  Fact m = parse(image().codeSignature(0x100, static_cast<uint32_t>(sig.size())).buildWith(0x100, sig));
  // Compared as a Fact, so a null would fail the test instead of passing for a boolean.
  EXPECT_EQ(*m.get("adhocSignature"), Fact(true));
  EXPECT_EQ(m.get("entitlementCount")->asInt(), 3);
  // Repeats are not merged, so both counts include the second get-task-allow: three keys in all,
  // two of them dangerous.
  EXPECT_EQ(texts(*m.get("dangerousEntitlements")),
            (strings{"com.apple.security.get-task-allow", "com.apple.security.get-task-allow"}));
  EXPECT_EQ(m.get("dangerousEntitlementCount")->asInt(), 2);
  // The ad hoc signature adds no anomaly of its own.
  EXPECT_EQ(texts(*m.get("anomalies")), strings{"entitlements peligrosos en la firma"});
}

TEST(MachOImage, VersionCommandsLastWins) {
  image a;
  // Versions are packed with the major number in the upper 16 bits and one byte each for minor and
  // patch: 0x0A0900 is 10.9.0 and 0x0B0000 is 11.0.0.
  a.command(0x24, a.w(0x0A0900) + a.w(0)).command(0x32, a.w(1) + a.w(0x0B0000) + a.w(0) + a.w(0));
  Fact m = parse(a.build());
  EXPECT_EQ(m.get("minOs")->asString(), "11.0.0");
  EXPECT_EQ(m.get("platform")->asInt(), 1);

  // The same two commands in reverse order, to show that position decides and not the kind of
  // command.
  image b;
  b.command(0x32, b.w(1) + b.w(0x0B0000) + b.w(0) + b.w(0)).command(0x24, b.w(0x0D0100) + b.w(0));
  EXPECT_EQ(parse(b.build()).get("minOs")->asString(), "13.1.0");
}

TEST(MachOImage, ShortUuidCommandIsIgnored) {
  image img;
  // A UUID needs 16 bytes, and this payload has 8. The command is well formed otherwise, so the
  // walk accepts its size.
  img.command(0x1B, std::string(8, '\x11'));
  EXPECT_TRUE(parse(img.build()).get("uuid")->isNull());
}

TEST(MachOImage, DeadlineLeavesParser) {
  scanCtx ctx;
  // Set before parsing starts, so the exception comes from the parser's own check of the flag. It
  // must reach the caller and not turn into a warning.
  ctx.cancel->store(true);
  EXPECT_THROW(parseMachO(ctx, image().text(kRpath, "/a").build(), kSectionLimit), deadlineExceeded);
}

TEST(MachOImage, FixedName) {
  // The field is 16 bytes wide and its text ends at the first NUL; what follows is ignored.
  EXPECT_EQ(fixedName(std::string("__TEXT\0junk", 11) + std::string(5, 'z')), "__TEXT");
  // A name that fills the field has no NUL, so the width ends it.
  EXPECT_EQ(fixedName("0123456789abcdef"), "0123456789abcdef");
  // The single byte 0xE9 becomes U+00E9, written as two bytes of UTF-8, and not a replacement
  // character.
  EXPECT_EQ(fixedName(std::string("\xE9\0", 2) + std::string(14, '\0')), "\xC3\xA9");
}

}  // namespace
}  // namespace engine

/*
 * Runs parseTar over fixture archives and over headers built in memory, then checks the listed
 * entries and the facts group. Fixtures cover the real formats, while built headers cover fields
 * and sequences that need exact bytes. Changed headers go through withTarChecksum when the walk
 * has to get past the checksum and reach a later check.
 */
#include "internal/engine/parse_tar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/engine/facts_testing.h"

#include "internal/engine/inflate_testing.h"

namespace engine {
namespace {

using testing::member;
using testing::texts;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::readFixture;
using testing::tarHeader;
using testing::withTarChecksum;

// 135 bytes, more than the 100-byte name field holds, so each format has to use its own way of
// storing long names.
const std::string kLongName =
    "directorio-con-un-nombre-largo/directorio-con-un-nombre-largo/directorio-con-un-nombre-largo/"
    "directorio-con-un-nombre-largo/archivo.txt";

std::vector<std::string> names(const tarInfo& info) {
  std::vector<std::string> out;
  for (const tarEntry& e : info.entries) out.push_back(e.name);
  return out;
}

tarParse parsedTar(const std::string& bytes) {
  scanCtx ctx;
  return parseTar(ctx, bytes);
}

// The content of an entry, read the way the member walk reads it.
std::string contentOf(const std::string& bytes, const tarEntry& e) { return bytes.substr(e.data, e.size); }

TEST(ParseTar, ListsTheRegularFilesOfEveryFormat) {
  struct tc {
    const char* fixture;
    std::vector<std::string> names;
  };
  for (const tc& c : std::vector<tc>{
           {"tar/v7.tar", {"uno.txt", "sub/dos.txt"}},
           {"tar/ustar.tar", {"uno.txt", kLongName}},               // prefix and name
           {"tar/gnu.tar", {"uno.txt", kLongName, "sub/dos.txt"}},  // long-name header; no directory or links
           {"tar/pax.tar", {kLongName}},                            // pax path record
           {"tar/pax-global.tar", {"uno.txt"}},
       }) {
    // Kept in a variable because entries carry offsets into these bytes, not the content itself.
    const std::string bytes = readFixture(c.fixture);
    tarParse tar = parsedTar(bytes);
    EXPECT_EQ(names(tar.info), c.names) << c.fixture;
    EXPECT_EQ(member(tar.group, "ok"), Fact(true)) << c.fixture;
    EXPECT_EQ(member(tar.group, "entryCount"), Fact(static_cast<int64_t>(c.names.size()))) << c.fixture;
    EXPECT_THAT(texts(tar.group, "warnings"), IsEmpty()) << c.fixture;
    EXPECT_EQ(contentOf(bytes, tar.info.entries[0]), c.names[0] == "uno.txt" ? "hola\n" : "contenido largo\n")
        << c.fixture;
  }
}

// Joining the keys into one string checks their order too.
TEST(ParseTar, GroupKeysFollowTheSchemaLine) {
  tarParse tar = parsedTar(readFixture("tar/v7.tar"));
  std::string keys;
  for (const auto& [k, v] : tar.group.asObject()) keys += (keys.empty() ? "" : " ") + k;
  EXPECT_EQ(keys, "format ok entryCount pathTraversal warnings");
  EXPECT_EQ(member(tar.group, "format"), Fact("tar"));
}

// A climbing name is a finding, not damage, so ok stays true and the entry stays listed.
TEST(ParseTar, ReportsNamesThatClimbOutButKeepsThem) {
  tarParse tar = parsedTar(readFixture("tar/traversal.tar"));
  EXPECT_THAT(names(tar.info), ElementsAre("../fuera.sh", "bien.txt"));
  EXPECT_THAT(texts(tar.group, "pathTraversal"), ElementsAre("../fuera.sh"));
  EXPECT_EQ(member(tar.group, "ok"), Fact(true));
}

TEST(ParseTar, AnArchiveWithoutZeroBlocksEndsCleanly) {
  const std::string two = readFixture("tar/two.tar");
  // First header, its padded body, second header and its padded body: 3,072 bytes. The walk ends
  // with its position exactly at the length, so nothing counts as stray.
  const std::string members = two.substr(0, 512 + 1536 + 512 + 512);  // both members, no end blocks
  tarParse tar = parsedTar(members);
  EXPECT_THAT(names(tar.info), ElementsAre("grande.txt", "uno.txt"));
  EXPECT_THAT(texts(tar.group, "warnings"), IsEmpty());
}

TEST(ParseTar, DamageEndsTheWalkWithOneWarning) {
  const std::string two = readFixture("tar/two.tar");
  const std::string members = two.substr(0, 3072);
  std::string badChecksum = two;
  // Changes the byte sum but not the recorded checksum. The second header starts at 512 + 1536 =
  // 2048, the position that the warning names.
  badChecksum[2048] = 'X';  // the second header's name
  std::string badSize = two;
  badSize.replace(2048 + 124, 12, "00000000008 ");
  // Without a new checksum the walk would stop at the checksum test and never read the size.
  badSize.replace(2048, 512, withTarChecksum(badSize.substr(2048, 512)));
  // Only 1,000 bytes of the first body remain. The bounds test runs before the entry is added, so
  // no name is expected.
  std::string truncatedEntry = two.substr(0, 512 + 1000);

  struct tc {
    const char* label;
    std::string bytes;
    std::vector<std::string> names;
    std::string warning;
  };
  for (const tc& c : std::vector<tc>{
           {"checksum", badChecksum, {"grande.txt"}, "Cabecera tar inválida en 2048."},
           {"size digit 8", badSize, {"grande.txt"}, "Tamaño tar inválido en 2048."},
           {"entry past the end", truncatedEntry, {}, "Entrada tar truncada."},
           {"stray bytes", members + std::string(100, 'x'), {"grande.txt", "uno.txt"}, "Tar truncado."},
       }) {
    tarParse tar = parsedTar(c.bytes);
    EXPECT_EQ(names(tar.info), c.names) << c.label;
    EXPECT_THAT(texts(tar.group, "warnings"), ElementsAre(c.warning)) << c.label;
    EXPECT_EQ(member(tar.group, "ok"), Fact(false)) << c.label;
  }
}

// Headers written here where no tool writes such fields.
TEST(ParseTar, SizeFieldForms) {
  std::string blanks = tarHeader("vacio.txt", 0);
  // Twelve blanks are trimmed to nothing, which reads as size 0 and not as an invalid field.
  blanks.replace(124, 12, std::string(12, ' '));
  tarParse empty = parsedTar(withTarChecksum(blanks));
  ASSERT_EQ(empty.info.entries.size(), 1u);
  EXPECT_EQ(empty.info.entries[0].size, 0);

  std::string base256 = tarHeader("binario.txt", 0);
  // The explicit length 12 keeps the zero bytes, at the first of which a plain literal would end.
  // The value is 5, so the body below is 5 bytes and 507 of padding.
  base256.replace(124, 12, std::string("\x80\0\0\0\0\0\0\0\0\0\0\x05", 12));
  tarParse big = parsedTar(withTarChecksum(base256) + std::string("hola!") + std::string(507, '\0'));
  ASSERT_EQ(big.info.entries.size(), 1u);
  EXPECT_EQ(big.info.entries[0].size, 5);
  EXPECT_EQ(member(big.group, "ok"), Fact(true));
}

TEST(ParseTar, PendingNames) {
  auto body = [](const std::string& text) {
    std::string b = text;
    // Pads to whole blocks as the walk expects: 9 bytes become 512 and 100,000 become 100,352.
    b.resize((b.size() + 511) / 512 * 512, '\0');
    return b;
  };
  const std::string longName = "largo/" + std::string(150, 'n') + ".txt";
  // A global pax header between a long name and its file keeps the long name.
  std::string withGlobal = tarHeader("././@LongLink", static_cast<int64_t>(longName.size() + 1), 'L') +
                           body(longName + '\0') + tarHeader("pax_global_header", 16, 'g') + body("15 comment=abc\n") +
                           tarHeader("corto.txt", 0);
  EXPECT_THAT(names(parsedTar(withGlobal).info), ElementsAre(longName));

  // A directory consumes the pending name; the next file has its own.
  std::string consumed =
      tarHeader("././@LongLink", 9, 'L') + body("dir-larga") + tarHeader("d/", 0, '5') + tarHeader("f.txt", 0);
  EXPECT_THAT(names(parsedTar(consumed).info), ElementsAre("f.txt"));

  // A pax header without a path leaves the pending name as it was.
  std::string noPath = tarHeader("././@LongLink", 6, 'L') + body(std::string("nombre", 6)) +
                       tarHeader("PaxHeaders/x", 12, 'x') + body("12 mtime=1\n\n") + tarHeader("x.txt", 0);
  EXPECT_THAT(names(parsedTar(noPath).info), ElementsAre("nombre"));

  // A long name of 100,000 bytes is read for its first 65,536 bytes only.
  std::string huge(100000, 'h');
  // x.txt is found only if the walk skips the whole declared body of 100,000 bytes and not just
  // the part read for the name.
  std::string hugeName = tarHeader("././@LongLink", 100000, 'L') + body(huge) + tarHeader("x.txt", 0);
  tarParse hugeTar = parsedTar(hugeName);
  ASSERT_EQ(hugeTar.info.entries.size(), 1u);
  EXPECT_EQ(hugeTar.info.entries[0].name, std::string(65536, 'h'));

  // A regular file whose name ends with "/" is not listed.
  EXPECT_THAT(names(parsedTar(tarHeader("raro/", 0)).info), IsEmpty());
}

// The checksum is left stale here, as tarHeaderName does not look at it.
TEST(ParseTar, UstarPrefixOnlyWithTheMagic) {
  std::string h = tarHeader("file", 0);
  h.replace(345, 3, "dir");
  EXPECT_EQ(tarHeaderName(h), "dir/file");
  h.replace(257, 5, "xxxxx");
  EXPECT_EQ(tarHeaderName(h), "file");
}

// The third row shows that "path=" inside a longer key does not count, the last that a record
// without its line feed is not taken.
TEST(PaxPath, TheFirstPathRecord) {
  EXPECT_EQ(paxPath("30 mtime=1\n17 path=a/b/c.txt\n"), "a/b/c.txt");
  EXPECT_EQ(paxPath("17 path=a/b/c.txt\n"), "a/b/c.txt");
  EXPECT_EQ(paxPath("17 linkpath=a/b\n"), std::nullopt);
  EXPECT_EQ(paxPath("17 path=sin-fin"), std::nullopt);
}

// Headers with size 0 need no bodies, so 16,385 blocks in a row are one entry more than the limit.
TEST(ParseTar, KeepsAtMost16384Entries) {
  std::string archive;
  for (int i = 0; i < 16385; ++i) archive += tarHeader("f" + std::to_string(i), 0);
  tarParse tar = parsedTar(archive);
  EXPECT_EQ(member(tar.group, "entryCount"), Fact(16384));
  EXPECT_THAT(texts(tar.group, "warnings"), ElementsAre("Se limitaron las entradas a 16384."));
  EXPECT_EQ(member(tar.group, "ok"), Fact(false));
}

// The archive needs at least one block, since the deadline is checked inside the walk, once per
// header.
TEST(ParseTar, RaisesTheDeadline) {
  scanCtx ctx;
  ctx.cancel->store(true);
  EXPECT_THROW(parseTar(ctx, readFixture("tar/v7.tar")), deadlineExceeded);
}

}  // namespace
}  // namespace engine

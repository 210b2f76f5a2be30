/*
 * Exercises the gzip parser on fixture files, on copies of them with single bytes changed or the
 * end cut off, and on streams compressed on the spot. Most cases go through parsedGzip, which
 * gives each parse a fresh context, and then compare the facts group with the payload kept beside
 * it. The last few call gzipOriginalName, gunzipMember and gunzip directly, to see the errors and
 * views that parseGzip turns into facts.
 */
#include "internal/engine/parse_gzip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/engine/inflate.h"
#include "internal/engine/facts_testing.h"
#include "internal/engine/inflate_testing.h"
#include "internal/engine/parse_error.h"

namespace engine {
namespace {

using ::testing::ElementsAre;
using testing::gzipCompress;
using ::testing::IsEmpty;
using testing::readFixture;

// Must equal the parser's own output cap, which is private to its source file; the cap and ratio
// tests build their inputs around it.
constexpr int64_t kCap = 16777216;

using testing::member;

// Takes the texts out of their facts so that the list matchers can compare plain strings.
std::vector<std::string> warnings(const Fact& group) {
  std::vector<std::string> out;
  for (const Fact& w : member(group, "warnings").asList()) out.push_back(w.asString());
  return out;
}

gzipParse parsedGzip(const std::string& bytes) {
  scanCtx ctx;
  return parseGzip(ctx, bytes);
}

TEST(ParseGzip, ReadsANamedMember) {
  gzipParse gz = parsedGzip(readFixture("gzip/named.gz"));
  std::string keys;
  // Joining the keys into one string lets a single comparison check their names, their number and
  // their order.
  for (const auto& [k, v] : gz.group.asObject()) keys += (keys.empty() ? "" : " ") + k;
  EXPECT_EQ(keys, "format ok originalName decompressedSize declaredSize oversized bomb warnings");
  EXPECT_EQ(member(gz.group, "format"), Fact("gzip"));
  EXPECT_EQ(member(gz.group, "ok"), Fact(true));
  EXPECT_EQ(member(gz.group, "originalName"), Fact("hola.txt"));
  EXPECT_EQ(member(gz.group, "decompressedSize"), Fact(14));
  EXPECT_EQ(member(gz.group, "declaredSize"), Fact(14));
  EXPECT_EQ(member(gz.group, "oversized"), Fact(false));
  EXPECT_EQ(member(gz.group, "bomb"), Fact(false));
  EXPECT_THAT(warnings(gz.group), IsEmpty());
  EXPECT_TRUE(gz.info.hasName);
  EXPECT_EQ(gz.info.originalName, "hola.txt");
  EXPECT_EQ(gz.info.payload, "primera parte\n");
}

TEST(ParseGzip, HeaderFieldsOfOtherTools) {
  gzipParse noName = parsedGzip(readFixture("gzip/noname.gz"));
  EXPECT_TRUE(member(noName.group, "originalName").isNull());
  EXPECT_FALSE(noName.info.hasName);
  EXPECT_EQ(noName.info.payload, "primera parte\n");

  gzipParse comment = parsedGzip(readFixture("gzip/comment.gz"));  // pigz: name and comment
  EXPECT_EQ(member(comment.group, "originalName"), Fact("hola.txt"));
  EXPECT_EQ(comment.info.payload, "primera parte\n");

  gzipParse extra = parsedGzip(readFixture("gzip/extra-hcrc.gz"));  // extra field and header CRC
  EXPECT_EQ(member(extra.group, "ok"), Fact(true));
  EXPECT_EQ(member(extra.group, "originalName"), Fact("hola.txt"));
  EXPECT_EQ(extra.info.payload, "primera parte\n");
}

TEST(ParseGzip, JoinsConcatenatedMembers) {
  gzipParse gz = parsedGzip(readFixture("gzip/two-members.gz"));
  EXPECT_EQ(member(gz.group, "ok"), Fact(true));
  EXPECT_EQ(gz.info.payload, "primera parte\nsegunda parte\n");
  // Both members count here, 14 bytes each.
  EXPECT_EQ(member(gz.group, "decompressedSize"), Fact(28));
  EXPECT_EQ(member(gz.group, "declaredSize"), Fact(14));  // the last member's
}

TEST(ParseGzip, ZeroBytesAfterAMemberEndTheStream) {
  // The text after the zeros would fail as a member header, so an ok result shows that reading
  // stopped at the first zero.
  gzipParse gz = parsedGzip(readFixture("gzip/noname.gz") + std::string(100, '\0') + "basura");
  EXPECT_EQ(member(gz.group, "ok"), Fact(true));
  EXPECT_EQ(gz.info.payload, "primera parte\n");
}

TEST(ParseGzip, DamagedStreams) {
  const std::string good = readFixture("gzip/noname.gz");
  std::string badTrailerCRC = good;
  // The trailer is the last eight bytes, the CRC first and the size four bytes later, so each of
  // these two flips breaks just one of the checks.
  badTrailerCRC[good.size() - 8] ^= 1;
  std::string badSize = good;
  badSize[good.size() - 4] ^= 1;
  std::string reservedFlag = good;
  // One of the three flag bits that the parser refuses whatever else the header holds.
  reservedFlag[3] = static_cast<char>(0x20);
  std::string notDeflate = good;
  notDeflate[2] = 7;
  // Flag 0x08 announces a name, but no zero byte ends it. The explicit length of 10 keeps the
  // header's own zeros, at which a plain C string would stop.
  const std::string nameWithoutEnd = std::string("\x1f\x8b\x08\x08\0\0\0\0\0\x03", 10) + "sin-fin";

  // Each input has at least ten bytes, so none takes the parseError path. In the last case the
  // first member is sound, yet its content is dropped with the rest.
  for (const auto& [label, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"header only", good.substr(0, 10)},
           {"cut deflate data", good.substr(0, 15)},
           {"missing trailer", good.substr(0, good.size() - 3)},
           {"trailer CRC", badTrailerCRC},
           {"trailer size", badSize},
           {"reserved flag", reservedFlag},
           {"method", notDeflate},
           {"name runs past the end", nameWithoutEnd},
           {"header CRC", readFixture("gzip/bad-hcrc.gz")},
           {"a second member that is not gzip", good + "no es gzip"},
       }) {
    gzipParse gz = parsedGzip(bytes);
    EXPECT_EQ(member(gz.group, "ok"), Fact(false)) << label;
    EXPECT_THAT(warnings(gz.group), ElementsAre("Flujo gzip corrupto o truncado.")) << label;
    EXPECT_TRUE(member(gz.group, "decompressedSize").isNull()) << label;
    EXPECT_EQ(member(gz.group, "bomb"), Fact(false)) << label;
    EXPECT_FALSE(gz.info.payload.has_value()) << label;
  }
}

TEST(ParseGzip, FewerThanTenBytesFail) {
  scanCtx ctx;
  try {
    // One byte short of the fixed header.
    parseGzip(ctx, readFixture("gzip/noname.gz").substr(0, 9));
    FAIL() << "no parse error";
  } catch (const parseError& e) {
    EXPECT_EQ(e.msg(), "Cabecera gzip truncada.");
  }
}

TEST(ParseGzip, DeclaredSizeNeedsEighteenBytes) {
  const std::string good = readFixture("gzip/noname.gz");
  // Both cuts damage the stream, but the declared size is read from the raw last four bytes before
  // decoding, so only the length decides whether it is there.
  EXPECT_TRUE(member(parsedGzip(good.substr(0, 17)).group, "declaredSize").isNull());
  EXPECT_FALSE(member(parsedGzip(good.substr(0, 18)).group, "declaredSize").isNull());
}

TEST(ParseGzip, TheCapIsAllOrNothing) {
  // Exactly the cap must pass whole; one byte more, below, must give no content at all.
  const std::string exact = gzipCompress(std::string(kCap, '\0'));
  gzipParse atCap = parsedGzip(exact);
  EXPECT_EQ(member(atCap.group, "oversized"), Fact(false));
  EXPECT_EQ(member(atCap.group, "decompressedSize"), Fact(kCap));

  const std::string over = gzipCompress(std::string(kCap + 1, '\0'));
  gzipParse gz = parsedGzip(over);
  // Too much output is not damage, so ok stays true.
  EXPECT_EQ(member(gz.group, "ok"), Fact(true));
  EXPECT_EQ(member(gz.group, "oversized"), Fact(true));
  EXPECT_TRUE(member(gz.group, "decompressedSize").isNull());
  EXPECT_THAT(warnings(gz.group), ElementsAre("Contenido gzip mayor que el límite."));
  EXPECT_EQ(member(gz.group, "bomb"), Fact(true));  // about 16 KiB of input
  EXPECT_FALSE(gz.info.payload.has_value());

  // Two members that pass the cap only together.
  const std::string half = gzipCompress(std::string(kCap / 2 + 1, 'a'));
  // Each half holds 8,388,609 bytes. After the first, 8,388,607 are left, two too few for the
  // second.
  EXPECT_EQ(member(parsedGzip(half + half).group, "oversized"), Fact(true));
}

TEST(ParseGzip, BombRatioUsesTheCompressedLength) {
  // An oversized member padded to a given length; its last 4 bytes declare 1,000.
  const std::string over = gzipCompress(std::string(kCap + 1, '\0'));
  // The padding follows the trailer and is never decoded, since the cap stops the member first. It
  // only changes the compressed length, which must be at least that of the stream itself.
  auto padded = [&](size_t length) {
    std::string b = over + std::string(length - over.size(), 'x');
    // 1,000 is below the cap, so the ratio is worked out from the cap.
    testing::putU32(b, b.size() - 4, 1000);
    return b;
  };
  EXPECT_EQ(member(parsedGzip(padded(50000)).group, "bomb"), Fact(true));    // 16 MiB / 50,000 > 200
  EXPECT_EQ(member(parsedGzip(padded(100000)).group, "bomb"), Fact(false));  // 167.77
}

TEST(GzipOriginalName, OneToOneThousandTwentyFourBytes) {
  // Builds a header with only the name flag set, then the name and its zero byte. No deflate data
  // is needed, because the name is read without decoding anything.
  auto withName = [](const std::string& name) {
    return std::string("\x1f\x8b\x08\x08\0\0\0\0\0\x03", 10) + name + std::string(1, '\0');
  };
  // An empty name counts as no name.
  EXPECT_EQ(gzipOriginalName(withName("")), std::nullopt);
  EXPECT_EQ(gzipOriginalName(withName(std::string(1024, 'n'))), std::string(1024, 'n'));
  EXPECT_EQ(gzipOriginalName(withName(std::string(1025, 'n'))), std::nullopt);
  EXPECT_EQ(gzipOriginalName(withName("caf\xe9")), "café");  // Latin-1
  EXPECT_EQ(gzipOriginalName(readFixture("gzip/noname.gz")), std::nullopt);
  EXPECT_EQ(gzipOriginalName(readFixture("gzip/extra-hcrc.gz")), "hola.txt");
}

TEST(Gunzip, MemberErrorsComeAsTheyWere) {
  scanCtx ctx;
  const std::string good = readFixture("gzip/noname.gz");
  const std::string input = good + "resto";  // rest views into it
  auto member = gunzipMember(ctx, input, 100);
  ASSERT_TRUE(member.has_value());
  EXPECT_EQ(member->output, "primera parte\n");
  EXPECT_EQ(member->rest, "resto");

  // The content is 14 bytes, so a limit of 13 is just too small.
  auto over = gunzip(ctx, good, 13);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Is(errOutputOverLimit()));
  // With the last byte gone the deflate data is still whole, but only seven trailer bytes remain,
  // so the framing check fails and not the inflater.
  auto corrupt = gunzip(ctx, good.substr(0, good.size() - 1), 100);
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_TRUE(corrupt.error().Is(errGzipCorrupt()));
  EXPECT_EQ(corrupt.error().message(), "gzip corrupto");
}

TEST(ParseGzip, RaisesTheDeadline) {
  scanCtx ctx;
  // The flag is set before parsing starts. The exception must pass through parseGzip and not end
  // up as a warning about a damaged stream.
  ctx.cancel->store(true);
  EXPECT_THROW(parseGzip(ctx, gzipCompress(std::string(1 << 20, 'a'))), deadlineExceeded);
}

}  // namespace
}  // namespace engine

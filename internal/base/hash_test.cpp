/*
 * Checks the digest functions against fixed vectors, against each other and against the sha256sum
 * tool. The vectors pin the exact output, the streaming test shows that splitting the input does
 * not change it, and the file tests cover chunked reading and both ways a read can fail.
 */
#include "internal/base/hash.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/encoding.h"
#include "internal/base/errno_error.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"

namespace base {
namespace {

struct DigestCase {
  HashKind kind;
  std::string input;
  std::string hex;
};

// Published test vectors (RFC 1321, FIPS 180-2).
TEST(HashTest, KnownVectors) {
  const DigestCase cases[] = {
      {HashKind::MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {HashKind::MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {HashKind::SHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {HashKind::SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {HashKind::SHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {HashKind::SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) {
    Hasher hasher(c.kind);
    // For the empty inputs this is an update of zero bytes, which must leave the digest as that of
    // no data.
    hasher.Update(c.input);
    EXPECT_EQ(hasher.HexDigest(), c.hex) << c.input;
  }
  // Entries 1, 3 and 5 are the "abc" rows, so reordering the table breaks these checks.
  EXPECT_EQ(Md5Hex("abc"), cases[1].hex);
  EXPECT_EQ(Sha1Hex("abc"), cases[3].hex);
  EXPECT_EQ(Sha256Hex("abc"), cases[5].hex);
  EXPECT_EQ(HexEncode(Sha256("abc")), cases[5].hex);
  EXPECT_EQ(Sha256("abc").size(), 32u);
}

TEST(HashTest, StreamingEqualsOneShot) {
  std::string data;
  // The i / 256 term shifts the pattern so that it does not repeat every 256 bytes: i = 0 gives 0,
  // while i = 256 gives 1793, which is 1 as a byte.
  for (int i = 0; i < 100000; ++i) data += static_cast<char>(i * 7 + i / 256);
  for (HashKind kind : {HashKind::MD5, HashKind::SHA1, HashKind::SHA256}) {
    Hasher whole(kind);
    whole.Update(data);
    Hasher pieces(kind);
    // 997 is not a multiple of the 64-byte block these hashes use, so pieces straddle block
    // boundaries. 100000 bytes make 100 full pieces and a last one of 300, which substr shortens
    // by itself.
    for (size_t i = 0; i < data.size(); i += 997) pieces.Update(std::string_view(data).substr(i, 997));
    EXPECT_EQ(pieces.Digest(), whole.Digest());
  }
}

TEST(HashTest, FileAgreesWithSha256sum) {
  VANTOR_REQUIRE_TOOL("sha256sum");
  base::testing::TempDir dir;
  std::string data(300 * 1024 + 17, '\0');  // larger than one read chunk
  // The period of 251 does not divide the 64 KiB chunk: the second chunk starts at 65536 % 251 =
  // 25, not 0. Chunks that were swapped or read twice would therefore change the digest.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  const std::string path = dir.Write("hash_file_test.bin", data);

  auto oracle = base::testing::RunTool({"sha256sum", path});
  ASSERT_THAT(oracle.status, base::testing::IsOk()) << oracle.err;

  auto digest = Sha256FileHex(path);
  ASSERT_THAT(digest, base::testing::IsOk());
  // The tool prints the 64 hex digits first and the file name after them.
  EXPECT_EQ(*digest, oracle.out.substr(0, 64));
  EXPECT_EQ(*digest, Sha256Hex(data));
}

TEST(HashTest, FileErrors) {
  auto missing = Sha256FileHex("/nonexistent/hash-test");
  ASSERT_FALSE(missing.has_value());
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // system's reason text open.
  EXPECT_EQ(missing.error().message().rfind("abrir /nonexistent/hash-test: ", 0), 0u);
  EXPECT_TRUE(IsNotExist(missing.error()));

  base::testing::TempDir dir;
  // A directory can be opened read-only but not read, so this reaches the read error and not the
  // open error.
  auto directory = Sha256FileHex(dir.path().string());
  EXPECT_FALSE(directory.has_value());
}

}  // namespace
}  // namespace base

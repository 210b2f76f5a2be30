#include "internal/engine/parse_tar_header.h"

#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"

namespace engine {
namespace {

// The literal's bytes, zero bytes included.
template <size_t N>
std::string field(const char (&text)[N]) {
  return std::string(text, N - 1);
}

TEST(TarOctal, Fields) {
  struct row {
    std::string bytes;
    std::optional<int64_t> want;
  } rows[] = {
      {field("0000644\0"), 0644},
      {field("       \0"), 0},             // blanks only
      {std::string(8, '\0'), 0},
      {field("  17 \0  "), 017},           // padded both sides
      {field(" 12\xA0\0\0\0\0"), 012},   // Latin-1 no-break space is white space
      {field("0000008\0"), std::nullopt},  // 8 is no octal digit
      {field("12 34\0\0\0"), std::nullopt},
      {field("-1\0\0\0\0\0\0"), std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(tarOctal(r.bytes, 0, r.bytes.size()), r.want) << r.bytes;
}

TEST(TarOctal, Base256AndLimits) {
  // First byte 0x80: the other 11 bytes hold the number.
  std::string size12("\x80\0\0\0\0\0\0\0\0\x01\x00\x10", 12);
  EXPECT_EQ(tarOctal(size12, 0, 12), 0x010010);
  // 2^53 - 1 is the largest value taken.
  std::string max("\x80\x1F\xFF\xFF\xFF\xFF\xFF\xFF", 8);
  EXPECT_EQ(tarOctal(max, 0, 8), (int64_t{1} << 53) - 1);
  std::string over("\x80\x20\0\0\0\0\0\0", 8);
  EXPECT_EQ(tarOctal(over, 0, 8), std::nullopt);
  EXPECT_EQ(tarOctal(std::string(12, '\xFF'), 0, 12), std::nullopt);
  EXPECT_EQ(tarOctal("7777777777777777777777", 0, 22), std::nullopt);  // beyond 64 bits
  EXPECT_EQ(tarOctal("0001", 2, 4), std::nullopt);                     // field past the end
}

TEST(ValidTarChecksum, RealHeaderAndDamage) {
  std::string tar = base::testing::ReadFile(std::string(TESTDATA_DIR) + "/format/hello.tar");
  ASSERT_GE(tar.size(), 1024u);
  std::string header = tar.substr(0, 512);
  EXPECT_TRUE(validTarChecksum(header));
  std::string damaged = header;
  damaged[0] ^= 1;
  EXPECT_FALSE(validTarChecksum(damaged));
  std::string empty = header;
  std::fill(empty.begin() + 148, empty.begin() + 156, '\0');
  EXPECT_FALSE(validTarChecksum(empty));  // reads 0, and any header sums to at least 256
  EXPECT_FALSE(validTarChecksum(header.substr(0, 511)));
  EXPECT_FALSE(validTarChecksum(std::string(512, '\0')));
}

}  // namespace
}  // namespace engine

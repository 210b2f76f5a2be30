#include "internal/engine/reader.h"

#include <gtest/gtest.h>

#include "internal/engine/facts_testing.h"

namespace engine {
namespace {

TEST(Reader, BoundsOfFixedWidthReads) {
  const std::string bytes("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  reader le(bytes, false, "cabecera");
  reader be = le.withOrder(true);
  EXPECT_EQ(le.u32(4), 0x08070605u);  // length - 4: the last field that fits
  EXPECT_EQ(be.u32(4), 0x05060708u);
  EXPECT_EQ(be.u64raw(0), 0x0102030405060708u);
  const std::string refused = "Lectura fuera de límites en cabecera";
  EXPECT_EQ(testing::failureText([&] { le.u32(5); }), refused);  // length - 3
  EXPECT_EQ(testing::failureText([&] { le.u32(-1); }), refused);
  EXPECT_EQ(testing::failureText([&] { le.u64(1); }), refused);
  EXPECT_EQ(testing::failureText([&] { le.u16(INT64_MAX); }), refused);
  EXPECT_EQ(testing::failureText([&] { le.slice(2, -1); }), refused);
  EXPECT_EQ(testing::failureText([&] { le.slice(1, INT64_MAX); }), refused);
}

TEST(Reader, SixtyFourBitValuesAreCappedToSafeIntegers) {
  const std::string ones(8, '\xFF');
  reader all(ones, false, "x");
  EXPECT_EQ(all.u64(0), 9007199254740991);
  EXPECT_EQ(all.u64raw(0), UINT64_MAX);
  const std::string twoTo53("\x00\x00\x00\x00\x00\x00\x20\x00", 8);
  EXPECT_EQ(reader(twoTo53, false, "x").u64(0), 9007199254740991);
  const std::string justBelow("\xFF\xFF\xFF\xFF\xFF\xFF\x1F\x00", 8);
  EXPECT_EQ(reader(justBelow, false, "x").u64(0), 9007199254740991);
}

TEST(Reader, CStrings) {
  const std::string bytes("ab\xE9\0cd", 6);
  reader r(bytes, false, "nombres");
  struct row {
    int64_t offset, max;
    std::string want;
  } rows[] = {
      {0, 100, "ab\xC3\xA9"},  // up to the NUL, Latin-1
      {2, 100, "\xC3\xA9"},
      {0, 1, "a"},             // max bytes first
      {4, 100, "cd"},          // the end first
      {6, 100, ""},            // offset == length
      {0, 0, ""},
      {0, -1, ""},             // a negative cap allows nothing
  };
  for (const auto& x : rows) EXPECT_EQ(r.cstring(x.offset, x.max), x.want) << x.offset << " " << x.max;
  EXPECT_EQ(testing::failureText([&] { r.cstring(7, 1); }), "Lectura fuera de límites en nombres");
  EXPECT_EQ(testing::failureText([&] { r.cstring(-1, 1); }), "Lectura fuera de límites en nombres");
}

}  // namespace
}  // namespace engine

#include "internal/engine/byte_stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "internal/engine/text.h"

namespace engine {
namespace {

TEST(ByteHistogram, ExactForEveryGroupRemainder) {
  std::mt19937 rng(7);
  // Short ranges, those at the edges of the one-, two- and four-table counts, and long ones.
  for (size_t length : {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 255, 256, 257, 1000, 1023, 1024, 1025, 1031, 4099, 8191,
                        8192, 8193, 65543}) {
    std::string bytes(length, '\0');
    // Few values, so counters collide; then every value, in runs and alone.
    for (char& c : bytes) c = static_cast<char>(rng() % 7);
    if (length > 1000) {
      for (size_t i = 500; i < length; ++i) bytes[i] = static_cast<char>(rng() % 256);
      std::fill(bytes.begin() + 100, bytes.begin() + 400, '\xFF');
    }
    std::array<uint64_t, 256> want{};
    for (unsigned char c : bytes) ++want[c];
    EXPECT_EQ(byteHistogram(bytes), want) << length;
  }
}

// Long inputs are counted sixteen bytes at a time, with the lanes' counts
// folded into the total every 255 rounds: every byte value, at every place,
// and inputs long enough to fold several times count as one at a time.
TEST(ByteStats, PrintableBytesAsCountedOneByOne) {
  auto oneByOne = [](std::string_view bytes) {
    uint64_t n = 0;
    for (unsigned char c : bytes) n += c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7E);
    return n;
  };
  for (int b = 0; b < 256; ++b)
    for (size_t at = 0; at < 35; ++at) {
      std::string bytes(35, '\x01');
      bytes[at] = static_cast<char>(b);
      ASSERT_EQ(printableBytes(bytes), oneByOne(bytes)) << b << " at " << at;
    }
  std::mt19937 rng(3);
  for (size_t size : {0u, 15u, 16u, 4079u, 4080u, 4081u, 100003u}) {
    std::string bytes(size, ' ');
    for (char& c : bytes) c = static_cast<char>(rng() % 160);
    EXPECT_EQ(printableBytes(bytes), oneByOne(bytes)) << size;
    EXPECT_EQ(printableBytes(std::string(size, 'a')), size);
  }
}

// Counted like the printable bytes: a byte equal to the one asked for at
// every place, texts that fold the lanes' counts several times, and every
// byte value, the high ones too.
TEST(ByteStats, CountByteAsCountedOneByOne) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    for (size_t at = 0; at < 35; ++at) {
      std::string bytes(35, static_cast<char>(b ^ 1));
      bytes[at] = c;
      ASSERT_EQ(countByte(bytes, c), 1u) << b << " at " << at;
    }
    ASSERT_EQ(countByte(std::string(100003, c), c), 100003u) << b;
  }
  std::mt19937 rng(4);
  for (size_t size : {0u, 1u, 15u, 16u, 17u, 4079u, 4080u, 4081u, 100003u}) {
    std::string bytes(size, ' ');
    for (char& c : bytes) c = "`^a\x80\xff"[rng() % 5];
    for (char c : {'`', '^', 'a', '\x80', '\xff', 'z'})
      EXPECT_EQ(countByte(bytes, c), static_cast<uint64_t>(std::count(bytes.begin(), bytes.end(), c))) << size << " " << c;
  }
}

// Counts of every size, the small ones often repeated, give the entropy the
// textbook sum gives, term by term in value order.
TEST(ByteStats, EntropyOfCountsAsSummedTermByTerm) {
  std::mt19937_64 rng(41);
  for (int round = 0; round < 2000; ++round) {
    byteCounts counts{};
    const uint64_t largest = uint64_t{1} << (rng() % 40);
    for (uint64_t& c : counts) c = rng() % 3 == 0 ? 0 : (rng() % 2 == 0 ? rng() % 70 : rng() % largest);
    uint64_t total = 0;
    for (uint64_t c : counts) total += c;
    double sum = 0;
    for (uint64_t c : counts) {
      if (c == 0) continue;
      const double p = static_cast<double>(c) / static_cast<double>(total);
      sum -= p * std::log2(p);
    }
    EXPECT_EQ(shannonEntropy(counts), total == 0 ? 0 : roundTo(sum, 4)) << round;
  }
}

TEST(ByteStats, EntropyAndRatios) {
  std::string every;
  for (int i = 0; i < 256; ++i) every += static_cast<char>(i);
  struct row {
    std::string bytes;
    double entropy, printable, zero;
  } rows[] = {
      {"", 0, 0, 0},
      {every, 8, 0.3828, 0.0039},  // 95 printable + tab, line feed, carriage return
      {std::string(1000, 'A'), 0, 1, 0},
      {"ab", 1, 1, 0},
      {std::string("\0\0\0x", 4), 0.8113, 0.25, 0.75},
      {"\t\n\r \x7F", 2.3219, 0.8, 0},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(shannonEntropy(r.bytes), r.entropy) << r.bytes.size();
    EXPECT_EQ(printableRatio(r.bytes), r.printable) << r.bytes.size();
    EXPECT_EQ(zeroRatio(r.bytes), r.zero) << r.bytes.size();
    const byteCounts counts = byteHistogram(r.bytes);
    EXPECT_EQ(shannonEntropy(counts), r.entropy) << r.bytes.size();
    EXPECT_EQ(printableRatio(counts), r.printable) << r.bytes.size();
    EXPECT_EQ(zeroRatio(counts), r.zero) << r.bytes.size();
  }
}

}  // namespace
}  // namespace engine

// bytesAt: the bytes a match may hold at an offset, which the anchor pass
// relies on to skip verifications, so it must never leave out a byte verify
// accepts.
#include <gtest/gtest.h>

#include <random>

#include "internal/clamav/body_compiler.h"
#include "internal/clamav/program.h"
#include "internal/clamav/sampled_bodies_testing.h"

namespace clamav {
namespace {

// Every byte that verify accepts at an offset of a match, the other bytes
// kept, is in bytesAt there; past the end every byte is.
TEST(BytesAt, HoldsEveryByteVerifyAcceptsInAMatch) {
  std::mt19937 rng(11);
  int matches = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    const bool noCase = trial % 2 == 1, wide = trial % 5 == 0;
    std::string key;  // no two bytes alike in a row, even folded: a weak anchor
    while (key.size() < 2 + trial % 3) {
      const uint8_t b = testing::sampledByte(rng);
      if (key.empty() || lower(static_cast<uint8_t>(key.back())) != lower(b)) key += static_cast<char>(b);
    }
    const testing::sampledBody b = testing::sampleBody(rng, key, noCase, wide);
    auto compiled = compileBody(b.body, wide, noCase);
    ASSERT_TRUE(compiled) << b.body;
    ASSERT_EQ(compiled->size(), 1u) << b.body;
    const rawSegment& seg = compiled->front();
    ASSERT_EQ(b.sample.size(), seg.length) << b.body;
    if (!verify(seg.prog, b.sample, 0, noCase)) continue;
    ++matches;
    std::string probe = b.sample;
    for (size_t at = 0; at < probe.size(); ++at) {
      const byteSet allowed = bytesAt(seg.prog, at, noCase);
      for (int v = 0; v < 256; ++v) {
        probe[at] = static_cast<char>(v);
        if (!verify(seg.prog, probe, 0, noCase)) continue;
        ASSERT_TRUE(allowed.has(static_cast<uint8_t>(v)))
            << b.body << (noCase ? "::i" : "") << (wide ? "::w" : "") << " offset " << at << " byte " << v;
      }
      probe[at] = b.sample[at];
    }
    EXPECT_EQ(bytesAt(seg.prog, seg.length, noCase).count(), 256) << b.body;
  }
  EXPECT_GT(matches, 1000);
}

// The sets are as narrow as the body makes them: a wider one would let the
// anchor pass verify where it need not.
TEST(BytesAt, NarrowWhereTheBodyBoundsTheByte) {
  const std::string all(256, '*');
  struct Case {
    const char* body;
    bool noCase;
    bool wide;
    uint64_t at;
    std::string bytes;  // the set, or `all`
    bool others;        // the set is every byte but these
  } cases[] = {
      {"4142", false, false, 1, "B", false},
      {"4142", true, false, 1, "Bb", false},
      {"4142(43|64)", true, false, 2, "CcDd", false},
      {"41424?", false, false, 2, "@ABCDEFGHIJKLMNO", false},
      {"4142?5", false, false, 2, "\x05\x15%5EUeu\x85\x95\xa5\xb5\xc5\xd5\xe5\xf5", false},
      {"4142??43", false, false, 2, all, false},
      {"4142!(43|44)", false, false, 2, "CD", true},
      {"4142!(43)", true, false, 2, "Cc", true},
      {"4142!(4344|4546)", false, false, 2, all, false},
      {"4142(4344|4546)", false, false, 3, "DF", false},
      {"41424344", false, true, 1, std::string(1, '\0'), false},
      {"41424344", false, true, 2, "B", false},
      {"4142", false, false, 2, all, false},
  };
  for (const Case& c : cases) {
    auto compiled = compileBody(c.body, c.wide, c.noCase);
    ASSERT_TRUE(compiled) << c.body;
    const byteSet got = bytesAt(compiled->front().prog, c.at, c.noCase);
    byteSet want = c.bytes == all ? byteSet::all() : byteSet{};
    if (c.bytes != all) {
      for (char b : c.bytes) want.add(static_cast<uint8_t>(b));
    }
    if (c.others) {
      for (uint64_t& w : want.words) w = ~w;
    }
    for (int v = 0; v < 256; ++v)
      EXPECT_EQ(got.has(static_cast<uint8_t>(v)), want.has(static_cast<uint8_t>(v)))
          << c.body << " at " << c.at << " byte " << v;
  }
}

}  // namespace
}  // namespace clamav

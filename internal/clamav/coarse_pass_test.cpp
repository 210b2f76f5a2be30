#include "internal/clamav/coarse_pass.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "internal/base/cpus.h"

namespace clamav {
namespace {

using ::testing::IsSupersetOf;

// Bytes of all kinds: capitals and small letters, where folding matters, and others.
std::vector<uint8_t> mixedBytes(size_t n, uint32_t seed) {
  static constexpr char kAlphabet[] = "AbCdEfGZaz@[`{\x00\x01\x7F\x80\xC1\xE1\xFF";
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (uint8_t& b : out) b = static_cast<uint8_t>(kAlphabet[rng() % (sizeof kAlphabet - 1)]);
  return out;
}

// The windows of buffer at positions, as anchor entries.
std::vector<uint64_t> entriesAt(const std::vector<uint8_t>& buffer, const std::vector<uint32_t>& positions) {
  std::vector<uint64_t> out;
  for (uint32_t i : positions) out.push_back(anchorEntry(be32(buffer.data() + i), 0));
  return out;
}

// coarsePass's answers over count positions from at, reading exactly
// readable bytes from a buffer of their own, so that a sanitizer sees any
// read past them.
std::vector<uint32_t> passedBy(const std::vector<uint8_t>& buffer, size_t at, size_t count, size_t readable,
                               const std::vector<uint32_t>& coarse, bool wide) {
  const std::vector<uint8_t> bytes(buffer.begin() + at, buffer.begin() + at + readable);
  std::vector<uint32_t> passed(count + kCoarseSlack);
  size_t n = 0;
#if defined(VANTOR_CLAMAV_AVX2)
  if (wide) n = coarsePassAVX2(bytes.data(), count, readable, coarse.data(), passed.data());
#endif
  if (!wide) n = coarsePassPlain(bytes.data(), count, coarse.data(), passed.data());
  passed.resize(n);
  return passed;
}

TEST(CoarsePass, FindsEveryKeyOfEitherTable) {
  const std::vector<uint8_t> buffer = mixedBytes(200, 1);
  // Keys from the windows at these positions; the folding table holds their folded forms.
  const std::vector<uint32_t> exact = {0, 17, 64, 65, 130}, folding = {3, 40, 99, 196};
  std::vector<uint64_t> foldedEntries;
  for (uint64_t e : entriesAt(buffer, folding)) foldedEntries.push_back(anchorEntry(fold4(entryKey(e)), 0));
  const std::vector<uint32_t> coarse = coarseFor(entriesAt(buffer, exact), foldedEntries);
  std::vector<uint32_t> both = exact;
  both.insert(both.end(), folding.begin(), folding.end());
  std::vector<uint32_t> passed(197 + kCoarseSlack);
  passed.resize(coarsePass(buffer.data(), 197, buffer.size(), coarse.data(), passed.data()));
  EXPECT_THAT(passed, IsSupersetOf(both));
  EXPECT_TRUE(std::is_sorted(passed.begin(), passed.end()));
  EXPECT_EQ(passedBy(buffer, 0, 197, 200, coarse, false), passed);
  // An empty summary passes nothing.
  const std::vector<uint32_t> empty = coarseFor({}, {});
  EXPECT_EQ(coarsePass(buffer.data(), 197, buffer.size(), empty.data(), passed.data()), 0u);
}

TEST(CoarsePass, WideLoopAgreesWithPlainAtEveryOffsetAndLength) {
  if (!base::CPUHasAVX2()) GTEST_SKIP() << "no AVX2 on this CPU";
  const std::vector<uint8_t> buffer = mixedBytes(400, 2);
  // A summary of every third window, so that about a third of the positions pass.
  std::vector<uint32_t> some;
  for (uint32_t i = 0; i + 4 <= buffer.size(); i += 3) some.push_back(i);
  const std::vector<uint32_t> coarse = coarseFor(entriesAt(buffer, some), {});
  for (size_t at = 0; at < 40; ++at) {
    for (size_t count = 0; count <= 300; ++count) {
      // Just the bytes the positions need, and more after them.
      for (size_t readable : {count + 3, count + 20}) {
        EXPECT_EQ(passedBy(buffer, at, count, readable, coarse, true),
                  passedBy(buffer, at, count, readable, coarse, false))
            << at << " " << count << " " << readable;
      }
    }
  }
}

}  // namespace
}  // namespace clamav

/*
 * Tests readBounded through a source that hands out fewer bytes than asked. They check that the
 * callback and the returned buffer agree, that an early end fails, and that a set cancel flag
 * stops the read.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "internal/base/testing/status_matchers.h"
#include "internal/engine/pipeline.h"

namespace engine {
namespace {

// Serves at most step bytes a read, of bytes that end early at shrinkTo.
class shortReads : public ByteSource {
 public:
  shortReads(std::string bytes, size_t step) : bytes_(std::move(bytes)), step_(step) {}
  readResult ReadAt(std::span<char> buffer, int64_t offset) const override {
    // The cast needs no sign test because readBounded passes its running count, which starts at 0.
    const auto at = static_cast<size_t>(offset);
    if (at >= bytes_.size()) return {0, readStatus::endOfData};
    const size_t n = std::min({buffer.size(), step_, bytes_.size() - at});
    std::copy_n(bytes_.data() + at, n, buffer.data());
    // A read cut short by step_ alone is ok, so the reader has to ask again; endOfData is given
    // only when the bytes ran out with room left in the buffer.
    return {n, at + n == bytes_.size() && n < buffer.size() ? readStatus::endOfData : readStatus::ok};
  }

 private:
  std::string bytes_;
  size_t step_;
};

std::string randomBytes(size_t n) {
  std::mt19937 rng(3);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(ReadBounded, EachSeesEveryByteOnceInOrder) {
  // Twelve windows of 256 KiB and 17 bytes more, so the last window is a short one.
  const std::string bytes = randomBytes((size_t{3} << 20) + 17);
  const std::atomic<bool> cancel{false};
  // The first step is smaller than a window, the others larger, so both the source and the window
  // get to limit a read.
  for (size_t step : {size_t{4093}, size_t{1} << 20, bytes.size()}) {
    std::string seen;
    size_t largest = 0;
    base::Result<readBuffer> read =
        readBounded(cancel, shortReads(bytes, step), static_cast<int64_t>(bytes.size()), [&](std::string_view w) {
          seen += w;
          largest = std::max(largest, w.size());
        });
    ASSERT_THAT(read, base::testing::IsOk());
    EXPECT_EQ(read->view(), bytes) << step;
    EXPECT_EQ(seen, bytes) << step;
    EXPECT_LE(largest, size_t{256} << 10) << step;  // a window stays in a core's cache
  }
}

TEST(ReadBounded, ASourceShorterThanItsSizeFails) {
  const std::string bytes = randomBytes(size_t{2} << 20);
  const std::atomic<bool> cancel{false};
  size_t seen = 0;
  base::Result<readBuffer> read = readBounded(cancel, shortReads(bytes, 1 << 16), int64_t{3} << 20,
                                               [&](std::string_view w) { seen += w.size(); });
  EXPECT_FALSE(read.has_value());
  // The 32nd read of 64 KiB brings the last bytes together with endOfData; the callback runs
  // before the status is tested, so it sees them although the read fails.
  EXPECT_EQ(seen, bytes.size());
}

TEST(ReadBounded, StopsOnceCancelled) {
  const std::atomic<bool> cancel{true};
  EXPECT_FALSE(readBounded(cancel, shortReads("abc", 3), 3).has_value());
}

}  // namespace
}  // namespace engine

#include "internal/engine/read_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

namespace engine {
namespace {

constexpr size_t MiB = size_t{1} << 20;

// Every byte of the room holds what is written to it, on the heap and in
// mappings of every rounding, and a move hands the bytes over whole.
TEST(ReadBuffer, HoldsEveryByteOfItsCapacity) {
  for (size_t capacity : {size_t{0}, size_t{1}, MiB - 1, MiB, MiB + 1, 2 * MiB - 1, 2 * MiB, 2 * MiB + 1, 5 * MiB + 7}) {
    readBuffer buffer(capacity);
    ASSERT_EQ(buffer.capacity(), capacity);
    EXPECT_TRUE(buffer.view().empty());
    for (size_t i = 0; i < capacity; ++i) buffer.data()[i] = static_cast<char>(i * 31 + capacity);
    buffer.setSize(capacity);
    readBuffer moved(std::move(buffer));
    EXPECT_TRUE(buffer.view().empty());
    std::string_view v = moved.view();
    ASSERT_EQ(v.size(), capacity);
    size_t wrong = 0;
    for (size_t i = 0; i < capacity; ++i) wrong += v[i] != static_cast<char>(i * 31 + capacity);
    EXPECT_EQ(wrong, 0u) << capacity;
    readBuffer assigned(1);
    assigned = std::move(moved);
    EXPECT_EQ(assigned.view().size(), capacity);
  }
}

TEST(ReadBuffer, ASizeNeverPassesTheCapacity) {
  readBuffer buffer(10);
  buffer.setSize(11);
  EXPECT_EQ(buffer.view().size(), 10u);
}

}  // namespace
}  // namespace engine

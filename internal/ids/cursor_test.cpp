/*
 * Pins the JSON text of Cursor, so that a stored read position still reads back.
 */
#include "internal/ids/cursor.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/testing/status_matchers.h"

namespace ids {
namespace {

TEST(CursorTest, ZeroCursorIsAnObjectWithoutJournal) {
  // An empty journal is left out, while zero and false are written.
  EXPECT_EQ(base::json::Marshal(Cursor{}), R"({"windows":0,"initialized":false})");
}

TEST(CursorTest, ReadsBackAlsoInOtherLetterCase) {
  // The largest uint64_t shows that the number keeps every digit; a double is exact only up to
  // 2^53.
  const Cursor full{.Windows = 18446744073709551615ULL, .Initialized = true, .Journal = "s=abc;i=1"};
  const std::string text = base::json::Marshal(full);
  EXPECT_EQ(text, R"({"windows":18446744073709551615,"initialized":true,"journal":"s=abc;i=1"})");
  Cursor back;
  ASSERT_THAT(base::json::Unmarshal(text, back), base::testing::IsOk());
  EXPECT_EQ(back, full);
  Cursor folded;
  ASSERT_THAT(base::json::Unmarshal(R"({"Windows":7,"INITIALIZED":true,"Journal":"c"})", folded),
              base::testing::IsOk());
  EXPECT_EQ(folded, (Cursor{.Windows = 7, .Initialized = true, .Journal = "c"}));
}

}  // namespace
}  // namespace ids

#include "internal/engine/facts_value.h"

#include <gtest/gtest.h>

#include <utility>

namespace engine {
namespace {

Fact listOf(std::initializer_list<int> items) {
  Fact l = Fact::list();
  for (int i : items) l.push(i);
  return l;
}

// Copies of a shared list read one list; a change through one of them
// leaves the others as they were.
TEST(FactShare, CopiesShareUntilOneChanges) {
  Fact a = listOf({1, 2});
  a.share();
  Fact b = a;
  EXPECT_TRUE(b.isList());
  EXPECT_EQ(&std::as_const(a).asList(), &std::as_const(b).asList());
  b.push(3);
  EXPECT_EQ(std::as_const(a).asList().size(), 2u);
  EXPECT_EQ(std::as_const(b).asList().size(), 3u);
  EXPECT_NE(&std::as_const(a).asList(), &std::as_const(b).asList());
}

TEST(FactShare, SharedListsCompareByItems) {
  Fact shared = listOf({1, 2});
  shared.share();
  EXPECT_EQ(shared, listOf({1, 2}));
  EXPECT_EQ(listOf({1, 2}), shared);
  EXPECT_NE(shared, listOf({1}));
  EXPECT_NE(shared, Fact(1));
  Fact object = Fact::object();
  object.set("l", shared);
  Fact plain = Fact::object();
  plain.set("l", listOf({1, 2}));
  EXPECT_EQ(object, plain);
}

TEST(FactShare, LeavesOtherValuesAlone) {
  Fact text("x"), object = Fact::object();
  text.share();
  object.share();
  EXPECT_EQ(text, Fact("x"));
  EXPECT_TRUE(object.isObject());
}

}  // namespace
}  // namespace engine

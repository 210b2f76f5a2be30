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

// An object made with room for its members equals one grown member by
// member, and its members stay in place while they are set.
TEST(FactObject, RoomForMembersKeepsThemInPlace) {
  Fact roomy = Fact::object(3), grown = Fact::object();
  const Fact* first = &roomy.set("a", 1);
  roomy.set("b", "x");
  roomy.set("c", listOf({1}));
  roomy.set("a", 2);
  for (auto& [key, value] : std::initializer_list<std::pair<const char*, Fact>>{{"a", 2}, {"b", "x"}, {"c", listOf({1})}})
    grown.set(key, value);
  EXPECT_EQ(roomy, grown);
  EXPECT_EQ(roomy.get("a"), first);
  EXPECT_EQ(Fact::object(4), Fact::object());
}

}  // namespace
}  // namespace engine

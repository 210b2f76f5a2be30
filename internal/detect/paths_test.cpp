/*
 * Runs baseName over a table of paths, including the empty path and paths made only of slashes.
 */
#include "internal/detect/paths.h"

#include <gtest/gtest.h>

namespace detect {
namespace {

TEST(BaseName, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", "."}, {"/", "/"}, {"///", "/"}, {"/a/b", "b"}, {"/a/b/", "b"}, {"b", "b"}};
  for (const auto& c : cases) EXPECT_EQ(baseName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace detect

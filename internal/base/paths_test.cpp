/*
 * Runs CleanPath over a table of inputs and exact results, covering the empty path, the root and
 * climbing above the start.
 */
#include "internal/base/paths.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(CleanPath, Table) {
  // In "a/b/../../.." two ".." cancel b and a, and the third remains.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/tmp//x/", "/tmp/x"},
      {"/tmp/./x/.", "/tmp/x"},
      {"/tmp/a/../x", "/tmp/x"},
      {"/../x", "/x"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"./a", "a"},
      {"a/b/../../..", ".."},
      {"/var/tmp/.vantor-canary-do-not-touch.docx", "/var/tmp/.vantor-canary-do-not-touch.docx"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace base

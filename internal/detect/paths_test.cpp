#include "internal/detect/paths.h"

#include <gtest/gtest.h>

namespace detect {
namespace {

TEST(CleanPath, Table) {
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
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(BaseName, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", "."}, {"/", "/"}, {"///", "/"}, {"/a/b", "b"}, {"/a/b/", "b"}, {"b", "b"}};
  for (const auto& c : cases) EXPECT_EQ(baseName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace detect

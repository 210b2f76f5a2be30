#include "internal/engine/redact.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/unicode.h"

namespace engine {
namespace {

TEST(RedactTextTest, Cases) {
  struct testCase {
    std::string name;
    std::string text;
    std::string want;
  };
  const testCase cases[] = {
      {"mac home folder", "open /Users/ana/Documents/x.txt", "open ~/Documents/x.txt"},
      {"linux home folder", "cp /home/bob/.ssh/id_rsa /tmp", "cp ~/.ssh/id_rsa /tmp"},
      {"windows profile", R"(C:\Users\Ana Maria\AppData)", R"(~ Maria\AppData)"},
      {"windows profile, lower-case drive", R"(d:\Users\bob\Desktop)", R"(~\Desktop)"},
      {"folder name ends at a quote", "\"/home/eve\"", "\"~\""},
      {"url user and password", "curl https://user:p4ss@host.example/x", "curl https://[redacted]@host.example/x"},
      {"url user only", "ftp://anon@files.example", "ftp://[redacted]@files.example"},
      {"no credentials without @", "https://host.example:8080/x", "https://host.example:8080/x"},
      {"control characters become spaces", std::string("a\x01" "b\x7f" "c\0d", 8), "a b c d"},
      {"white space collapses", "a \t\n\r b\xC2\xA0\xE2\x80\xA8 c", "a b c"},
      {"trimmed at both ends", "\xE3\x80\x80  text \xEF\xBB\xBF", "text"},
      {"empty", "", ""},
  };
  for (const testCase& c : cases) EXPECT_EQ(redactText(c.text, 160), c.want) << c.name;
}

TEST(RedactTextTest, CutsToUnitsWithAnEllipsis) {
  std::string exact(160, 'a');
  EXPECT_EQ(redactText(exact, 160), exact);
  std::string cut = redactText(std::string(161, 'a'), 160);
  EXPECT_EQ(cut, std::string(159, 'a') + "…");
  EXPECT_EQ(base::UTF16Length(cut), 160u);
  // A character above U+FFFF that starts at unit 158 is kept whole.
  std::string emoji = "\xF0\x9F\x98\x80";
  std::string straddling = std::string(158, 'a') + emoji + "bbbb";
  EXPECT_EQ(redactText(straddling, 160), std::string(158, 'a') + emoji + "…");
  EXPECT_EQ(redactText("a b c d e", 4), "a b…");
}

}  // namespace
}  // namespace engine

#include "internal/match/set.h"

#include <gtest/gtest.h>

#include <thread>

namespace match {
namespace {

TEST(Set, Table) {
  struct Case {
    std::vector<std::string> patterns;
    std::string path;
    bool want;
  } cases[] = {
      // Without a slash: the base name only.
      {{"*.log"}, "/var/log/system.log", true},
      {{"*.log"}, "/var/log", false},
      {{"*.log"}, "system.log", true},
      {{"log"}, "/var/log", true},
      {{"log"}, "/var/log/x", false},
      {{"log"}, "/var/log/", true},  // the base name is the last element
      {{"log"}, "/var/log//", true},
      {{"log"}, "log/", true},
      {{"*"}, "/", true},
      {{"*.DMG"}, "/Users/ana/x.dmg", false},  // letter case counts
      // With a slash: the whole path.
      {{"/tmp/**"}, "/tmp/a/b", true},
      {{"/tmp/**"}, "/tmp/", true},
      {{"/tmp/**"}, "/tmpx/a", false},
      {{"/tmp/*"}, "/tmp/a", true},
      {{"/tmp/*"}, "/tmp/a/b", false},
      {{"/tmp/"}, "/tmp/a/b", true},  // a folder pattern covers everything below
      {{"/tmp/"}, "/tmp", false},
      {{"/Users/**/Downloads/*.dmg"}, "/Users/Downloads/x.dmg", true},
      {{"/Users/**/Downloads/*.dmg"}, "/Users/ana/Downloads/x.dmg", true},
      {{"/Users/**/Downloads/*.dmg"}, "/Users/ana/b/Downloads/x.dmg", true},
      {{"/Users/**/Downloads/*.dmg"}, "/Users/ana/Downloads/sub/x.dmg", false},
      {{"/a/?.txt"}, "/a/b.txt", true},
      {{"/a/?.txt"}, "/a/bc.txt", false},
      {{"/a?b"}, "/a/b", false},                // "?" never takes a slash
      {{"/a/?.txt"}, "/a/\xc3\xa9.txt", true},  // one character, two bytes
      // Characters special to regular expressions stand for themselves.
      {{"/data/[old"}, "/data/[old", true},
      {{"/data/a.b+(c)$"}, "/data/a.b+(c)$", true},
      {{"/data/a.b"}, "/data/axb", false},
      {{"x\\y"}, "/p/x\\y", true},  // a backslash is no separator
      // Invalid UTF-8: a pattern is dropped, a path byte is one character.
      {{"/bad/\xff*"},
       "/bad/\xff"
       "a",
       false},
      {{"/bad/\xff*", "*.tmp"}, "/x/a.tmp", true},
      {{"*.log"}, "/var/\xff\xfe.log", true},
      {{"/v/??.log"}, "/v/\xff\xfe.log", true},
      {{"/v/?.log"}, "/v/\xff\xfe.log", false},
      // No pattern, several patterns.
      {{}, "/anything", false},
      {{"/opt/**", "*.iso"}, "/home/a.iso", true},
      {{"/opt/**", "*.iso"}, "/home/a.img", false},
  };
  for (const Case& c : cases) {
    std::string shown = c.patterns.empty() ? "(none)" : c.patterns.front();
    EXPECT_EQ(Compile(c.patterns).Match(c.path), c.want) << shown << " vs " << c.path;
  }
}

TEST(Set, AbsentSetMatchesNothing) {
  EXPECT_FALSE(Set().Match("/"));
  EXPECT_FALSE(Set().Match(""));
}

TEST(Set, CopiesShareOneCompiledSetAcrossTasks) {
  const Set set = Compile({"/tmp/**", "*.log"});
  std::vector<std::jthread> tasks;
  std::atomic<int> matched = 0;
  for (int i = 0; i < 4; ++i) {
    tasks.emplace_back([set, &matched] {
      for (int j = 0; j < 1000; ++j) matched += set.Match("/tmp/x") + set.Match("/a/b.log") + set.Match("/a/b");
    });
  }
  tasks.clear();
  EXPECT_EQ(matched, 4 * 1000 * 2);
}

}  // namespace
}  // namespace match

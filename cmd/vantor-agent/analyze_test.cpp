// End-to-end runs of `vantor-agent analyze`.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli_testing.h"
#include "internal/base/exec.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

const fs::path kEngineTestdata = fs::path(__FILE__).parent_path() / "../../internal/engine/testdata";

using clitest::Agent;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  EXPECT_EQ(start, text.size()) << "output must end with a line feed";
  return out;
}

TEST(Analyze, WalksFoldersInLexicalOrderWithoutLinks) {
  base::testing::TempDir temp("analyze-test");
  const fs::path& dir = temp.path();
  fs::create_directories(dir / "b");
  std::ofstream(dir / "empty");
  fs::copy_file(kEngineTestdata / "elf/tiny-rwx", dir / "b/tiny");
  fs::create_symlink(dir / "b/tiny", dir / "a-link");
  std::ofstream(dir / "B.txt") << "<notes & more>";
  // (An unsigned executable in a temporary folder also meets SVHE-UNSIGNED-EXEC.)

  auto out = Agent({"analyze", dir.string(), (dir / "missing").string(), (dir / "a-link").string()});
  ASSERT_THAT(out.status, base::testing::IsOk()) << out.err;
  const std::string d = dir.string();
  std::vector<std::string> lines = Lines(out.out);
  ASSERT_EQ(lines.size(), 3u) << out.out;
  EXPECT_TRUE(lines[0].starts_with(R"({"partial":)")) << lines[0];
  EXPECT_THAT(lines[0], ::testing::HasSubstr(R"("path":")" + d + R"(/B.txt","rules":[],"score":0,"type":"text")"));
  // The line may start with the model's score, and the file model may add its own rule
  // first; the other rules are the engine's own.
  EXPECT_THAT(lines[1], ::testing::HasSubstr(R"("partial":false,"path":")" + d + R"(/b/tiny","rules":[)"));
  EXPECT_THAT(lines[1], ::testing::HasSubstr(R"("SVHE-ELF-RWX","SVHE-UNSIGNED-EXEC"],)"));
  EXPECT_THAT(lines[2], ::testing::HasSubstr(R"("path":")" + d + R"(/empty","rules":[],"score":0,)"));
}

TEST(Analyze, NoPathsPrintsNothing) {
  auto out = Agent({"analyze"});
  EXPECT_TRUE(out.status);
  EXPECT_EQ(out.out, "");
}

}  // namespace

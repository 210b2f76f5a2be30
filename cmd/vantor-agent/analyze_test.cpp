// End-to-end runs of `vantor-agent analyze`.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/exec.h"

namespace {

namespace fs = std::filesystem;

const fs::path kEngineTestdata = fs::path(__FILE__).parent_path() / "../../internal/engine/testdata";

base::RunOutput Agent(std::vector<std::string> args) {
  args.insert(args.begin(), AGENT_PATH);
  return base::Run(base::Context(), {.argv = args}, {.capture = base::Capture::kSeparate});
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  EXPECT_EQ(start, text.size()) << "output must end with a line feed";
  return out;
}

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("analyze-test-" + std::to_string(::getpid()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

TEST(Analyze, WalksFoldersInLexicalOrderWithoutLinks) {
  TempDir dir;
  fs::create_directories(dir.path / "b");
  std::ofstream(dir.path / "empty");
  fs::copy_file(kEngineTestdata / "elf/tiny-rwx", dir.path / "b/tiny");
  fs::create_symlink(dir.path / "b/tiny", dir.path / "a-link");
  std::ofstream(dir.path / "B.txt") << "<notes & more>";
  // (An unsigned executable in a temporary folder also meets SVHE-UNSIGNED-EXEC.)

  auto out = Agent({"analyze", dir.path.string(), (dir.path / "missing").string(), (dir.path / "a-link").string()});
  ASSERT_TRUE(out.status) << out.err;
  const std::string d = dir.path.string();
  std::vector<std::string> lines = Lines(out.out);
  ASSERT_EQ(lines.size(), 3u) << out.out;
  EXPECT_TRUE(lines[0].starts_with(R"({"partial":)")) << lines[0];
  EXPECT_THAT(lines[0], ::testing::HasSubstr(R"("path":")" + d + R"(/B.txt","rules":[],"score":0,"type":"text")"));
  EXPECT_EQ(lines[1], R"({"partial":false,"path":")" + d +
                          R"(/b/tiny","rules":["SVHE-ELF-RWX","SVHE-UNSIGNED-EXEC"],"score":38,"type":"elf","verdict":"suspicious"})");
  EXPECT_THAT(lines[2], ::testing::HasSubstr(R"("path":")" + d + R"(/empty","rules":[],"score":0,)"));
}

TEST(Analyze, NoPathsPrintsNothing) {
  auto out = Agent({"analyze"});
  EXPECT_TRUE(out.status);
  EXPECT_EQ(out.out, "");
}

}  // namespace

// Arbitrary bytes as database lines and as scanned data: nothing may crash,
// and a refused line only ever adds to the skip counters.
#include <gtest/gtest.h>

#include <random>

#include "internal/base/strings.h"
#include "internal/clamav/clamav_testing.h"
#include "internal/clamav/target.h"

namespace clamav {
namespace {

// Lines the loader reads as signatures: not empty and not a comment.
int64_t signatureLines(std::string_view text) {
  int64_t lines = 0;
  for (std::string_view line : base::Split(text, '\n')) lines += !line.empty() && line.front() != '#';
  return lines;
}

// The lines counted as signatures or as refusals. Allow-list refusals and
// ignore-list lines are counted nowhere, so files of those kinds stay out.
int64_t accountedLines(const Stats& stats) {
  int64_t lines = stats.Hashes + stats.SectionHashes + stats.Bodies + stats.Logical;
  if (stats.Skipped) {
    for (const auto& [reason, count] : *stats.Skipped) lines += count;
  }
  return lines;
}

TEST(Hostile, RandomLinesAndBuffers) {
  std::mt19937 rng(1234);
  const std::string alphabet = "0123456789abcdefABCDEF?*{}[]()!|-,:;/#$+EPOFSLTargetineizwa\\^.\x00\xff ";
  auto randomText = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
    return s;
  };
  std::vector<std::pair<std::string, std::string>> files;
  // The first four kinds count every line they read.
  for (const char* ext : {".ndb", ".ldb", ".hdb", ".mdb", ".fp", ".ign", ".ign2"}) {
    std::string text;
    for (int i = 0; i < 400; ++i) text += randomText(rng() % 120) + "\n";
    // Structured lines with random parts reach deeper into the parsers.
    for (int i = 0; i < 400; ++i) {
      text += "N" + std::to_string(i) + ":0:*:41424344" + randomText(rng() % 40) + "\n";
      text += "L" + std::to_string(i) + ";Target:0;0&1;41424344;" + randomText(rng() % 40) + "\n";
    }
    files.push_back({std::string("x") + ext, text});
  }
  auto db = testing::buildFrom(files);
  // Every line of the counted kinds is a signature or a refusal: a refused
  // line neither stops the load nor hides the lines after it.
  std::vector<std::pair<std::string, std::string>> counted(files.begin(), files.begin() + 4);
  int64_t read = 0;
  for (const auto& [name, text] : counted) read += signatureLines(text);
  auto countedDB = testing::buildFrom(counted);
  EXPECT_EQ(accountedLines(countedDB->Stats), read);
  EXPECT_TRUE(countedDB->Stats.Skipped.has_value());
  for (int i = 0; i < 200; ++i) {
    std::string data = randomText(rng() % 4096) + "ABCD" + randomText(rng() % 256);
    (void)db->Scan(data);
  }
  for (const char* name : {"hello.exe", "hello.elf", "hello.macho"}) {
    std::string exe = testing::fixture(name);
    for (int i = 0; i < 200; ++i) {
      std::string damaged = exe.substr(0, rng() % exe.size());
      for (int k = 0; k < 16 && !damaged.empty(); ++k) damaged[rng() % damaged.size()] = static_cast<char>(rng());
      (void)detect(damaged);
      (void)db->Scan(damaged);
    }
  }
}

}  // namespace
}  // namespace clamav

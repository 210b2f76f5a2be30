// Arbitrary bytes as database lines and as scanned data: nothing may crash,
// and a refused line only ever adds to the skip counters.
#include <gtest/gtest.h>

#include <random>

#include "internal/clamav/target.h"
#include "internal/clamav/test_support.h"

namespace clamav {
namespace {

TEST(Hostile, RandomLinesAndBuffers) {
  std::mt19937 rng(1234);
  const std::string alphabet = "0123456789abcdefABCDEF?*{}[]()!|-,:;/#$+EPOFSLTargetineizwa\\^.\x00\xff ";
  auto randomText = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
    return s;
  };
  std::vector<std::pair<std::string, std::string>> files;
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

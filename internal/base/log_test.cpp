/*
 * Captures the logger's lines through SetLogOutput and checks their prefix, line feed and time
 * zone. The fatal path is checked separately, on real standard error in a child process.
 */
#include "internal/base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace base {
namespace {

using ::testing::MatchesRegex;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = SetLogOutput([this](std::string_view line) { lines_.emplace_back(line); });
  }
  // The installed lambda points at this fixture, so it must be gone before the fixture is
  // destroyed.
  void TearDown() override { SetLogOutput(previous_); }

  std::vector<std::string> lines_;
  LogOutput previous_;
};

TEST_F(LogTest, WritesPrefixedLines) {
  Log("hola");
  Log("ya termina\n");
  Logf("motor {}: {}", "/tmp/a", "12ms");
  StandardLog()("por función");
  DiscardLog()("nada");
  // Five calls but four lines, because DiscardLog drops its message.
  ASSERT_EQ(lines_.size(), 4u);
  const std::string prefix = R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )";
  EXPECT_THAT(lines_[0], MatchesRegex(prefix + "hola\n"));
  EXPECT_THAT(lines_[1], MatchesRegex(prefix + "ya termina\n"));
  EXPECT_THAT(lines_[2], MatchesRegex(prefix + "motor /tmp/a: 12ms\n"));
  EXPECT_THAT(lines_[3], MatchesRegex(prefix + "por función\n"));
}

// Formats in UTC whatever TZ says, so the caller applies the zone offset by hand.
std::string Stamp(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &tm);
  return text;
}

// The prefix is local time: in a zone five hours behind UTC it is UTC minus five hours.
TEST_F(LogTest, PrefixIsLocalTime) {
  const char* saved = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer getenv returned.
  std::string saved_tz = saved ? saved : "";
  // POSIX offsets count westward, so +05 means five hours behind UTC.
  setenv("TZ", "XYZ+05", 1);
  tzset();
  // Taken before and after the call, since the second may change in between; either stamp is
  // accepted.
  std::time_t before = std::time(nullptr) - 5 * 3600;
  Log("x");
  std::time_t after = std::time(nullptr) - 5 * 3600;
  // Restored before the assertions, as a failed ASSERT leaves the test at once.
  if (saved) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(lines_[0] == Stamp(before) + "x\n" || lines_[0] == Stamp(after) + "x\n") << lines_[0];
}

TEST(LogDeathTest, FatalLogsToStandardErrorAndExitsWithOne) {
  EXPECT_EXIT(Fatalf("desinstalación rechazada: {}", "código mal formado"), ::testing::ExitedWithCode(1),
              R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} desinstalación rechazada: código mal formado
$)");
}

}  // namespace
}  // namespace base

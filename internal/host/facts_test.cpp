#include "internal/host/facts.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/base/strings.h"
#include "internal/host/command.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"
#include "internal/host/host_testing.h"

namespace host {
namespace {

using base::testing::IsOk;
using base::testing::ScopedEnv;

std::string run(std::vector<std::string> argv) {
  auto out = base::testing::RunTool(argv);
  EXPECT_THAT(out.status, IsOk()) << out.err;
  return base::TrimSpace(out.out);
}

TEST(BootTime, AgreesWithUptime) {
  // uptime -s prints the boot moment in local time, to the second, from /proc/uptime.
  std::string booted = run({"uptime", "-s"});
  int64_t expected = std::stoll(run({"date", "-d", booted, "+%s"}));
  base::Time boot = BootTime();
  ASSERT_FALSE(boot.IsZero());
  EXPECT_NEAR(static_cast<double>(boot.UnixSeconds()), static_cast<double>(expected), 2.0);
  EXPECT_EQ(boot.OffsetSeconds(), boot.Local().OffsetSeconds());
}

TEST(BootTime, ProcStatLines) {
  struct Case {
    std::string content;
    int64_t seconds;  // 0: the zero time
  } cases[] = {
      {"cpu  1 2 3\nbtime 1797398179\nprocesses 5\n", 1797398179},
      {"btime   42  \n", 42},
      {"btime x\nbtime 7\n", 7},            // the first line that holds a number counts
      {"cpu 1\nprocesses 5\n", 0},          // no btime line: zero, sysctl is not asked
      {"btimes 5\n btime 6\n", 0},          // the line must begin with "btime "
      {"btime 99999999999999999999\n", 0},  // too large for a time
  };
  ScopedEnv path("PATH", fakeToolsPath());  // a sysctl that would answer if asked
  base::testing::TempDir dir("host");
  const std::filesystem::path stat = dir.path() / "stat";
  for (const Case& c : cases) {
    std::ofstream(stat) << c.content;
    base::Time boot = BootTimeFrom(stat);
    if (c.seconds == 0) {
      EXPECT_TRUE(boot.IsZero()) << c.content;
    } else {
      EXPECT_EQ(boot.UnixSeconds(), c.seconds) << c.content;
    }
  }
}

TEST(BootTime, SysctlWhenNoProcStat) {
  const auto missing = std::filesystem::path(TESTDATA_DIR) / "no-such-stat";
  {
    ScopedEnv path("PATH", fakeToolsPath());
    base::Time boot = BootTimeFrom(missing);
    EXPECT_EQ(boot.UnixSeconds(), 1700000000);
    EXPECT_EQ(boot.Nanosecond(), 0);
  }
  ScopedEnv path("PATH", "/nonexistent");
  EXPECT_TRUE(BootTimeFrom(missing).IsZero());
}

TEST(Hostname, AgreesWithUname) { EXPECT_EQ(Hostname(), run({"uname", "-n"})); }

// Names up to the longest Linux allows come back whole; the host's own name is
// changed only in a child process inside its own UTS namespace.
TEST(Hostname, LongestNamesInAPrivateUTSNamespace) {
  VANTOR_REQUIRE_ROOT();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (size_t length : {size_t{1}, size_t{HOST_NAME_MAX - 1}, size_t{HOST_NAME_MAX}}) {
    const std::string name = std::string(length - 1, 'h') + "z";
    EXPECT_EXIT(
        {
          if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(name.data(), name.size()) != 0) std::_Exit(2);
          std::fputs(("<" + Hostname() + ">").c_str(), stderr);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "<" + name + ">")
        << length;
  }
}

TEST(OSVersion, KeptFromFirstCallEvenWhenSwVersIsMissing) {
  {
    ScopedEnv path("PATH", "/nonexistent");
    EXPECT_EQ(OSVersion(), "macOS ");
  }
  ScopedEnv path("PATH", fakeToolsPath());
  EXPECT_EQ(output("sw_vers", {"-productVersion"}), "14.2.1\n");
  EXPECT_EQ(OSVersion(), "macOS ");
}

TEST(Output, EmptyOnAnyFailure) {
  EXPECT_EQ(output("sh", {"-c", "echo out; echo err >&2"}), "out\n");
  EXPECT_EQ(output("sh", {"-c", "echo partial; exit 3"}), "");
  EXPECT_EQ(output("no-such-tool-here", {}), "");
}

}  // namespace
}  // namespace host

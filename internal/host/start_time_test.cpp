#include "internal/host/start_time.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <ctime>

#include "internal/base/exec.h"
#include "internal/base/strings.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"

namespace host {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;
using base::testing::ScopedEnv;

// A sleeping child of the test, killed with its group at the end.
std::unique_ptr<base::Process> sleeper() {
  auto started = base::Process::Start({.argv = {"sleep", "30"}});
  EXPECT_THAT(started, IsOk());
  return started ? std::move(*started) : nullptr;
}

TEST(StartTicks, FieldAfterTheName) {
  struct Case {
    std::string stat;
    std::optional<int64_t> ticks;
  };
  const std::string tail = " S 1 2 3 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 123456 789 18446744073709551615";
  const std::vector<Case> cases = {
      {"42 (sleep)" + tail, 987654},
      {"42 (a b) (c))" + tail, 987654},  // blanks and parentheses in the name
      {"42 (x)" + std::string(" S 1 2 3"), std::nullopt},
      {"42 sleep S 1", std::nullopt},
      {"42 (x) S 1 2 3 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 -5 1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(startTicks(c.stat), c.ticks) << c.stat;
}

TEST(ProcessStartTime, FromAProcFolder) {
  base::testing::TempDir dir;
  dir.Write("stat", "cpu 1 2 3\nbtime 1700000000\nprocesses 9\n");
  dir.Mkdir("77");
  const long perSecond = ::sysconf(_SC_CLK_TCK);
  const int64_t ticks = 250 * perSecond + perSecond / 2;
  dir.Write("77/stat", "77 (my prog) S 1 77 77 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " + std::to_string(ticks) + " 0 0\n");
  auto started = ProcessStartTimeFromProc(dir.path(), 77);
  ASSERT_THAT(started, IsOk());
  EXPECT_EQ(started->UnixNano(), (int64_t{1700000000} + 250) * 1000000000 + 500000000);
  EXPECT_THAT(ProcessStartTimeFromProc(dir.path(), 78), IsErrorWith(::testing::HasSubstr("inicio del proceso 78")));
  EXPECT_THAT(ProcessStartTimeFromProc(dir.path(), 0), IsErrorWith("inicio del proceso 0: identificador no válido"));
}

// The two readers agree with each other and with ps for a live child, and
// tell a child from the one started after it.
TEST(ProcessStartTime, RealChildAgreesWithPS) {
  VANTOR_REQUIRE_TOOL("ps");
  auto first = sleeper();
  ASSERT_NE(first, nullptr);
  ::usleep(1100 * 1000);
  auto second = sleeper();
  ASSERT_NE(second, nullptr);
  auto fromProc = ProcessStartTime(first->pid());
  auto fromPS = ProcessStartTimeFromPS(first->pid());
  ASSERT_THAT(fromProc, IsOk());
  ASSERT_THAT(fromPS, IsOk());
  EXPECT_LE(std::abs(fromProc->Sub(*fromPS).count()), int64_t{1000000000});
  EXPECT_LE(std::abs(fromProc->Sub(base::Time::Now()).count()), int64_t{5000000000});
  auto later = ProcessStartTime(second->pid());
  ASSERT_THAT(later, IsOk());
  EXPECT_GE(later->Sub(*fromProc).count(), int64_t{900000000});

  const int gone = first->pid();
  (void)first->Signal(SIGKILL);
  (void)first->Wait();
  EXPECT_FALSE(ProcessStartTime(gone).has_value());
  EXPECT_FALSE(ProcessStartTimeFromPS(gone).has_value());
}

// macOS's ps prints lstart in the same layout; a stand-in shows it is read
// in the local zone, and that other output is refused.
TEST(ProcessStartTime, FakePS) {
  base::testing::TempDir dir;
  ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  struct ZoneReset {
    ~ZoneReset() { ::tzset(); }  // after zone below has put TZ back
  } reset;
  ScopedEnv zone("TZ", "UTC");
  ::tzset();
  dir.Write("ps", "#!/bin/sh\n[ \"$*\" = \"-o lstart= -p 4242\" ] && [ \"$LC_ALL\" = C ] || exit 1\n"
                  "echo 'Thu May  2 10:00:07 2024'\n", 0755);
  auto started = ProcessStartTimeFromPS(4242);
  ASSERT_THAT(started, IsOk());
  EXPECT_EQ(started->UnixSeconds(), 1714644007);
  EXPECT_FALSE(ProcessStartTimeFromPS(4243).has_value());
  dir.Write("ps", "#!/bin/sh\necho 'hace un rato'\n", 0755);
  EXPECT_THAT(ProcessStartTimeFromPS(4242), IsErrorWith("inicio del proceso 4242: ps no dio una hora legible"));
  EXPECT_FALSE(parseLStart("Thu May  2 10:00:07 2024 extra").has_value());
  EXPECT_FALSE(parseLStart(std::string_view("Thu May  2 10:00:07 2024\0x", 26)).has_value());
}

}  // namespace
}  // namespace host

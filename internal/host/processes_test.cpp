/*
 * Checks the parser on fixed text and the rest against real processes. startSleep gives the list
 * and kill tests a child of their own, so they depend on no outside process. Refusing id 0 is
 * tried in a death test's child, and the unavailable calls are compared with ErrNoProcessList.
 */
#include "internal/host/processes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "internal/base/exec.h"
#include "internal/base/testing/status_matchers.h"

namespace host {
namespace {

using ::testing::Contains;
using ::testing::ElementsAreArray;

// Refused lines vanish without disturbing their neighbours: 99999999999 does not fit an int, yet
// the line after it still gives {5, "ok"}. Bytes that are not valid UTF-8 stay unchanged in the
// name.
TEST(ParseProcesses, Lines) {
  struct Case {
    std::string text;
    std::vector<Process> want;
  } cases[] = {
      {"  412 /usr/libexec/logd\n", {{412, "logd"}}},
      {"1 launchd\n  77 /Applications/My App.app/Contents/MacOS/My App", {{1, "launchd"}, {77, "My App"}}},
      {"abc /bin/sh\n12\n\n-\n", {}},
      {R"("svchost.exe","1234","Services","0","12,345 K")", {{1234, "svchost.exe"}}},
      // Two fields only: the second piece still ends in a quote.
      {R"("svchost.exe","1234")", {}},
      {R"("a","x","y")", {}},
      {"99999999999 /too/big\n5 /ok", {{5, "ok"}}},
      {"\xff\xfe\n7 /bin/\xff", {{7, "\xff"}}},
  };
  for (const Case& c : cases) EXPECT_THAT(ParseProcesses(c.text), ElementsAreArray(c.want)) << c.text;
}

// Null when the start fails; EXPECT is used because ASSERT needs a function returning void.
std::unique_ptr<base::Process> startSleep() {
  auto child = base::Process::Start(base::Command{.argv = {"sleep", "60"}});
  EXPECT_THAT(child, base::testing::IsOk());
  return child ? std::move(*child) : nullptr;
}

TEST(Processes, ListsARealChild) {
  auto child = startSleep();
  EXPECT_THAT(Processes(), Contains(Process{static_cast<int>(child->pid()), "sleep"}));
}

TEST(Kill, EndsARealChild) {
  auto child = startSleep();
  ASSERT_TRUE(Kill(child->pid()));
  // A child ended by a signal makes Wait return a failed status, whose ExitError carries the
  // signal number.
  base::Status exit = child->Wait();
  ASSERT_FALSE(exit);
  const auto* detail = exit.error().As<base::ExitError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->signal, SIGKILL);
}

// Run in a forked child that leads a process group of its own, so that even a
// broken check could signal nothing but that child.
TEST(KillDeathTest, RefusesIdsBelowOne) {
  EXPECT_EXIT(
      {
        ::setpgid(0, 0);
        base::Status status = Kill(0);
        bool refused = !status && status.error().message() == "identificador de proceso no válido: 0";
        std::_Exit(refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Launches, UnavailableHere) {
  auto launches = Launches();
  ASSERT_FALSE(launches);
  EXPECT_TRUE(launches.error().Is(ErrNoProcessList()));
  EXPECT_EQ(launches.error().message(), "listado de programas no disponible en este sistema");
  // Terminate ignores its arguments, so id 1 is never signalled.
  auto terminated = Terminate(1, 0);
  ASSERT_FALSE(terminated);
  EXPECT_TRUE(terminated.error().Is(ErrNoProcessList()));
}

}  // namespace
}  // namespace host

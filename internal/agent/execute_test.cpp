/*
 * These tests send commands straight to Agent::execute and check the ID, success flag and text of
 * the reply. Hardening goes to a recorder in the fixture, so a test can tell whether a command got
 * as far as changing the system. Killing is tried on a real child process, and the process list
 * comes from a scripted ps.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/agent/agent_testing.h"
#include "internal/base/exec.h"
#include "internal/enforce/enforce_testing.h"

namespace agent {
namespace {


// Leaving args out gives a command with no argument text at all, which is not the same as "null"
// or "{}".
protocol::Command command(std::string type, std::optional<std::string> args = std::nullopt) {
  return protocol::Command{.Kind = "command", .ID = "c-1", .Type = std::move(type), .Args = {std::move(args)}};
}

class ExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = testing::offlineAgent(dir_, std::make_shared<enforce::testing::ScriptedRunner>(), "linux");
    // Records the call before deciding its result, so refused changes are listed too. Only the
    // check named "manual" fails.
    agent_->env.harden = [this](const std::string& check, bool undo) -> base::Status {
      hardened_.push_back(check + (undo ? " undo" : " fix"));
      if (check == "manual") return base::Fail("este ajuste no se corrige de forma automática");
      return {};
    };
    // A non-zero time, so that a test can see when a command clears it.
    agent_->State.PostureAt = base::Time::Now();
  }
  protocol::Result run(const protocol::Command& c) { return agent_->execute(base::Context(), c); }

  base::testing::TempDir dir_;
  std::unique_ptr<Agent> agent_;
  std::vector<std::string> hardened_;
};

TEST_F(ExecuteTest, ResultTexts) {
  struct Case {
    protocol::Command command;
    bool ok;
    std::string message;
  };
  // The harden rows also fix how arguments are read: names match in any letter case, unknown
  // fields are ignored, and "null" still runs the change with an empty check name.
  const std::vector<Case> cases = {
      {command("harden", R"({"Check":"ssh-root","undo":false,"extra":1})"), true, "ajuste aplicado: ssh-root"},
      {command("harden", R"({"check":"ssh-root","UNDO":true})"), true, "ajuste deshecho: ssh-root"},
      {command("harden", R"({"check":"manual","undo":true})"), false, "este ajuste no se corrige de forma automática"},
      {command("harden", "null"), true, "ajuste aplicado: "},
      {command("reboot", "{}"), false, "comando desconocido: reboot"},
      {command("", "{}"), false, "comando desconocido: "},
      {command("kill_process", R"({"pid":0})"), false, "proceso protegido"},
      {command("kill_process", R"({"pid":1})"), false, "proceso protegido"},
      {command("kill_process", R"({"pid":-5})"), false, "proceso protegido"},
      {command("kill_process", "{\"pid\":" + std::to_string(::getpid()) + "}"), false, "proceso protegido"},
      {command("kill_process", "null"), false, "proceso protegido"},
  };
  for (const Case& c : cases) {
    // Set again for each case, since an earlier harden leaves it at zero and would hide a missing
    // reset.
    agent_->State.PostureAt = base::Time::Now();
    const protocol::Result result = run(c.command);
    EXPECT_EQ(result.ID, "c-1") << c.command.Type;
    EXPECT_EQ(result.OK, c.ok) << c.command.Type << " " << c.command.Args.text.value_or("-");
    EXPECT_EQ(result.Message, c.message) << c.command.Type << " " << c.command.Args.text.value_or("-");
    if (c.command.Type == "harden") EXPECT_TRUE(agent_->State.PostureAt.IsZero()) << c.message;
  }
  // Four calls for the four harden rows, in order; the last has an empty name because its
  // arguments were "null".
  EXPECT_EQ(hardened_, (std::vector<std::string>{"ssh-root fix", "ssh-root undo", "manual undo", " fix"}));
}

TEST_F(ExecuteTest, MissingOrMalformedArgumentsFailWithTheReadersText) {
  for (const auto& type : {"harden", "kill_process", "scan_path", "restore_quarantine"}) {
    // No text, text cut short, and well-formed JSON with wrong types for "pid" and "check". The
    // third reads without error for scan_path and restore_quarantine, which have neither field;
    // they fail because their path or identifier is empty.
    for (const std::optional<std::string>& args :
         {std::optional<std::string>(), std::optional<std::string>("{\"pid\":"),
          std::optional<std::string>(R"({"pid":1.5,"check":3})")}) {
      const protocol::Result result = run(command(type, args));
      EXPECT_FALSE(result.OK) << type;
      EXPECT_FALSE(result.Message.empty()) << type;
      EXPECT_EQ(result.ID, "c-1");
    }
  }
  // Arguments that can't be read must stop a harden before it changes anything.
  EXPECT_TRUE(hardened_.empty());
}

TEST_F(ExecuteTest, KillProcessEndsARealChild) {
  auto child = base::Process::Start({.argv = {"sleep", "30"}});
  ASSERT_TRUE(child.has_value());
  const int pid = (*child)->pid();
  const protocol::Result result = run(command("kill_process", "{\"pid\":" + std::to_string(pid) + "}"));
  EXPECT_EQ(result.Message, "completado");
  EXPECT_TRUE(result.OK);
  // Reaps the child, which a signal ended, so Wait gives an error. Until then the dead process
  // keeps its number and a second kill would still succeed.
  auto status = (*child)->Wait();
  EXPECT_FALSE(status.has_value());

  const protocol::Result again = run(command("kill_process", "{\"pid\":" + std::to_string(pid) + "}"));
  EXPECT_FALSE(again.OK);
  EXPECT_EQ(again.Message, "No such process");
}

TEST_F(ExecuteTest, CollectInventoryCountsProcessesAndAsksForPosture) {
  enforce::testing::FakeTools tools;
  // Three lines of output, hence the "3 procesos" expected below.
  tools.Add("ps", "printf '  1 /sbin/launchd\\n 88 /usr/libexec/logd\\n412 Finder\\n'");
  const protocol::Result result = run(command("collect_inventory"));
  EXPECT_EQ(result.Message, "Linux 6, 3 procesos");
  EXPECT_TRUE(result.OK);
  EXPECT_TRUE(agent_->State.PostureAt.IsZero());
}

TEST_F(ExecuteTest, ScanWithoutAPathAndRestoreOfAMalformedIdentifierFail) {
  EXPECT_EQ(run(command("scan_path", R"({"path":""})")).Message, "falta la ruta del escaneo");
  // An identifier that tries to climb out of a directory is refused for its form, not reported as
  // a file that isn't there.
  const protocol::Result result = run(command("restore_quarantine", R"({"id":"../ab"})"));
  EXPECT_FALSE(result.OK);
  EXPECT_EQ(result.Message, "identificador de cuarentena no válido");
}

}  // namespace
}  // namespace agent

/*
 * Tests the collection, fix and undo of checks, and Host, which runs the commands. ScriptedSystem
 * answers from a table and records each command in ran, which suits tests about what is run and in
 * which order. FakeTools writes small shell scripts that Host starts as real processes, which
 * suits tests about output, exit status and time limits. DarwinTools builds on it with a firewall
 * whose state lasts between commands.
 */
#include "internal/posture/posture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/posture/checks.h"
#include "internal/posture/posture_testing.h"

namespace posture {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;
using ::testing::ElementsAre;
using testing::FakeTools;
using ::testing::IsEmpty;
using testing::ScriptedSystem;

// Fake macOS tools printing what the real ones print, with the firewall's
// state kept in a file so that fixes are seen by the next probe.
class DarwinTools {
 public:
  // good picks the answers of all the tools at once: the recommended state or its opposite.
  explicit DarwinTools(bool good) {
    // The firewall tool is called by its path from the settings, so the fake must be named here;
    // otherwise the checks would use the default system path.
    settings.socketfilterfw = tools.dir().Path("bin/socketfilterfw");
    settings.applications = tools.dir().Mkdir("Applications");
    tools.dir().Write("firewall-state", good ? "1" : "0");
    const std::string state = "'" + tools.dir().Path("firewall-state") + "'";
    // The shell's $(...) drops trailing newlines, so the "1" written above and the "1\n" left by
    // echo compare equal. The path is in single quotes so that spaces in it do no harm.
    tools.Add("socketfilterfw", "state=$(/bin/cat " + state + ")\n" + R"sh(case "$1" in
--getglobalstate) if [ "$state" = 1 ]; then echo "Firewall is enabled. (State = 1)"; else echo "Firewall is disabled. (State = 0)"; fi ;;
--setglobalstate) if [ "$2" = on ]; then echo 1; else echo 0; fi > )sh" +
                                    state + "\n;;\nesac\n");
    tools.Add("fdesetup", good ? "echo 'FileVault is On.'" : "echo 'FileVault is Off.'");
    tools.Add("spctl", good ? "echo 'assessments enabled'" : "echo 'assessments disabled'");
    tools.Add("csrutil", good ? "echo 'System Integrity Protection status: enabled.'"
                              : "echo 'System Integrity Protection status: disabled.'");
    tools.Add("defaults", good ? "echo 1" : "echo 0");
  }
  FakeTools tools;
  Settings settings;
};

// Joins id and status so that one comparison covers both words and order, and a mismatch names the
// row.
std::vector<std::string> statuses(const std::vector<protocol::PostureCheck>& checks) {
  std::vector<std::string> words;
  for (const auto& c : checks) words.push_back(c.ID + "=" + c.Status);
  return words;
}

TEST(Collect, UnknownPlatformRunsNothing) {
  // Platform words match exactly, capitals included. Each word gets a new system, so ran holds the
  // commands of that word alone.
  for (const char* platform : {"", "freebsd", "Darwin", "LINUX"}) {
    ScriptedSystem system;
    Collection got = Collect(system, platform);
    EXPECT_THAT(got.software, IsEmpty());
    EXPECT_THAT(got.checks, IsEmpty());
    EXPECT_THAT(got.ports, IsEmpty());
    EXPECT_THAT(system.ran, IsEmpty()) << platform;
  }
}

TEST(Collect, InventoryThenPortsThenRowsInTableOrder) {
  ScriptedSystem system;
  Collection got = Collect(system, "linux");
  // Nothing is scripted, so each command fails and Collect still goes on to the end. Probes share
  // no output, which is why "sshd -T" is listed twice.
  EXPECT_THAT(system.ran,
              ElementsAre("dpkg-query -W -f=${Package}\t${Version}\n", "rpm -qa --qf %{NAME}\t%{VERSION}-%{RELEASE}\n",
                          "ss -H -l -n -t -u -p", "sshd -T", "sshd -T", "apt-get -s -o Debug::NoLocking=1 upgrade",
                          "dnf -q updateinfo list --security", "systemctl is-enabled unattended-upgrades",
                          "systemctl is-enabled dnf-automatic.timer",
                          "systemctl is-enabled dnf-automatic-install.timer", "lsblk -rno FSTYPE"));
  // A failed read does not give the same word in each row: some report na, others unknown, and
  // auto_updates reports fail.
  EXPECT_THAT(statuses(got.checks),
              ElementsAre("ssh_root_login=na", "ssh_password_auth=na", "empty_passwords=unknown",
                          "security_updates=unknown", "auto_updates=fail", "disk_encryption=unknown", "aslr=na",
                          "syn_cookies=na", "dmesg_restrict=na", "redirects=na"));
}

TEST(Darwin, ReportsEveryRowInOrder) {
  DarwinTools fake(/*good=*/true);
  Collection got = Collect(Host(), "darwin", fake.settings);
  // Stops the test before the indexing below if rows are missing.
  ASSERT_EQ(got.checks.size(), 5u);
  // The title describes the problem and is copied from the table whatever the status, so it says
  // the firewall is off even beside "pass".
  EXPECT_EQ(got.checks[0], (protocol::PostureCheck{.ID = "firewall",
                                                   .Title = "El firewall de macOS está apagado",
                                                   .Severity = "high",
                                                   .Status = "pass",
                                                   .Advice = "Encender el firewall.",
                                                   .Fixable = true,
                                                   .Undoable = true}));
  EXPECT_EQ(got.checks[4], (protocol::PostureCheck{.ID = "auto_updates",
                                                   .Title = "La búsqueda automática de actualizaciones está apagada",
                                                   .Severity = "medium",
                                                   .Status = "pass",
                                                   .Advice = "Activarla en Ajustes."}));
  EXPECT_THAT(statuses(got.checks),
              ElementsAre("firewall=pass", "disk_encryption=pass", "gatekeeper=pass", "sip=pass", "auto_updates=pass"));
  // Starts at 1 because row 0, the firewall, is the one row here with a fix and an undo.
  for (size_t i = 1; i < got.checks.size(); ++i) {
    EXPECT_FALSE(got.checks[i].Fixable || got.checks[i].Undoable) << got.checks[i].ID;
  }
}

TEST(Darwin, SettingsOffFail) {
  DarwinTools fake(/*good=*/false);
  Collection got = Collect(Host(), "darwin", fake.settings);
  EXPECT_THAT(statuses(got.checks),
              ElementsAre("firewall=fail", "disk_encryption=fail", "gatekeeper=fail", "sip=fail", "auto_updates=fail"));
}

TEST(Darwin, MissingToolsAreUnknown) {
  FakeTools empty;
  Settings settings;
  // Both defaults are absolute paths on the real machine, so they are pointed at places that do
  // not exist in the empty folder.
  settings.socketfilterfw = empty.dir().Path("bin/socketfilterfw");
  settings.applications = empty.dir().Path("Applications");
  Collection got = Collect(Host(), "darwin", settings);
  EXPECT_THAT(statuses(got.checks), ElementsAre("firewall=unknown", "disk_encryption=unknown", "gatekeeper=unknown",
                                                "sip=unknown", "auto_updates=unknown"));
  EXPECT_THAT(got.software, IsEmpty());
  EXPECT_THAT(got.ports, IsEmpty());
}

TEST(Darwin, ProbesJudgeTheTextOfFailingTools) {
  struct Case {
    std::string tool;
    std::string body;
    std::string row;
    std::string want;
  };
  // Host merges error output into the text, so the "does not exist" messages of defaults reach the
  // probe and must give unknown, not fail. A custom csrutil configuration counts as pass although
  // single protections are listed as disabled.
  const std::vector<Case> cases = {
      // a failing tool that printed something is judged by its text
      {"spctl", "echo 'spctl: not permitted'; exit 1", "gatekeeper", "fail"},
      {"csrutil",
       "printf 'System Integrity Protection status: unknown (Custom Configuration).\\n\\nConfiguration:\\n"
       "\\tKext Signing: disabled\\n\\tFilesystem Protections: enabled\\n'",
       "sip", "pass"},
      {"csrutil", "echo 'System Integrity Protection status: disabled.'", "sip", "fail"},
      {"fdesetup", "exit 1", "disk_encryption", "unknown"},
      {"defaults",
       "echo 'The domain/default pair of (/Library/Preferences/com.apple.SoftwareUpdate, AutomaticCheckEnabled) does "
       "not exist' >&2; exit 1",
       "auto_updates", "unknown"},
      {"defaults", "echo 'Domain /Library/Preferences/com.apple.SoftwareUpdate does not exist' >&2; exit 1",
       "auto_updates", "unknown"},
      {"defaults", "exit 1", "auto_updates", "unknown"},
      {"defaults", "printf '  0\\n'", "auto_updates", "fail"},
      {"defaults", "echo 1", "auto_updates", "pass"},
  };
  for (const Case& c : cases) {
    // New tools for each case keep one script from answering for the next.
    FakeTools tools;
    tools.Add(c.tool, c.body);
    EXPECT_EQ(testing::row(darwinChecks(Settings{}), c.row).probe(Host()), c.want) << c.tool << ": " << c.body;
  }
}

// Follows the state file through the whole cycle: "0" at the start, "1\n" after the fix, "0\n"
// after the undo.
TEST(Darwin, FirewallFixAndUndo) {
  DarwinTools fake(/*good=*/false);
  EXPECT_THAT(Fix(Host(), "darwin", "firewall", fake.settings), IsOk());
  EXPECT_EQ(base::testing::ReadFile(fake.tools.dir().Path("firewall-state")), "1\n");
  EXPECT_THAT(Undo(Host(), "darwin", "firewall", fake.settings), IsOk());
  EXPECT_EQ(base::testing::ReadFile(fake.tools.dir().Path("firewall-state")), "0\n");
  // One read stands between the two writes: Fix probes after its change and Undo does not.
  EXPECT_EQ(fake.tools.Calls(),
            "socketfilterfw --setglobalstate on\nsocketfilterfw --getglobalstate\n"
            "socketfilterfw --setglobalstate off\n");
}

TEST(Darwin, FirewallFixThatChangesNothing) {
  FakeTools tools;
  // For --setglobalstate the script prints nothing and exits with 0, so the change itself seems to
  // work and the probe afterwards has to notice that the firewall is still off.
  tools.Add("socketfilterfw",
            R"sh(if [ "$1" = --getglobalstate ]; then echo "Firewall is disabled. (State = 0)"; fi)sh");
  Settings settings;
  settings.socketfilterfw = tools.dir().Path("bin/socketfilterfw");
  EXPECT_THAT(Fix(Host(), "darwin", "firewall", settings),
              IsErrorWith("el ajuste se aplicó pero el equipo sigue igual"));
}

// The fix's own error comes back unchanged, and the single recorded command shows that no probe
// follows a failed change.
TEST(Darwin, FirewallToolThatCannotStart) {
  ScriptedSystem system;
  Settings settings;
  settings.socketfilterfw = "/nonexistent/socketfilterfw";
  EXPECT_THAT(Fix(system, "darwin", "firewall", settings), IsErrorWith("no se encontró /nonexistent/socketfilterfw"));
  EXPECT_THAT(system.ran, ElementsAre("/nonexistent/socketfilterfw --setglobalstate on"));
}

TEST(FixAndUndo, NotAutomatic) {
  struct Case {
    std::string platform, id;
    bool undo;
  };
  // Covers checks that exist without a fix or undo, ids that do not exist, an id with the wrong
  // capital and an unknown platform.
  const std::vector<Case> cases = {
      {"darwin", "gatekeeper", false},    {"darwin", "sip", true},      {"darwin", "Firewall", false},
      {"darwin", "nothing", true},        {"plan9", "firewall", false}, {"linux", "ssh_password_auth", false},
      {"linux", "empty_passwords", true}, {"windows", "uac", false},    {"windows", "firewall", true},
  };
  for (const Case& c : cases) {
    ScriptedSystem system;
    base::Status got = c.undo ? Undo(system, c.platform, c.id) : Fix(system, c.platform, c.id);
    // The error can be read only from a failed status, so a success must end the test here.
    ASSERT_FALSE(got) << c.platform << " " << c.id;
    EXPECT_TRUE(got.error().Is(ErrNotAutomatic()));
    EXPECT_EQ(got.error().message(), "este ajuste no se corrige de forma automática");
    // Refusal has to come before any command, so that an unsupported request leaves the computer
    // untouched.
    EXPECT_THAT(system.ran, IsEmpty()) << c.platform << " " << c.id;
  }
}

TEST(Host, MergesOutputAndHidesStatusOnlyWhenSomethingPrinted) {
  FakeTools tools;
  tools.Add("both", "echo one; echo two >&2; echo three; exit 3");
  tools.Add("silent-failure", "exit 4");
  tools.Add("stdin", "read line; echo \"got:$line\"");
  // Both streams arrive in the order written, and exit status 3 is hidden because there was text.
  // The silent tool below has no text, so its status becomes the error.
  EXPECT_EQ(Host().Run("both", {}).value_or("error"), "one\ntwo\nthree\n");
  EXPECT_THAT(Host().Run("silent-failure", {}), IsErrorWith("estado de salida 4"));
  // The read ends at once with an empty line, so a command that asks for input does not wait for
  // someone to type.
  EXPECT_EQ(Host().Run("stdin", {}).value_or("error"), "got:\n");
  EXPECT_THAT(Host().Run("absent", {}), IsErrorWith(::testing::HasSubstr("absent")));
  // Each call is logged as the name, a space and the arguments, hence the trailing space here. The
  // absent tool never started and left no entry.
  EXPECT_EQ(base::testing::ReadFile(tools.dir().Path("calls")), "both \nsilent-failure \nstdin \n");
}

// Content comes back byte for byte, with no newline added, and a missing file is an error, not an
// empty text.
TEST(Host, ReadsFiles) {
  base::testing::TempDir dir;
  EXPECT_EQ(Host().Read(dir.Write("f", "a\nb")).value_or("error"), "a\nb");
  EXPECT_FALSE(Host().Read(dir.Path("missing")));
}

TEST(Host, HungCommandIsKilledAndReadsUnknown) {
  FakeTools tools;
  // exec puts sleep in the shell's place, so the process that Host kills is the sleeping one and
  // no child is left holding the output open.
  tools.Add("fdesetup", "exec /bin/sleep 30");
  // The limit of 200 ms is far below the 30 s sleep. The killed command printed nothing, so the
  // status is unknown and not fail.
  const Host quick(std::chrono::milliseconds(200));
  EXPECT_EQ(report(testing::row(darwinChecks(Settings{}), "disk_encryption"), quick).Status, "unknown");
}

}  // namespace
}  // namespace posture

// The journal read through the real journald and journalctl. A journald of
// the test's own runs in a private mount namespace (tmpfs over /run,
// /etc/systemd and the persistent journal folder, a configuration of the
// test's own); root and an ordinary user write sshd's lines to its syslog
// socket, and a poll reads back only what sshd running as root wrote. Needs
// root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/exec.h"
#include "internal/base/strings.h"
#include "internal/base/testing/children.h"
#include "internal/base/testing/eventually.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"
#include "internal/enforce/enforce_testing.h"
#include "internal/ids/command_runner.h"
#include "internal/ids/source.h"

namespace ids {
namespace {

constexpr char kJournald[] = "/lib/systemd/systemd-journald";

constexpr char kJournaldConf[] =
    "[Journal]\nStorage=volatile\nReadKMsg=no\nForwardToSyslog=no\nForwardToKMsg=no\nForwardToConsole=no\n"
    "ForwardToWall=no\nRateLimitIntervalSec=0\n";

// Names itself (its comm) argv[1], sends argv[3] copies of the syslog line
// argv[2] to journald's socket, closes its output, and lives on until its
// input closes, so that journald can read who it is.
constexpr char kSyslogWriter[] = R"(
import ctypes, os, socket, sys
ctypes.CDLL(None).prctl(15, ctypes.c_char_p(sys.argv[1].encode()), 0, 0, 0)
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
for i in range(int(sys.argv[3])):
    s.sendto(("<38>sshd[4242]: " + sys.argv[2]).encode(), "/run/systemd/journal/dev-log")
os.write(1, b"sent"); os.close(1)
sys.stdin.read()
)";

class PrivateJournald {
 public:
  explicit PrivateJournald(const base::testing::TempDir& dir) {
    const std::string conf = dir.Write("journald.conf", kJournaldConf);
    auto started = base::Process::Start(
        {.argv = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                  fmt::format("mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /etc/systemd && "
                              "cp '{}' /etc/systemd/journald.conf && "
                              "{{ [ ! -d /var/log/journal ] || mount -t tmpfs tmpfs /var/log/journal; }} && exec {}",
                              conf, kJournald)},
         // Its own messages to the pipe below, never to the machine's kernel log.
         .env = {{"SYSTEMD_LOG_TARGET", "console"}}},
        {.error = base::ChildOutput::Pipe()});
    if (!started) return;
    journald_ = std::move(*started);
    enter_ = {"nsenter", fmt::format("--target={}", journald_->pid()), "--mount", "--root", "--wd"};
    const std::string socket = fmt::format("/proc/{}/root/run/systemd/journal/dev-log", journald_->pid());
    ok_ = base::testing::Eventually([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(20));
    if (!ok_) failure_ = base::testing::ReadUntilClosed(journald_->error_fd(), std::chrono::seconds(1)).value_or("");
  }
  bool ok() const { return ok_; }
  // What the start-up printed when it failed.
  const std::string& Failure() const { return failure_; }
  // The nsenter command that runs what follows in journald's mount namespace
  // under its root (a checkout in a chroot runs beneath the namespace's own).
  const std::vector<std::string>& Enter() const { return enter_; }

  // A writer as uid (0: root) named comm; answers once its lines are sent.
  std::unique_ptr<base::Process> Write(uid_t uid, const std::string& comm, const std::string& line, int count) {
    std::vector<std::string> argv = enter_;
    if (uid != 0) {
      argv.insert(argv.end(), {"setpriv", fmt::format("--reuid={}", uid), fmt::format("--regid={}", uid),
                               "--clear-groups"});
    }
    argv.insert(argv.end(), {"/usr/bin/python3", "-c", kSyslogWriter, comm, line, std::to_string(count)});
    auto started = base::Process::Start({.argv = argv}, {.input_pipe = true, .output = base::ChildOutput::Pipe()});
    if (!started) return nullptr;
    std::optional<std::string> sent = base::testing::ReadUntilClosed((*started)->output_fd(), std::chrono::seconds(30));
    if (sent != "sent") return nullptr;
    return std::move(*started);
  }

  // How many entries with this message the journal holds, whoever wrote them.
  size_t Entries(const std::string& message) const {
    std::vector<std::string> argv = enter_;
    argv.insert(argv.end(), {"journalctl", "--no-pager", "--output=cat", "MESSAGE=" + message});
    base::RunOutput out = base::testing::RunTool(argv);
    size_t count = 0;
    for (std::string_view line : base::Split(out.out, '\n')) count += line == message;
    return count;
  }

 private:
  std::unique_ptr<base::Process> journald_;
  std::vector<std::string> enter_;
  bool ok_ = false;
  std::string failure_;
};

TEST(JournaldTest, OnlySshdRunningAsRootIsEvidence) {
  VANTOR_REQUIRE_ROOT();
  for (const char* tool : {"unshare", "nsenter", "setpriv", "journalctl"}) VANTOR_REQUIRE_TOOL(tool);
  VANTOR_REQUIRE_PATH(kJournald);
  const base::Time before = base::Time::Now().Add(-std::chrono::seconds(2));
  base::testing::TempDir dir;
  PrivateJournald journald(dir);
  ASSERT_TRUE(journald.ok()) << journald.Failure();

  const std::string hostile = "Failed password for root from 10.77.0.5 port 22 ssh2";
  const std::string rootNotSshd = "Failed password for root from 10.77.0.7 port 22 ssh2";
  const std::string sshd = "Failed password for root from 10.77.0.6 port 22 ssh2";
  // An ordinary user that names itself sshd and writes sshd's identifier;
  // root under another name; root as sshd.
  auto user = journald.Write(65534, "sshd", hostile, 10);
  auto otherRoot = journald.Write(0, "logger", rootNotSshd, 10);
  auto root = journald.Write(0, "sshd", sshd, 2);
  ASSERT_TRUE(user && otherRoot && root);
  ASSERT_TRUE(base::testing::Eventually(
      [&] { return journald.Entries(hostile) == 10 && journald.Entries(rootNotSshd) == 10 && journald.Entries(sshd) == 2; },
      std::chrono::seconds(20)))
      << "journald kept every line";

  enforce::testing::FakeTools tools;
  auto journalctl = base::LookPath("journalctl");
  ASSERT_TRUE(journalctl);
  tools.Add("journalctl", fmt::format("exec {} {} \"$@\"", fmt::join(journald.Enter(), " "), *journalctl));
  HostSource source("linux", std::make_shared<CommandRunner>());
  source.authPaths = {dir.Path("no-auth.log")};
  source.interfaces = [] { return base::Result<std::vector<host::Interface>>(std::vector<host::Interface>{}); };
  Cursor cursor;
  Sample sample = source.Poll(base::Context(), before, cursor);
  for (const base::Error& e : sample.Errors) EXPECT_THAT(e.message(), ::testing::Not(::testing::HasSubstr("journal")));
  std::vector<std::string> sources;
  for (const Observation& o : sample.Records) sources.push_back(o.Source);
  EXPECT_THAT(sources, ::testing::ElementsAre("10.77.0.6", "10.77.0.6"));
  EXPECT_FALSE(cursor.Journal.empty());
}

}  // namespace
}  // namespace ids

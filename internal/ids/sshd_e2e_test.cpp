// End to end against a real OpenSSH server: failed logins in a network
// namespace of the test's own, read back from an authentication log, raise
// the brute-force event, and the block that follows stops that address
// only. Needs root and an sshd binary (VANTOR_SSHD, or Debian's package
// unpacked into <build>/sshd-deb/root with dpkg-deb -x).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "internal/base/exec.h"
#include "internal/base/strings.h"
#include "internal/base/testing/eventually.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"
#include "internal/enforce/enforce_testing.h"
#include "internal/enforce/ids_plan.h"
#include "internal/enforce/netns_testing.h"
#include "internal/ids/command_runner.h"
#include "internal/ids/source.h"

namespace ids {
namespace {

constexpr char kServer[] = "10.200.0.1";
constexpr char kAttacker[] = "10.200.0.2";
constexpr char kOther[] = "10.200.0.3";

std::string sshdPath() {
  if (const char* set = std::getenv("VANTOR_SSHD")) return set;
  std::error_code ignored;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ignored);
  // <build>/internal/ids/ids_test
  const auto unpacked = exe.parent_path().parent_path().parent_path() / "sshd-deb/root/usr/sbin/sshd";
  if (std::filesystem::exists(unpacked)) return unpacked.string();
  return "/usr/sbin/sshd";
}

class SshNamespace {
 public:
  SshNamespace() : name_("vantor-ids-ssh-" + std::to_string(::getpid())) {
    ok_ = run({"ip", "netns", "add", name_}) && in({"ip", "link", "set", "lo", "up"});
    for (const char* address : {kServer, kAttacker, kOther}) {
      ok_ = ok_ && in({"ip", "addr", "add", std::string(address) + "/32", "dev", "lo"});
    }
  }
  ~SshNamespace() {
    sshd_.reset();
    run({"ip", "netns", "del", name_});
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

  // Two ends of a veth pair with the link-local addresses fe80::a (v0) and
  // fe80::b (v1); a client bound to one reaches sshd on the other, and sshd
  // names the client with its zone.
  bool AddLinkLocalPair() {
    return in({"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"}) &&
           in({"ip", "link", "set", "v0", "up"}) && in({"ip", "link", "set", "v1", "up"}) &&
           in({"ip", "addr", "add", "fe80::a/64", "dev", "v0", "nodad"}) &&
           in({"ip", "addr", "add", "fe80::b/64", "dev", "v1", "nodad"});
  }

  // Starts sshd as nobody, logging to its standard error; it listens on
  // kServer and on every IPv6 address.
  bool StartSshd(const base::testing::TempDir& dir, const std::string& sshd) {
    if (!run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir.Path("hostkey")}) ||
        !run({"chown", "nobody", dir.Path("hostkey")})) {
      return false;
    }
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    dir.Write("sshd_config", fmt::format("Port 2222\nListenAddress {}\nListenAddress ::\nHostKey {}\nPidFile none\nUsePAM no\n"
                                         "PasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
                                         "StrictModes no\nMaxStartups 100\n",
                                         kServer, dir.Path("hostkey")));
    log_ = dir.Path("sshd.log");
    base::UniqueFd out(::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    const std::string libs = std::filesystem::path(sshd).parent_path().parent_path() / "lib/x86_64-linux-gnu";
    auto started = base::Process::Start(
        {.argv = {"ip", "netns", "exec", name_, "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                  sshd, "-D", "-e", "-f", dir.Path("sshd_config")},
         .env = {{"LD_LIBRARY_PATH", libs}}},
        {.output = base::ChildOutput::Fd(out.get()), .error = base::ChildOutput::SameAsOutput()});
    if (!started) return false;
    sshd_ = std::move(*started);
    for (int i = 0; i < 50; ++i) {
      if (Reaches(kOther)) return true;
      ::usleep(100000);
    }
    return false;
  }
  std::string SshdLog() const { return base::testing::ReadFile(log_); }
  // sshd's log once it holds count failed logins (sshd writes them after the
  // client has gone), or as it is after 10 s.
  std::string AwaitFailures(size_t count) const {
    base::testing::Eventually(
        [&] {
          const std::string log = SshdLog();
          size_t failed = 0;
          for (size_t at = log.find("Failed password"); at != std::string::npos; at = log.find("Failed password", at + 1)) {
            ++failed;
          }
          return failed >= count;
        },
        std::chrono::seconds(10));
    return SshdLog();
  }

  // A password login for an unknown user from the address; fails.
  void FailedLogin(const std::string& from, const std::string& user, const std::string& askpass,
                   const std::string& to = kServer) {
    base::Command ssh{.argv = {"ip", "netns", "exec", name_, "ssh", "-F", "/dev/null", "-b", from, "-p", "2222",
                               "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                               "PreferredAuthentications=password", "-o", "NumberOfPasswordPrompts=1", "-o",
                               "ConnectTimeout=3", user + "@" + to, "true"},
                      .env = {{"SSH_ASKPASS", askpass}, {"SSH_ASKPASS_REQUIRE", "force"}, {"DISPLAY", ":0"}}};
    base::Run(base::Context(), ssh, {.timeout = std::chrono::seconds(10)});
  }

  // Whether a TCP connection from the address reaches sshd within a second.
  bool Reaches(const std::string& from) const {
    base::RunOutput out = base::testing::RunTool(
        {"ip", "netns", "exec", name_, "/usr/bin/python3", "-c",
         "import socket,sys\ns=socket.socket()\ns.settimeout(1)\ns.bind((sys.argv[1],0))\n"
         "try:\n s.connect((sys.argv[2],2222)); print('ok')\nexcept OSError: print('fail')",
         from, kServer});
    return out.out == "ok\n";
  }

 private:
  static bool run(const std::vector<std::string>& argv) { return base::testing::RunTool(argv).status.has_value(); }
  bool in(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
    return run(argv);
  }

  std::string name_;
  bool ok_ = false;
  std::string log_;
  std::unique_ptr<base::Process> sshd_;
};

// sshd's own message lines (after -e), as rsyslog would write them.
std::vector<std::string> authLines(const std::string& sshdLog, bool rfc3339, base::Time now) {
  const base::CivilTime c = now.Civil();
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string stamp =
      rfc3339 ? base::Time::Unix(now.UnixSeconds()).In(now.OffsetSeconds()).Format()
              : fmt::format("{} {:>2} {:02}:{:02}:{:02}", kMonths[c.month - 1], c.day, c.hour, c.minute, c.second);
  std::vector<std::string> lines;
  for (std::string_view line : base::Split(sshdLog, '\n')) {
    if (!line.empty()) lines.push_back(fmt::format("{} testhost sshd[4242]: {}\n", stamp, line));
  }
  return lines;
}

// sshd's lines written to an authentication log after the source first saw
// it, as the next poll reads them back (journalctl must fail).
Sample pollSshdLines(const base::testing::TempDir& dir, const std::string& sshdLog, bool rfc3339, base::Time now) {
  const std::string log = dir.Write(rfc3339 ? "auth-rfc3339.log" : "auth-syslog.log", "");
  HostSource source("linux", std::make_shared<CommandRunner>());
  source.authPaths = {log};
  Cursor cursor;
  source.Poll(base::Context(), now, cursor);
  std::ofstream out(log, std::ios::app);
  for (const std::string& line : authLines(sshdLog, rfc3339, now)) out << line;
  out.close();
  return source.Poll(base::Context(), now.Add(std::chrono::seconds(1)), cursor);
}

TEST(SshdEndToEndTest, FailedLoginsLeadToABlock) {
  VANTOR_REQUIRE_ROOT();
  VANTOR_REQUIRE_TOOL("nft");
  VANTOR_REQUIRE_TOOL("ssh");
  VANTOR_REQUIRE_TOOL("setpriv");
  const std::string sshd = sshdPath();
  VANTOR_REQUIRE_PATH(sshd);

  SshNamespace ns;
  ASSERT_TRUE(ns.ok());
  base::testing::TempDir dir;
  ASSERT_TRUE(ns.StartSshd(dir, sshd)) << ns.SshdLog();
  const std::string askpass = dir.Write("askpass", "#!/bin/sh\necho wrong\n", 0755);
  constexpr int kAttempts = 5;
  for (int i = 0; i < kAttempts; ++i) ns.FailedLogin(kAttacker, "nosuch from 198.51.100.1 port 22", askpass);
  const std::string sshdLog = ns.AwaitFailures(kAttempts);
  ASSERT_THAT(sshdLog, ::testing::HasSubstr("Failed password for invalid user nosuch"));

  protocol::IDSPolicy policy{.Enabled = true, .Mode = "block"};
  policy.Thresholds.BruteForce = {.Count = kAttempts, .WindowSeconds = 60};
  enforce::testing::FakeTools tools;
  tools.Add("journalctl", "exit 1");  // no journal here: the poll reads the authentication log
  for (bool rfc3339 : {true, false}) {
    const base::Time now = base::Time::Now().Local();
    Sample sample = pollSshdLines(dir, sshdLog, rfc3339, now);
    ASSERT_EQ(sample.Records.size(), static_cast<size_t>(kAttempts)) << rfc3339;
    for (const Observation& o : sample.Records) {
      EXPECT_EQ(o.Kind, "failure");
      EXPECT_EQ(o.Source, kAttacker) << "the user name never moves the source";
    }
    Engine engine = Engine::New();
    auto events = engine.Observe(now.Add(std::chrono::seconds(1)), sample.Records, policy);
    ASSERT_EQ(events.size(), 1u) << rfc3339;
    EXPECT_EQ(events[0].Technique, "T1110");
    EXPECT_EQ(events[0].Details.at("source"), base::json::Value::String(kAttacker));
  }

  // The block, applied with the real nft inside the namespace.
  enforce::testing::RouteTool(tools, ns.name(), "nft");
  enforce::ExecRunner runner;
  const base::Time now = base::Time::Now();
  ASSERT_THAT(enforce::ApplyIDS(base::Context(), runner, "linux", true,
                                {{.IP = kAttacker, .Until = now.Add(std::chrono::minutes(5))}}, {kServer}, now),
              base::testing::IsOk());
  EXPECT_FALSE(ns.Reaches(kAttacker));
  EXPECT_TRUE(ns.Reaches(kOther));
}

// A client on a link-local address, whose user name holds another
// address's "from ... port": sshd names the client with its zone, and only
// that address is counted; the bystander in the name never is.
TEST(SshdEndToEndTest, UserNameNeverNamesTheSource) {
  VANTOR_REQUIRE_ROOT();
  VANTOR_REQUIRE_TOOL("ssh");
  VANTOR_REQUIRE_TOOL("setpriv");
  const std::string sshd = sshdPath();
  VANTOR_REQUIRE_PATH(sshd);

  SshNamespace ns;
  ASSERT_TRUE(ns.ok() && ns.AddLinkLocalPair());
  base::testing::TempDir dir;
  ASSERT_TRUE(ns.StartSshd(dir, sshd)) << ns.SshdLog();
  const std::string askpass = dir.Write("askpass", "#!/bin/sh\necho wrong\n", 0755);
  constexpr int kAttempts = 5;
  const std::string user = fmt::format("x from {} port 22", kOther);
  for (int i = 0; i < kAttempts; ++i) ns.FailedLogin("fe80::a%v0", user, askpass, "fe80::b%v0");
  const std::string sshdLog = ns.AwaitFailures(kAttempts);
  ASSERT_THAT(sshdLog, ::testing::HasSubstr(fmt::format("Failed password for invalid user {} from fe80::a%", user)));

  protocol::IDSPolicy policy{.Enabled = true, .Mode = "block"};
  policy.Thresholds.BruteForce = {.Count = kAttempts, .WindowSeconds = 60};
  enforce::testing::FakeTools tools;
  tools.Add("journalctl", "exit 1");
  const base::Time now = base::Time::Now().Local();
  Sample sample = pollSshdLines(dir, sshdLog, false, now);
  ASSERT_EQ(sample.Records.size(), static_cast<size_t>(kAttempts));
  for (const Observation& o : sample.Records) EXPECT_EQ(o.Source, "fe80::a");
  Engine engine = Engine::New();
  EXPECT_THAT(engine.Observe(now.Add(std::chrono::seconds(1)), sample.Records, policy), ::testing::IsEmpty())
      << "a link-local client is never blocked, and the bystander never named";
}

}  // namespace
}  // namespace ids

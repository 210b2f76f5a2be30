// The Linux checks on this machine: read-only collection, and fixes inside
// private mount and network namespaces so the machine itself never changes.
#include <arpa/inet.h>
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"
#include "internal/posture/posture.h"

namespace posture {
namespace {

using base::testing::ReadFile;

// A socket bound to 127.0.0.1 on a port the kernel picks.
class LoopbackSocket {
 public:
  // Close-on-exec keeps the socket out of the programs that the collection starts; otherwise they
  // could be listed as its owners too.
  explicit LoopbackSocket(int type) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A TCP port shows up as listening only after listen(), while a UDP socket needs no more than
    // the bind.
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd_.get(), 1), 0);
    }
    // Port 0 asked the kernel to choose, so the number has to be read back, in network byte order.
    socklen_t length = sizeof address;
    EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  int port() const { return port_; }

 private:
  // Holding the descriptor keeps the port bound, so the object must live until the collection is
  // done.
  base::UniqueFd fd_;
  int port_ = 0;
};

// "missing" is not a status the test accepts, so a row that is gone fails the comparison.
std::string statusOf(const Collection& got, const std::string& id) {
  for (const auto& c : got.checks) {
    if (c.ID == id) return c.Status;
  }
  return "missing";
}

// What a kernel-parameter row should say, read here directly.
std::string kernelStatus(const std::string& path, const std::string& want) {
  // A value that cannot be read counts as absent. The kernel ends the value with a line break,
  // hence the trimming.
  auto value = base::ReadFile("/proc/sys/" + path);
  if (!value) return "na";
  return base::TrimSpace(*value) == want ? "pass" : "fail";
}

TEST(LinuxHost, CollectAgreesWithTheMachine) {
  VANTOR_REQUIRE_TOOL("dpkg-query");
  VANTOR_REQUIRE_TOOL("ss");
  VANTOR_REQUIRE_TOOL("lsblk");
  // Both sockets must be open before Collect runs, or it could not see them.
  LoopbackSocket tcp(SOCK_STREAM);
  LoopbackSocket udp(SOCK_DGRAM);

  const Collection got = Collect(Host(), "linux");

  // The names and versions are joined in the order collected, so comparing them with this output
  // checks the order as well.
  base::RunOutput dpkg = base::testing::RunTool({"dpkg-query", "-W", "-f=${Package}\t${Version}\n"});
  ASSERT_THAT(dpkg.status, base::testing::IsOk());
  std::string listed;
  for (const auto& p : got.software) listed += p.Name + "\t" + p.Version + "\n";
  ASSERT_FALSE(got.software.empty());
  // A list that has reached the limit may have been cut short, and then it need not equal the full
  // output.
  if (got.software.size() < kMaxSoftware) {
    EXPECT_EQ(listed, dpkg.out);
  }

  // The kernel keeps 15 characters of a process name, so a program with a name of 20 is compared
  // by its first 15.
  const std::string self = std::string(program_invocation_short_name).substr(0, 15);  // the kernel's comm
  EXPECT_THAT(got.ports, ::testing::Contains(protocol::ListeningPort{
                             .Protocol = "tcp", .Address = "127.0.0.1", .Port = tcp.port(), .Process = self}));
  EXPECT_THAT(got.ports, ::testing::Contains(protocol::ListeningPort{
                             .Protocol = "udp", .Address = "127.0.0.1", .Port = udp.port(), .Process = self}));
  // Only the port numbers have to ascend; entries with equal ports may come in either order.
  EXPECT_TRUE(std::ranges::is_sorted(got.ports, {}, [](const auto& p) { return p.Port; }));

  ASSERT_EQ(got.checks.size(), 10u);
  EXPECT_EQ(statusOf(got, "aslr"), kernelStatus("kernel/randomize_va_space", "2"));
  EXPECT_EQ(statusOf(got, "syn_cookies"), kernelStatus("net/ipv4/tcp_syncookies", "1"));
  EXPECT_EQ(statusOf(got, "dmesg_restrict"), kernelStatus("kernel/dmesg_restrict", "1"));
  EXPECT_EQ(statusOf(got, "redirects"), kernelStatus("net/ipv4/conf/all/accept_redirects", "0"));

  std::string shadowStatus = "unknown";
  // Without the right to read the file the answer stays "unknown", so the test also holds for an
  // ordinary user.
  if (auto shadow = base::ReadFile("/etc/shadow")) {
    shadowStatus = "pass";
    std::istringstream in(*shadow);
    for (std::string line; std::getline(in, line);) {
      auto colon = line.find(':');
      // The password field is empty when the first colon ends the line, as in "nobody:", or when
      // another colon follows at once, as in "guest::". Lines without a colon are skipped.
      if (colon != std::string::npos && (colon + 1 == line.size() || line[colon + 1] == ':')) shadowStatus = "fail";
    }
  }
  EXPECT_EQ(statusOf(got, "empty_passwords"), shadowStatus);

  base::RunOutput lsblk = base::testing::RunTool({"lsblk", "-rno", "FSTYPE"});
  // Failure alone does not give "unknown": lsblk must also have printed nothing. Otherwise its
  // text is searched whatever the exit status.
  const std::string diskStatus = !lsblk.status && lsblk.out.empty()                   ? "unknown"
                                 : lsblk.out.find("crypto_LUKS") != std::string::npos ? "pass"
                                                                                      : "fail";
  EXPECT_EQ(statusOf(got, "disk_encryption"), diskStatus);
  // Where sshd is installed the answer depends on its configuration, so only its absence is
  // checked.
  if (!base::testing::HaveTool("sshd")) {
    EXPECT_EQ(statusOf(got, "ssh_root_login"), "na");
  }
  for (const auto& c : got.checks) EXPECT_THAT(c.Status, ::testing::AnyOf("pass", "fail", "unknown", "na")) << c.ID;
}

// Failures of a scenario that runs in a forked child, reported on its
// standard error for the parent's EXPECT_EXIT to show.
class Problems {
 public:
  // Notes a failure and goes on, so one run reports all the steps that went wrong.
  void Expect(bool ok, const std::string& what) {
    if (!ok) text_ += what + "\n";
  }
  // Exit status 0 means that nothing was noted. _exit skips the exit handlers and static
  // destructors of the test program and flushes no streams, so the text is flushed first.
  [[noreturn]] void Exit() {
    std::cerr << text_ << std::flush;
    ::_exit(text_.empty() ? 0 : 1);
  }

 private:
  std::string text_;
};

// The stream is closed at the end of the statement, so the value is live before the next one. A
// refused write goes unnoticed here and shows only in later checks.
void writeLive(const std::string& path, const std::string& value) {
  std::ofstream("/proc/sys/" + path) << value << "\n";
}
std::string live(const std::string& path) { return base::TrimSpace(ReadFile("/proc/sys/" + path)); }
// Callers build their text before they know whether a step failed, so a success must give a text
// too.
std::string message(const base::Status& status) { return status ? "ok" : status.error().message(); }

// Runs in a child with its own mount and network namespaces: the net.ipv4
// values belong to that namespace, and /etc/sysctl.d is a private tmpfs.
void realSysctlScenario() {
  Problems problems;
  // The order matters. The child first gets its own namespaces, then its mounts are made private,
  // because a shared mount would pass the tmpfs on to the machine. Only then is the tmpfs laid
  // over /etc/sysctl.d. A failed step stops the ones after it.
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/etc/sysctl.d", "tmpfs", 0, "mode=0755") != 0) {
    // Leaves before the first write, since without the namespaces the fixes would change the
    // machine itself.
    problems.Expect(false, std::string("namespace: ") + std::strerror(errno));
    problems.Exit();
  }
  const Host host;
  const std::string redirectsFile = "/etc/sysctl.d/90-sentrovane-net-ipv4-conf-all-accept_redirects.conf";
  const std::string redirects = "net/ipv4/conf/all/accept_redirects";
  writeLive(redirects, "1");
  auto fixed = Fix(host, "linux", "redirects");
  problems.Expect(fixed.has_value(), "fix redirects: " + message(fixed));
  problems.Expect(live(redirects) == "0", "redirects after fix: " + live(redirects));
  fixed = Fix(host, "linux", "redirects");
  problems.Expect(fixed.has_value(), "second fix redirects: " + message(fixed));
  // The live value was already 0 at the second fix, yet the record must still say 1, or the undo
  // below would restore 0.
  problems.Expect(ReadFile(redirectsFile) == "# previous=1\nnet.ipv4.conf.all.accept_redirects = 0\n",
                  "drop-in after second fix: " + ReadFile(redirectsFile));
  auto undone = Undo(host, "linux", "redirects");
  problems.Expect(undone.has_value(), "undo redirects: " + message(undone));
  problems.Expect(live(redirects) == "1", "redirects after undo: " + live(redirects));
  problems.Expect(!std::filesystem::exists(redirectsFile), "drop-in left after undo");
  // The first undo removed the file, so there is no record left to restore from.
  undone = Undo(host, "linux", "redirects");
  problems.Expect(message(undone).starts_with("este ajuste no lo hizo el agente: "), "undo again: " + message(undone));

  const std::string cookies = "net/ipv4/tcp_syncookies";
  const std::string cookiesFile = "/etc/sysctl.d/90-sentrovane-net-ipv4-tcp_syncookies.conf";
  // Starts from the unwanted value, so that both the fix and the undo have something to change.
  writeLive(cookies, "0");
  fixed = Fix(host, "linux", "syn_cookies");
  problems.Expect(fixed.has_value(), "fix syn_cookies: " + message(fixed));
  problems.Expect(live(cookies) == "1", "syn_cookies after fix: " + live(cookies));
  undone = Undo(host, "linux", "syn_cookies");
  problems.Expect(undone.has_value(), "undo syn_cookies: " + message(undone));
  problems.Expect(live(cookies) == "0", "syn_cookies after undo: " + live(cookies));

  // sysctl refuses the recorded value: the drop-in must stay.
  std::ofstream(cookiesFile) << "# previous=bogus\nnet.ipv4.tcp_syncookies = 1\n";
  undone = Undo(host, "linux", "syn_cookies");
  // Only the start is compared, because the rest is sysctl's own wording.
  problems.Expect(message(undone).starts_with("no se pudo restaurar net.ipv4.tcp_syncookies=bogus: sysctl: "),
                  "refused undo: " + message(undone));
  problems.Expect(std::filesystem::exists(cookiesFile), "drop-in removed after a refused undo");
  problems.Exit();
}

// Root is needed to create the namespaces and to mount.
TEST(LinuxHost, RealSysctlInPrivateNamespaces) {
  VANTOR_REQUIRE_ROOT();
  VANTOR_REQUIRE_TOOL("sysctl");
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The threadsafe style starts the test program afresh for the child instead of going on from a
  // bare fork. The empty pattern matches whatever is printed, so the exit status alone decides.
  EXPECT_EXIT(realSysctlScenario(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace posture

/*
 * Feeds the parsers lines written in the tests, output of ss, lsof and ps run on this machine, and
 * recorded files under TESTDATA_DIR, and compares the evidence that comes back. The live tests
 * start a Python child that opens loopback sockets, wait for it to report its port numbers, and
 * only then run the tool, so the sockets exist when the table is taken. The child holds them by
 * blocking on its standard input, so it has to stay alive until the tool has run. Rows in the live
 * tables are matched to the child by PID, or by port where the PID itself is under test.
 */
#include "internal/ids/parsers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/base/exec.h"
#include "internal/base/strings.h"
#include "internal/base/testing/children.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"

namespace ids {
namespace {

// 2023-11-14 22:13:20 UTC. Parsers copy the time they are given, so a fixed value can be compared
// for equality.
const base::Time kAt = base::Time::Unix(1700000000);

TEST(TextRecordTest, OpenSSHAndKernelLines) {
  struct Case {
    std::string line;
    std::string kind;  // empty: not evidence
    std::string source;
    // Login rows leave this at 0. So does DPT=99999999999, which overflows an int: the line still
    // counts as a port observation, only without a usable number.
    int port = 0;
  };
  const Case cases[] = {
      {"sshd[812]: Failed password for invalid user admin from 203.0.113.9 port 50122 ssh2", "failure",
       "203.0.113.9"},
      {"Mar  5 09:07:01 web sshd[812]: Failed publickey for root from 2001:db8::5 port 22 ssh2", "failure",
       "2001:db8::5"},
      {"sshd[9]: Failed keyboard-interactive/pam for bob from 198.51.100.3 port 1 ssh2", "failure", "198.51.100.3"},
      {"sshd[9]: Accepted publickey for alice from 2001:db8::7 port 50000 ssh2: ED25519 SHA256:x", "success",
       "2001:db8::7"},
      {"sshd-session[77]: drop connection #0 from [198.51.100.20]:40222 on [192.0.2.1]:22 penalty: failed "
       "authentication",
       "failure", "198.51.100.20"},
      {"sshd-session[77]: drop connection #3 from [2001:db8::9]:1 on [2001:db8::1]:22 penalty: connections without "
       "attempting authentication",
       "failure", "2001:db8::9"},
      {"kernel: SVIDS IN=eth0 OUT= SRC=198.51.100.8 DST=192.0.2.1 LEN=60 PROTO=TCP SPT=4000 DPT=23 SYN", "port",
       "198.51.100.8", 23},
      {"kernel: SVIDS IN=eth0 SRC=198.51.100.8 DPT=99999999999 SYN", "port", "198.51.100.8", 0},
      {"kernel: IN=eth0 SRC=198.51.100.8 DST=192.0.2.1 PROTO=TCP DPT=23", ""},
      {"kernel: SVIDS IN=eth0 SRC=198.51.100.8 DST=192.0.2.1 PROTO=ICMP", ""},
      {"login[1]: Failed password for root from 203.0.113.9 port 1 ssh2", ""},
      {"sshd[812]: Connection closed by 203.0.113.9 port 50122", ""},
      {"sshd[5]: Failed password for invalid user \xff\xfe\x80 from 203.0.113.11 port 5 ssh2", "failure",
       "203.0.113.11"},
      // sshd's own closing "from ADDRESS port N ssh2" names the client; the
      // user name (and a certificate's ID) before or after it never does.
      {"sshd[5]: Failed password for invalid user x from 198.51.100.1 port 22 from 203.0.113.4 port 5 ssh2",
       "failure", "203.0.113.4"},
      {"sshd[5]: Failed password for invalid user x from 10.77.0.4 port 22 from fe80::1%vs port 56389 ssh2",
       "failure", "fe80::1"},
      {"sshd[5]: Failed password for x from 10.77.0.4 port 22 ssh2: y from 2001:db8::4 port 5 ssh2", "failure",
       "2001:db8::4"},
      {"sshd[5]: Failed publickey for x from 10.77.0.4 port 2 ssh2: RSA SHA256:a from 203.0.113.4 port 5 ssh2: "
       "ED25519 SHA256:b",
       "failure", "203.0.113.4"},
      {"sshd[5]: Accepted publickey for u from 2001:db8::7 port 5 ssh2: ED25519-SK SHA256:b, signature count = 3",
       "success", "2001:db8::7"},
      {"sshd[5]: Failed publickey for u from 203.0.113.4 port 5 ssh2: ED25519-CERT SHA256:c ID k (serial 1) CA "
       "ED25519 SHA256:d",
       "failure", "203.0.113.4"},
      {"sshd[5]: Failed publickey for u from 203.0.113.4 port 5 ssh2: ED25519-CERT SHA256:c ID k from 10.77.0.4 "
       "port 22 ssh2: X ID z (serial 1) CA ED25519 SHA256:d",
       ""},
      {"sshd[5]: Failed password for x from 10.77.0.4 port 22 ssh2 and more", ""},
      {"sshd[5]: Failed password for x from 10.77.0.4%eth0 port 22 x ssh2", ""},
      {"sshd-session[7]: drop connection #0 from [fe80::9%eth0]:40222 on [fe80::1%eth0]:22 penalty: failed "
       "authentication",
       "failure", "fe80::9"},
  };
  for (const Case& c : cases) {
    std::optional<Observation> o = TextRecord("id-1", c.line, kAt, "auth.log");
    // A row without a kind has no observation to look into, so the loop moves on before the
    // dereferences below.
    if (c.kind.empty()) {
      EXPECT_FALSE(o.has_value()) << c.line;
      continue;
    }
    // ASSERT, not EXPECT: reading an empty optional is undefined. It ends the whole test, so rows
    // after a failing one are not tried.
    ASSERT_TRUE(o.has_value()) << c.line;
    EXPECT_EQ(o->Kind, c.kind) << c.line;
    EXPECT_EQ(o->Source, c.source) << c.line;
    EXPECT_EQ(o->Port, c.port) << c.line;
    EXPECT_EQ(o->ID, "id-1");
    EXPECT_EQ(o->Sensor, "auth.log");
    EXPECT_EQ(o->At, kAt);
  }
}

// Seven events go in and records 2, 3, 5 and 6 come out, in that order. Record 1 is dropped for
// logon type 2, record 4 for its direction and record 7 for its event ID. Record 3 also has logon
// type 2 but stays, because the type is checked for successes (4624) and not for failures (4625).
TEST(WindowsTest, SecurityEvents) {
  using winaudit::SecurityEvent;
  // Records 4 to 7 set no time, so the expected observation for record 5 below leaves At at its
  // default too.
  const std::vector<SecurityEvent> events = {
      {.EventID = 4624, .RecordID = 1, .TimeCreated = kAt, .Data = {{"LogonType", "2"}, {"IpAddress", "203.0.113.1"}}},
      {.EventID = 4624, .RecordID = 2, .TimeCreated = kAt, .Data = {{"LogonType", "10"}, {"IpAddress", "203.0.113.2"}}},
      {.EventID = 4625, .RecordID = 3, .TimeCreated = kAt, .Data = {{"LogonType", "2"}, {"IpAddress", "203.0.113.3"}}},
      {.EventID = 5157, .RecordID = 4, .Data = {{"Direction", "%%14593"}, {"SourceAddress", "198.51.100.1"}}},
      {.EventID = 5152, .RecordID = 5, .Data = {{"Direction", "%%14592"}, {"SourceAddress", "198.51.100.2"},
                                               {"DestPort", "445"}}},
      {.EventID = 5157, .RecordID = 6, .Data = {{"Direction", "%%14592"}, {"DestPort", "x"}}},
      {.EventID = 4688, .RecordID = 7},
  };
  const std::vector<Observation> got = Windows(events);
  // Guards the indexing below, which would run past the end of a shorter vector.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (Observation{.ID = "security:2", .Kind = "success", .Source = "203.0.113.2",
                                 .Sensor = "Windows Security", .At = kAt}));
  EXPECT_EQ(got[1].Kind, "failure");
  EXPECT_EQ(got[1].ID, "security:3");
  EXPECT_EQ(got[2], (Observation{.ID = "security:5", .Kind = "port", .Source = "198.51.100.2",
                                 .Sensor = "Windows Security", .Port = 445}));
  // Record 6 has "x" as its port and no SourceAddress. Neither drops the event: the port becomes 0
  // and the source an empty string.
  EXPECT_EQ(got[3].Port, 0);
  EXPECT_EQ(got[3].Source, "");
}

// Checks how the text is split. The last colon starts the port, so "2001:db8::1:443" without
// brackets gives the address 2001:db8::1 and port 443.
TEST(EndpointTest, Forms) {
  struct Case {
    const char* text;
    const char* want;  // AddrPort::Text(), or null for failure
  };
  const Case cases[] = {
      {"192.0.2.1:22", "192.0.2.1:22"},
      {"[2001:DB8::1]:443", "[2001:db8::1]:443"},
      {"2001:db8::1:443", "[2001:db8::1]:443"},
      {"[fe80::1%eth0]:22", "[fe80::1%eth0]:22"},
      {"fe80::1%eth0:22", "[fe80::1%eth0]:22"},
      {"[::ffff:192.0.2.7]:80", "192.0.2.7:80"},
      {"192.0.2.1:0", nullptr},
      {"192.0.2.1:65536", nullptr},
      {"192.0.2.1:ssh", nullptr},
      {"192.0.2.1:", nullptr},
      {"192.0.2.1", nullptr},
      {"*:22", nullptr},
      {"192.0.2.1%eth0:22", nullptr},
      {"[fe80::1%]:22", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<AddrPort> got = endpoint(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.text;
    } else {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(got->Text(), c.want) << c.text;
    }
  }
}

TEST(ParseTableTest, LinuxListenersDecideDirection) {
  // Of the eight rows, the two listeners only feed the port set, TIME-WAIT is a state that is not
  // kept, and the last row has four fields where five are needed. Four connections remain.
  const std::string ss =
      "LISTEN 0      128          0.0.0.0:22        0.0.0.0:*    users:((\"sshd\",pid=700,fd=3))\n"
      "LISTEN 0      4096               *:8080            *:*    users:((\"app\",pid=701,fd=3))\n"
      "ESTAB  0      0          10.0.0.2:22        10.0.0.9:51000 users:((\"sshd\",pid=900,fd=4))\n"
      "ESTAB  0      0          10.0.0.2:51001     10.0.0.9:445   users:((\"smb\",pid=901,fd=4))\n"
      "ESTAB  0      0   [::ffff:10.0.0.2]:8080      [::ffff:10.0.0.7]:40000\n"
      "SYN-SENT 0    1          10.0.0.2:51002     10.0.0.10:445  users:((\"smb\",pid=901,fd=5))\n"
      "TIME-WAIT 0   0          10.0.0.2:51003     10.0.0.11:445\n"
      "ESTAB 0 0 10.0.0.2:51004\n";
  const std::vector<Connection> got = ParseTable("linux", ss);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].PID, 900);
  EXPECT_FALSE(got[0].Outbound);
  EXPECT_EQ(got[1].PID, 901);
  EXPECT_TRUE(got[1].Outbound);
  EXPECT_EQ(got[1].Remote.Text(), "10.0.0.9:445");
  // This row has no "users:" column, which gives PID 0 and does not drop the connection.
  EXPECT_EQ(got[2].PID, 0);
  EXPECT_FALSE(got[2].Outbound) << "a dual-stack listener on *:8080 is listening";
  EXPECT_EQ(got[2].Local.Text(), "10.0.0.2:8080");
  EXPECT_TRUE(got[3].Outbound);
  // An unknown platform gives an empty table, even for text that another platform's branch could
  // read.
  EXPECT_TRUE(ParseTable("darwin", ss).empty());
}

// Lines end in "\r\n"; the carriage return counts as white space, otherwise the PID field "1080\r"
// would read as 0. The port 445 listener comes after the connection to a remote port 445, which
// stays outbound since only its local port, 50001, is looked up.
TEST(ParseTableTest, Windows) {
  const std::string netstat =
      "\r\nActive Connections\r\n\r\n  Proto  Local Address          Foreign Address        State           PID\r\n"
      "  TCP    0.0.0.0:3389           0.0.0.0:0              LISTENING       1080\r\n"
      "  TCP    10.0.0.2:3389          10.0.0.9:50000         ESTABLISHED     1080\r\n"
      "  TCP    10.0.0.2:50001         10.0.0.9:445           SYN_SENT        4\r\n"
      "  TCP    [::]:445               [::]:0                 LISTENING       4\r\n"
      "  UDP    0.0.0.0:53             *:*                                    1234\r\n";
  std::vector<Connection> got = ParseTable("windows", netstat);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].PID, 1080);
  EXPECT_FALSE(got[0].Outbound);
  EXPECT_EQ(got[1].PID, 4);
  EXPECT_TRUE(got[1].Outbound);
}

TEST(ParseLsofTest, MacColumns) {
  const std::string lsof =
      "COMMAND   PID USER   FD   TYPE             DEVICE SIZE/OFF NODE NAME\n"
      "smbd      88 root    4u  IPv4 0x1234567890abcdef      0t0  TCP *:445 (LISTEN)\n"
      "smbd      88 root    5u  IPv4 0x1234567890abcdef      0t0  TCP 10.0.0.2:445->10.0.0.9:50000 (ESTABLISHED)\n"
      "worm    4242 root    6u  IPv6 0x1234567890abcdef      0t0  TCP [2001:db8::2]:50001->[2001:db8::9]:445 "
      "(SYN_SENT)\n"
      "worm    4242 root    7u  IPv4 0x1234567890abcdef      0t0  TCP 10.0.0.2:50002->10.0.0.10:22 (CLOSE_WAIT)\n"
      "worm    4242 root    8u  IPv4 0x1234567890abcdef      0t0  UDP *:5353\n";
  std::vector<Connection> got = ParseLsof(lsof);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].PID, 88);
  EXPECT_FALSE(got[0].Outbound);
  EXPECT_EQ(got[1].PID, 4242);
  EXPECT_TRUE(got[1].Outbound);
  EXPECT_EQ(got[1].Remote.Text(), "[2001:db8::9]:445");
}

TEST(ParseProcessesTest, StartTimesAndNames) {
  // An offset of one hour, so the test notices if start times are read as UTC: 23:13:20 at +1:00
  // is 22:13:20 UTC, or 1700000000.
  const base::Time now = base::Time::Unix(1700000000).In(3600);
  // Skipped are 413, which has no command, 414, because February has no day 30, and "abc", which
  // is no number. PID 1 appears twice.
  const std::string ps =
      "    1 Mon Jan  2 15:04:05 2006 /sbin/launchd\n"
      "  412 Tue Nov 14 23:13:20 2023 /Applications/My   App.app/Contents/MacOS/My App\n"
      "  413 Tue Nov 14 22:13:20 2023\n"
      "  414 Tue Feb 30 22:13:20 2023 bad-day\n"
      "  abc Tue Nov 14 22:13:20 2023 bad-pid\n"
      "    1 Tue Nov 14 22:13:21 2023 launchd\n";
  std::map<int, Connection> got = ParseProcesses(ps, now);
  ASSERT_EQ(got.size(), 2u);
  // The command is joined again from its fields with single blanks, so the run of three blanks in
  // the input becomes one.
  EXPECT_EQ(got[412].Process, "/Applications/My App.app/Contents/MacOS/My App");
  EXPECT_EQ(got[412].StartedAt.UnixSeconds(), 1700000000);
  // The later row for a PID replaces the earlier one.
  EXPECT_EQ(got[1].Process, "launchd");
}

// Real tools of this machine over sockets that a child opens.

constexpr char kSocketChild[] = R"(
import socket, sys
def listen(family, addr, v6only=None):
    s = socket.socket(family)
    if v6only is not None:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, v6only)
    s.bind((addr, 0)); s.listen(8)
    return s
v4 = listen(socket.AF_INET, "127.0.0.1")
v6 = listen(socket.AF_INET6, "::1", 1)
dual = listen(socket.AF_INET6, "::", 0)
keep = []
for host, l in (("127.0.0.1", v4), ("::1", v6), ("127.0.0.1", dual)):
    c = socket.create_connection((host, l.getsockname()[1]))
    keep += [c, l.accept()[0]]
print(v4.getsockname()[1], v6.getsockname()[1], dual.getsockname()[1], flush=True)
sys.stdin.read()
)";

// Runs kSocketChild for the length of a test. The child prints its ports after its connections are
// made and accepted, so once the constructor has read that line the sockets are there to be
// listed.
struct SocketChild {
  SocketChild() {
    auto started = base::Process::Start({.argv = {"/usr/bin/python3", "-c", kSocketChild}},
                                        {.input_pipe = true, .output = base::ChildOutput::Pipe()});
    // A constructor has no result to return, so a failed start leaves process null; the test must
    // check it before use.
    if (!started) return;
    process = std::move(*started);
    // Read byte by byte up to the newline. Reading to the end of the output would hang, as the
    // child keeps it open until its input is closed.
    std::string line;
    char c;
    while (::read(process->output_fd(), &c, 1) == 1 && c != '\n') line += c;
    for (std::string_view word : base::Split(line, ' ')) ports.push_back(std::stoi(std::string(word)));
  }
  ~SocketChild() {
    // End of input ends the child's sys.stdin.read(); it then exits and its sockets close.
    if (process) process->CloseInput();
  }
  std::unique_ptr<base::Process> process;
  std::vector<int> ports;  // IPv4, IPv6-only and dual-stack listeners
};

// The child's connections: for each listener, its client (outbound) and accepted (inbound) end.
void checkChildConnections(const std::vector<Connection>& all, int pid, const std::vector<int>& ports) {
  // The ss table covers the whole machine, so other processes' connections are filtered out first.
  std::vector<Connection> mine;
  for (const Connection& c : all) {
    if (c.PID == pid) mine.push_back(c);
  }
  // Three listeners with two ends each; the listening sockets themselves are not connections. A
  // failed ASSERT leaves only this helper, and the calling test goes on.
  ASSERT_EQ(mine.size(), 6u);
  for (int port : ports) {
    int inbound = 0, outbound = 0;
    for (const Connection& c : mine) {
      // Both ends are on this machine and belong to the child: the accepted end has the listener's
      // port as its local one, the client end has it as its remote one.
      if (c.Local.Port == port) {
        EXPECT_FALSE(c.Outbound) << port;
        ++inbound;
      }
      if (c.Remote.Port == port) {
        EXPECT_TRUE(c.Outbound) << port;
        ++outbound;
      }
    }
    EXPECT_EQ(inbound, 1) << port;
    EXPECT_EQ(outbound, 1) << port;
  }
}

TEST(RealToolsTest, SsLsofAndPs) {
  VANTOR_REQUIRE_TOOL("ss");
  VANTOR_REQUIRE_TOOL("lsof");
  VANTOR_REQUIRE_TOOL("ps");
  SocketChild child;
  ASSERT_TRUE(child.process);
  // Guards ports[2], the dual-stack listener, which the child prints last.
  ASSERT_EQ(child.ports.size(), 3u);
  const int pid = child.process->pid();

  base::RunOutput ss = base::testing::RunTool({"ss", "-H", "-a", "-n", "-t", "-p"});
  ASSERT_TRUE(ss.status);
  // Makes sure that ss really prints the "*:port" form here, so that the check below goes through
  // ParseTable's special case for it.
  EXPECT_THAT(ss.out, ::testing::HasSubstr(fmt::format("*:{}", child.ports[2]))) << "dual-stack listener form";
  checkChildConnections(ParseTable("linux", ss.out), pid, child.ports);

  // "-a" makes lsof require both conditions, TCP and this PID; without it, it lists files that
  // meet either one.
  base::RunOutput lsof = base::testing::RunTool({"lsof", "-nP", "-iTCP", "-a", "-p", std::to_string(pid)});
  ASSERT_TRUE(lsof.status) << lsof.out;
  checkChildConnections(ParseLsof(lsof.out), pid, child.ports);

  // ps prints start times in local time without a zone, so now has to carry the local offset for
  // ParseProcesses to apply.
  const base::Time now = base::Time::Now().Local();
  base::RunOutput ps = base::testing::RunTool({"ps", "-axo", "pid=,lstart=,comm="});
  ASSERT_TRUE(ps.status);
  std::map<int, Connection> processes = ParseProcesses(ps.out, now);
  ASSERT_TRUE(processes.contains(pid));
  EXPECT_EQ(processes[pid].Process, "python3");
  const auto age = now.Sub(processes[pid].StartedAt);
  // ps gives whole seconds, so a little slack is left below zero. The upper bound also catches a
  // wrong zone: an offset off by one hour would put the age about 3600 seconds out.
  EXPECT_GE(age, std::chrono::seconds(-1));
  EXPECT_LE(age, std::chrono::seconds(60));
  ASSERT_TRUE(processes.contains(1));
}

// A process that names itself (its comm) as given and holds one loopback
// connection to its own listener; prints the listener's port and closes its
// output once ready.
constexpr char kNamedSocketChild[] = R"(
import ctypes, os, socket, sys
ctypes.CDLL(None).prctl(15, ctypes.c_char_p(sys.argv[1].encode()), 0, 0, 0)
l = socket.socket(); l.bind(("127.0.0.1", 0)); l.listen(1)
c = socket.create_connection(l.getsockname())
a = l.accept()[0]
os.write(1, str(l.getsockname()[1]).encode()); os.close(1)
sys.stdin.read()
)";

// Takes names that imitate ss's own fields. The name x",pid=1,fd=3) is printed as
// users:(("x",pid=1,fd=3",pid=N,fd=M)), and only the last pid= stands directly before the closing
// parenthesis with its fd, so N is read and not 1.
TEST(RealToolsTest, SsPidIsNeverTakenFromTheProcessName) {
  VANTOR_REQUIRE_TOOL("ss");
  // ss prints users:(("NAME",pid=N,fd=M)) with the name as the process set
  // it, cut at its first ')'.
  for (const std::string name : {"pid=1", "x\",pid=1,fd=3)", "\",pid=1,fd=3),(", "a(b,\"pid=1"}) {
    auto started = base::Process::Start({.argv = {"/usr/bin/python3", "-c", kNamedSocketChild, name}},
                                        {.input_pipe = true, .output = base::ChildOutput::Pipe()});
    ASSERT_TRUE(started.has_value()) << name;
    std::unique_ptr<base::Process> child = std::move(*started);
    // Unlike kSocketChild, this child closes its output after the port, so reading to the end
    // works and also tells that the sockets are ready.
    const std::optional<std::string> port = base::testing::ReadUntilClosed(child->output_fd(), std::chrono::seconds(30));
    ASSERT_TRUE(port.has_value() && !port->empty()) << name;

    base::RunOutput ss = base::testing::RunTool({"ss", "-H", "-a", "-n", "-t", "-p"});
    ASSERT_TRUE(ss.status);
    int seen = 0;
    for (const Connection& c : ParseTable("linux", ss.out)) {
      // Rows are picked by port, not by PID: the PID is what is being tested, and a wrong one must
      // show up as a failure instead of being filtered out.
      if (c.Local.Port != std::stoi(*port) && c.Remote.Port != std::stoi(*port)) continue;
      EXPECT_EQ(c.PID, child->pid()) << name;
      ++seen;
    }
    // The client end and the accepted end. Without this count, a table with no matching row would
    // pass.
    EXPECT_EQ(seen, 2) << name;
  }
}

// Returns the file's text by value; a caller that keeps views into it has to store the string
// first.
std::string fixture(const std::string& name) { return base::testing::ReadFile(std::string(TESTDATA_DIR) + "/" + name); }

TEST(FixturesTest, AuthLogLines) {
  const base::Time now = *base::Time::Parse("2026-12-16T11:20:00Z");
  std::vector<std::string> got;
  const std::string log = fixture("auth.log");  // the lines below are views into it
  for (std::string_view line : base::Split(log, '\n')) {
    if (auto o = TextRecord("id", line, now, "auth.log")) {
      got.push_back(o->Kind + " " + o->Source + " " + std::to_string(o->Port));
    }
  }
  // Lines that are no evidence leave no entry, and the rest keep the log's order. Sources are
  // copied as written: the kernel's long IPv6 form is not shortened, while the zone of the fe80::a
  // client is gone.
  EXPECT_EQ(got, (std::vector<std::string>{"failure 10.200.0.2 0", "failure 10.200.0.2 0", "failure fe80::a 0",
                                           "success 10.200.0.3 0",
                                           "failure 203.0.113.7 0", "failure 2001:db8::7 0",
                                           "port 198.51.100.8 23",
                                           "port 2001:0db8:0000:0000:0000:0000:0000:0009 161"}));
}

TEST(FixturesTest, RecordedTables) {
  const std::vector<Connection> ss = ParseTable("linux", fixture("ss.txt"));
  const std::vector<Connection> lsof = ParseLsof(fixture("lsof.txt"));
  ASSERT_EQ(ss.size(), 6u);
  ASSERT_EQ(lsof.size(), 6u);
  for (const auto* table : {&ss, &lsof}) {
    int outbound = 0;
    // Adds the flag as 0 or 1, so the sum is the number of outbound connections.
    for (const Connection& c : *table) outbound += c.Outbound;
    EXPECT_EQ(outbound, 3) << "one client end per listener";
  }
  EXPECT_EQ(ParseTable("windows", fixture("netstat-windows.txt")).size(), 2u);
  // Only a lower bound on the number of processes. The time passed in supplies just the zone
  // offset, and the start times are not checked here.
  EXPECT_GT(ParseProcesses(fixture("ps.txt"), base::Time::Now()).size(), 10u);
}

}  // namespace
}  // namespace ids

/*
 * Checks the port readers at three levels: splitEndpoint on single strings, each parser on a saved
 * tool output, and listeningPorts from command to capped list. The parser tests expect the tool's
 * own order with repeats, while the listeningPorts tests expect sorted and merged rows. Most run
 * on a scripted system; the cap test starts fake tools through Host.
 */
#include "internal/posture/ports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"
#include "internal/posture/posture_testing.h"

namespace posture {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using testing::fixture;

// Builds an expected record; the process is left empty for rows where the tool names none.
protocol::ListeningPort port(std::string protocol, std::string address, int number, std::string process = "") {
  return {
      .Protocol = std::move(protocol), .Address = std::move(address), .Port = number, .Process = std::move(process)};
}

TEST(SplitEndpoint, Examples) {
  struct Case {
    std::string text;
    // nullopt means that the text must be refused; the port is then not looked at.
    std::optional<std::string> address;
    int port = 0;
  };
  const std::vector<Case> cases = {
      {"*:22", "0.0.0.0", 22},
      {"[::1]:631", "::1", 631},
      {"127.0.0.53%lo:53", "127.0.0.53", 53},
      {"[fe80::1%en0]:5353", "fe80::1", 5353},
      {"[fe80::1]%d0:8080", "fe80::1", 8080},  // ss puts the zone after the bracket
      {"[fe80::1]%eth0.5:546", "fe80::1", 546},
      {"[%x]:80", std::nullopt},
      {"[fe80::1]%:80", "fe80::1", 80},
      {"127.0.0.1.631", "127.0.0.1", 631},
      {"  0.0.0.0:65535 \n", "0.0.0.0", 65535},
      {"[]:80", "0.0.0.0", 80},
      {":80", std::nullopt},
      {"[::]:22", "::", 22},
      {"[::ffff:192.0.2.1]:8080", "::ffff:192.0.2.1", 8080},
      {"*:*", std::nullopt},
      {"*:0", std::nullopt},
      {"*:65536", std::nullopt},
      {"*:+80", std::nullopt},
      {"*:0080x", std::nullopt},
      {"localhost:80", std::nullopt},
      {":", std::nullopt},
      {".5", std::nullopt},
      {"22", std::nullopt},
      {"", std::nullopt},
      {"%lo:53", std::nullopt},
      {"999.1.1.1:22", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = splitEndpoint(c.text);
    if (!c.address) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->address, *c.address) << c.text;
    EXPECT_EQ(got->port, c.port) << c.text;
  }
}

// The expected addresses carry no zone, and 5353 stays ahead of 8080 because the parser does not
// reorder.
TEST(ParseSS, LinkLocalListeners) {
  EXPECT_THAT(parseSS(fixture("ss-link-local.txt")),
              ElementsAre(port("udp", "fe80::1", 5353, "python3"), port("tcp", "fe80::1", 8080, "python3")));
}

// Port 53 comes before 22, as read. The udp row on 5353 shows that a socket without a process name
// is still reported.
TEST(ParseSS, ListeningSockets) {
  EXPECT_THAT(parseSS(fixture("ss.txt")),
              ElementsAre(port("tcp", "127.0.0.53", 53, "systemd-resolve"), port("tcp", "0.0.0.0", 22, "sshd"),
                          port("tcp", "::", 22, "sshd"), port("tcp", "::1", 631, "cupsd"),
                          port("udp", "127.0.0.53", 53, "systemd-resolve"), port("udp", "0.0.0.0", 5353),
                          port("udp", "fe80::1", 546, "dhclient")));
}

// Repeated rows for 22 and 5353 stay here; merging them is left to sortPorts. "mDNSRespo" is the
// name as lsof shortens it, to nine characters by default.
TEST(ParseLsof, ListeningSockets) {
  EXPECT_THAT(parseLsof(fixture("lsof.txt")),
              ElementsAre(port("tcp", "0.0.0.0", 22, "launchd"), port("tcp", "0.0.0.0", 22, "launchd"),
                          port("udp", "0.0.0.0", 5353, "mDNSRespo"), port("udp", "0.0.0.0", 5353, "mDNSRespo"),
                          port("tcp", "::1", 631, "cupsd"), port("tcp", "127.0.0.1", 631, "cupsd"),
                          port("udp", "fe80::1", 5353, "sharingd")));
}

// The rows give a process number and no name, so the process text is "pid " and that number.
TEST(ParseNetstat, ListeningSockets) {
  EXPECT_THAT(parseNetstat(fixture("netstat.txt")),
              ElementsAre(port("tcp", "0.0.0.0", 135, "pid 1234"), port("tcp", "0.0.0.0", 445, "pid 4"),
                          port("tcp", "::", 135, "pid 1234"), port("udp", "0.0.0.0", 500, "pid 4321"),
                          port("udp", "::", 500, "pid 4321"), port("udp", "fe80::1", 1900, "pid 2200")));
}

// The same fixture gives seven rows in the parser test and five here: the second launchd row and
// the second mDNSRespo row are merged away.
TEST(ListeningPorts, SortedWithoutRepeats) {
  testing::ScriptedSystem system;
  // Scripted output is looked up by the whole command line, so a changed option in listeningPorts
  // makes this test fail.
  system.commands["lsof -nP -iTCP -sTCP:LISTEN -iUDP"] = fixture("lsof.txt");
  EXPECT_THAT(listeningPorts(system, "darwin"),
              ElementsAre(port("tcp", "0.0.0.0", 22, "launchd"), port("tcp", "127.0.0.1", 631, "cupsd"),
                          port("tcp", "::1", 631, "cupsd"), port("udp", "0.0.0.0", 5353, "mDNSRespo"),
                          port("udp", "fe80::1", 5353, "sharingd")));
}

// The port outranks the protocol, so tcp 21 leads; within port 22 tcp precedes udp, and '0' sorts
// before ':'.
TEST(ListeningPorts, ZeroAddressSortsBeforeIPv6) {
  std::vector<protocol::ListeningPort> ports = {port("tcp", "::", 22), port("udp", "0.0.0.0", 22),
                                                port("tcp", "0.0.0.0", 22), port("tcp", "0.0.0.0", 21)};
  sortPorts(ports);
  EXPECT_THAT(ports, ElementsAre(port("tcp", "0.0.0.0", 21), port("tcp", "0.0.0.0", 22), port("tcp", "::", 22),
                                 port("udp", "0.0.0.0", 22)));
}

// With nothing scripted each command fails. Four platform words leave three commands in the
// record, since "other" runs none.
TEST(ListeningPorts, FailuresGiveNothing) {
  testing::ScriptedSystem system;
  for (const char* platform : {"darwin", "linux", "windows", "other"}) {
    EXPECT_THAT(listeningPorts(system, platform), IsEmpty()) << platform;
  }
  EXPECT_THAT(system.ran, ElementsAre("lsof -nP -iTCP -sTCP:LISTEN -iUDP", "ss -H -l -n -t -u -p", "netstat -a -n -o"));
}

// 600 listeners from the fake tools: the 500 with the lowest ports, ties by
// protocol and address.
TEST(ListeningPorts, CappedAfterSorting) {
  std::string lsof = "COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\n";
  std::string netstat;
  // Counting down puts the highest ports first, so a cap applied before sorting would keep the
  // wrong rows.
  for (int i = 600; i >= 1; --i) {
    const std::string number = std::to_string(1000 + (i + 1) / 2);
    const std::string host = i % 2 ? "127.0.0.1" : "::1";
    // The protocol must be the eighth field and the address the ninth, where parseLsof reads them;
    // the type column is not read, so IPv4 can stand on the ::1 rows too.
    lsof += "srv " + std::to_string(i) + " root 3u IPv4 0x1 0t0 TCP " + (i % 2 ? host : "[" + host + "]") + ":" +
            number + " (LISTEN)\n";
    netstat +=
        "  UDP    " + (i % 2 ? host : "[" + host + "]") + ":" + number + "    *:*    " + std::to_string(i) + "\r\n";
  }
  testing::FakeTools tools;
  tools.dir().Write("lsof.out", lsof);
  tools.dir().Write("netstat.out", netstat);
  tools.Add("lsof", "exec /bin/cat '" + tools.dir().Path("lsof.out") + "'");
  tools.Add("netstat", "exec /bin/cat '" + tools.dir().Path("netstat.out") + "'");
  for (const char* platform : {"darwin", "windows"}) {
    std::vector<protocol::ListeningPort> got = listeningPorts(Host(), platform);
    // Stops here on a wrong size, because front() and back() need a filled list.
    ASSERT_EQ(got.size(), 500u) << platform;
    EXPECT_EQ(got.front().Port, 1001);
    EXPECT_EQ(got.front().Address, "127.0.0.1");
    EXPECT_EQ(got[1].Address, "::1");
    // 500 rows at two per port cover 250 ports, 1001 to 1250, and ::1 is the later of each pair.
    EXPECT_EQ(got.back().Port, 1250);
    EXPECT_EQ(got.back().Address, "::1");
  }
}

}  // namespace
}  // namespace posture

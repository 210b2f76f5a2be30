/*
 * Tests the poll from its smallest parts to whole polls. Most cases put a ScriptedRunner behind
 * HostSource, which answers commands from a table, so parsing, order of commands and error texts
 * can be checked on any machine. The journal, command runner and route tests start real processes,
 * with fake tools on the path or inside network namespaces. The authentication log tests write
 * real files in a temporary directory and call authLogs repeatedly, because its result depends on
 * what earlier calls have read.
 */
#include "internal/ids/source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"
#include "internal/enforce/enforce_testing.h"
#include "internal/enforce/netns_testing.h"
#include "internal/host/processes.h"
#include "internal/ids/command_runner.h"

namespace ids {
namespace {

using enforce::Step;
using enforce::StepOutput;
using enforce::testing::FakeTools;
using enforce::testing::PlanText;
using enforce::testing::ScriptedRunner;
using ::testing::HasSubstr;

const base::Time kLogNow = base::Time::Unix(1709629621);  // 2024-03-05T09:07:01Z

// Dereferences the parse result unchecked, so it is meant for literals that are known to parse.
base::Time at(const char* rfc3339) { return *base::Time::Parse(rfc3339); }

// The Linux inventory of gateways through runner, with no interfaces.
HostSource::Inventory gatewayInventory(std::shared_ptr<enforce::OutputRunner> runner) {
  HostSource source("linux", std::move(runner));
  // With no interfaces listed, Protected holds nothing but gateways, and the expected lists need
  // no address of the machine that runs the test.
  source.interfaces = [] { return base::Result<std::vector<host::Interface>>(std::vector<host::Interface>{}); };
  return source.safety(base::Context());
}

// An inventory that protects exactly protect or, when protect is empty,
// is incomplete with error.
void expectInventory(const HostSource::Inventory& inventory, const std::vector<std::string>& protect,
                     const std::string& error, const std::string& name) {
  if (protect.empty()) {
    // A failed ASSERT leaves only this helper, so the caller's loop goes on with its next case;
    // name tells which case failed.
    ASSERT_TRUE(inventory.Error.has_value()) << name;
    EXPECT_EQ(inventory.Error->message(), error) << name;
  } else {
    // The message behind << is evaluated only when the expectation fails, which is when Error does
    // hold a value.
    EXPECT_FALSE(inventory.Error.has_value()) << name << ": " << inventory.Error->message();
    EXPECT_EQ(inventory.Protected, protect) << name;
  }
}

TEST(AuthTimeTest, Stamps) {
  const base::Time now = at("2024-03-05T09:07:01+01:00");
  struct Case {
    std::string line;
    base::Time now;
    std::optional<std::string> want;
  };
  // With now on Mar 5, "Mar 15" lies ten days ahead and falls back to 2023, while "Mar  6
  // 09:00:00" is a few minutes short of a day ahead and stays in 2024. "Mar  5 9:06:59" fails
  // because the one-digit hour shifts the colons out of their columns, and "Mar  5 09:06" is
  // shorter than the 15 characters of a stamp.
  const Case cases[] = {
      {"2024-03-05T09:07:00.123456+01:00 web sshd[1]: x", now, "2024-03-05T09:07:00.123456+01:00"},
      {"Mar  5 09:06:59 web sshd[1]: x", now, "2024-03-05T09:06:59+01:00"},
      {"Mar 15 09:06:59 web sshd[1]: x", now, "2023-03-15T09:06:59+01:00"},
      {"Dec 31 23:59:59 web sshd[1]: x", at("2024-01-01T00:00:10Z"), "2023-12-31T23:59:59Z"},
      {"Mar  6 09:00:00 within a day ahead", now, "2024-03-06T09:00:00+01:00"},
      {"Feb 30 10:00:00 no such day", now, std::nullopt},
      {"Mar  5 9:06:59 x", now, std::nullopt},
      {"Mar  5 09:06", now, std::nullopt},
      {"Foo  5 09:06:59 x", now, std::nullopt},
      {"", now, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<base::Time> got = authTime(c.line, c.now);
    // A case without want expects the line to be refused, not to get some default time.
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.line;
    } else {
      ASSERT_TRUE(got.has_value()) << c.line;
      EXPECT_EQ(got->Format(), *c.want) << c.line;
    }
  }
}

// A source whose commands answer from a table by program name; a program
// without an answer fails.
std::shared_ptr<ScriptedRunner> scripted(std::map<std::string, std::string> answers) {
  // Captures answers by value, because the runner is used long after this function has returned.
  return std::make_shared<ScriptedRunner>([answers](const Step& step) {
    auto found = answers.find(step.Name);
    if (found == answers.end()) return StepOutput{.status = base::Fail(step.Name + ": no disponible")};
    return StepOutput{.output = found->second};
  });
}

// Three interfaces, one for each rule of the inventory: a loopback, one that is up with an address
// of both families, and one that is down.
std::vector<host::Interface> someInterfaces() {
  // Builds the string byte by byte, since most of these addresses contain zero bytes, at which a
  // plain literal would end.
  auto raw = [](std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += static_cast<char>(b);
    return s;
  };
  return {{.Name = "lo", .Up = true, .Loopback = true,
           .Addresses = {{.IP = raw({127, 0, 0, 1}), .HasMask = true, .PrefixLength = 8}}},
          {.Name = "en0", .Up = true,
           .Addresses = {{.IP = raw({10, 0, 0, 2}), .HasMask = true, .PrefixLength = 24},
                         {.IP = raw({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}), .HasMask = true,
                          .PrefixLength = 64}}},
          {.Name = "en1", .Up = false, .Addresses = {{.IP = raw({10, 9, 0, 2}), .HasMask = true, .PrefixLength = 16}}}};
}

constexpr char kLsof[] =
    "COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\n"
    "worm 4242 root 6u IPv4 0x1 0t0 TCP 10.0.0.2:50001->10.0.0.9:445 (ESTABLISHED)\n";
constexpr char kPs[] = "4242 Tue Mar  5 09:07:00 2024 /tmp/worm\n";

TEST(PollTest, DarwinReadsOnlyTheTable) {
  auto runner = std::make_shared<ScriptedRunner>([](const Step& step) {
    if (step.Name == "lsof") return StepOutput{.output = kLsof};
    if (step.Name == "ps") return StepOutput{.output = kPs};
    // Both route queries run netstat and differ only in their last argument, the family.
    if (step.Args.back() == "inet") {
      return StepOutput{.output = "Routing tables\n\nInternet:\nDestination Gateway Flags Netif\n"
                                  "default 10.0.0.1 UGScg en0\n127 127.0.0.1 UCS lo0\n"};
    }
    return StepOutput{.output = "Internet6:\ndefault fe80::1%en0 UGcg en0\n"};
  });
  HostSource source("darwin", runner);
  source.interfaces = [] { return base::Result<std::vector<host::Interface>>(someInterfaces()); };
  Cursor cursor;
  Sample sample = source.Poll(base::Context(), kLogNow.UTC(), cursor);
  // The order is part of the check: the inventory is read before the TCP table, and ps comes after
  // lsof, whose PIDs it explains.
  EXPECT_EQ(PlanText(runner->Steps),
            "netstat [-rn] [-f] [inet]\nnetstat [-rn] [-f] [inet6]\nlsof [-nP] [-iTCP]\nps [-axo] [pid=,lstart=,comm=]\n");
  EXPECT_TRUE(sample.Records.empty());
  EXPECT_TRUE(sample.Errors.empty());
  EXPECT_EQ(sample.Limit, "solo tabla TCP");
  EXPECT_FALSE(sample.SafetyError.has_value());
  EXPECT_EQ(sample.Protected,
            (std::vector<std::string>{"127.0.0.1", "10.0.0.2", "2001:db8::2", "10.9.0.2", "10.0.0.1", "fe80::1"}));
  std::vector<std::string> lan;
  for (const Prefix& p : sample.LAN) lan.push_back(p.Text());
  EXPECT_EQ(lan, (std::vector<std::string>{"10.0.0.0/24", "2001:db8::/64"}));
  ASSERT_EQ(sample.Connections.size(), 1u);
  // The name in lsof's own output is "worm"; the full path shows that the value from ps has
  // replaced it.
  EXPECT_EQ(sample.Connections[0].Process, "/tmp/worm");
  EXPECT_EQ(sample.Connections[0].StartedAt, at("2024-03-05T09:07:00Z"));
  EXPECT_TRUE(sample.Connections[0].Outbound);
}

TEST(PollTest, InventoryFailures) {
  struct Case {
    std::string platform;
    std::map<std::string, std::string> answers;
    std::string error;
  };
  // Each answer serves all calls of that program, so both netstat families see the same text. The
  // two zero next hops on Windows are skipped, and with no interfaces Protected stays empty, hence
  // the error; beside a real gateway the zero one does no harm. The value "{}" parses as JSON but
  // is no list.
  const Case cases[] = {
      {"darwin", {{"netstat", "default link#4 UCSg en0\n"}}, "gateway no interpretable"},
      {"darwin", {{"netstat", "Internet:\n10.0.0/24 link#4 UCS en0\n"}},
       "sin inventario completo de IP propias/gateways; bloqueo suspendido"},
      {"darwin", {}, "netstat: no disponible"},
      {"windows", {{"powershell", "0.0.0.0\r\n::\r\n"}},
       "sin inventario completo de IP propias/gateways; bloqueo suspendido"},
      {"windows", {{"powershell", "10.0.0.1\r\n0.0.0.0\r\n"}}, ""},
      {"linux", {{"ip", "not json"}}, "*"},
      {"linux", {{"ip", "{}"}}, "*"},
  };
  for (const Case& c : cases) {
    HostSource source(c.platform, scripted(c.answers));
    source.interfaces = [] { return base::Result<std::vector<host::Interface>>(std::vector<host::Interface>{}); };
    HostSource::Inventory inventory = source.safety(base::Context());
    if (c.error.empty()) {
      EXPECT_FALSE(inventory.Error.has_value()) << inventory.Error->message();
      EXPECT_EQ(inventory.Protected, std::vector<std::string>{"10.0.0.1"});
    } else {
      ASSERT_TRUE(inventory.Error.has_value()) << c.platform << " " << c.error;
      // "*" asks for some error without fixing its words; in the first of these cases the text
      // comes from the JSON parser.
      if (c.error != "*") {
        EXPECT_EQ(inventory.Error->message(), c.error);
      }
    }
  }
  HostSource broken("linux", scripted({}));
  broken.interfaces = [] { return base::Result<std::vector<host::Interface>>(base::Fail("sin interfaces")); };
  // The error is that of the interface listing and not of the runner, which has no answers at all:
  // the listing fails before any command is run.
  EXPECT_EQ(broken.safety(base::Context()).Error->message(), "sin interfaces");
}

TEST(PollTest, PsFailureLeavesNoConnections) {
  auto runner = scripted({{"netstat", "default 10.0.0.1 UGScg en0\n"}, {"lsof", kLsof}});
  HostSource source("darwin", runner);
  Cursor cursor;
  Sample sample = source.Poll(base::Context(), kLogNow, cursor);
  EXPECT_TRUE(sample.Connections.empty());
  ASSERT_EQ(sample.Errors.size(), 1u);
  // lsof did answer, so the empty connection list shows that the table is given up when ps fails.
  EXPECT_EQ(sample.Errors[0].message(), "TCP: ps: no disponible");

  // Takes for granted a machine that is not Windows, where the event reader itself fails; that
  // gives the first of the two errors, and the missing process list the second.
  HostSource windows("windows", scripted({{"netstat", "  TCP 10.0.0.2:1 10.0.0.9:445 ESTABLISHED 4\r\n"},
                                          {"powershell", "10.0.0.1"}}));
  sample = windows.Poll(base::Context(), kLogNow, cursor);
  EXPECT_TRUE(sample.Connections.empty());
  ASSERT_EQ(sample.Errors.size(), 2u);
  EXPECT_EQ(sample.Errors[0].message(), "Security: solo en Windows");
  EXPECT_TRUE(sample.Errors[1].Is(host::ErrNoProcessList()));

  HostSource other("plan9", scripted({}));
  sample = other.Poll(base::Context(), kLogNow, cursor);
  // The runner is never asked on this platform. The incomplete inventory does not raise the count,
  // because it is reported in SafetyError.
  ASSERT_EQ(sample.Errors.size(), 1u);
  EXPECT_EQ(sample.Errors[0].message(), "TCP: plataforma IDS no compatible");
}

// The journal, through a fake journalctl and the real command runner.

constexpr char kFakeJournal[] = R"(
case "$*" in
  *"--since 2024-03-05 09:07:01 UTC _UID=0 _COMM=sshd _COMM=sshd-session + _UID=0 _SYSTEMD_UNIT=ssh.service _SYSTEMD_UNIT=sshd.service + _TRANSPORT=kernel")
    [ "$LC_ALL" = C ] || exit 9
    echo '{"__CURSOR":"c1","__REALTIME_TIMESTAMP":"1709629620000000","SYSLOG_IDENTIFIER":"sshd","MESSAGE":"Failed password for root from 203.0.113.9 port 1 ssh2"}'
    echo
    echo '-- No entries --'
    echo '{"__CURSOR":"c2","__REALTIME_TIMESTAMP":"1709629620500000","SYSLOG_IDENTIFIER":"sshd-session","MESSAGE":[70,97,105,108,101,100,32,112,97,115,115,119,111,114,100,32,102,111,114,32,255,32,102,114,111,109,32,50,48,51,46,48,46,49,49,51,46,49,48,32,112,111,114,116,32,49]}'
    echo '{"__CURSOR":"c3","__REALTIME_TIMESTAMP":"1709629620600000","SYSLOG_IDENTIFIER":"sudo","MESSAGE":"Failed password for root from 203.0.113.9 port 1 ssh2"}'
    ;;
  *"--after-cursor c3 "*)
    echo '{"__CURSOR":"c4","__REALTIME_TIMESTAMP":"1709629621000000","_TRANSPORT":"kernel","MESSAGE":"SVIDS IN=eth0 SRC=198.51.100.8 DST=10.0.0.2 PROTO=TCP DPT=23"}'
    echo '{"__CURSOR":"","__REALTIME_TIMESTAMP":"1"}'
    ;;
  *) echo "unexpected: $*" >&2; exit 3 ;;
esac
)";

TEST(JournalTest, ReadsOnFromTheCursor) {
  FakeTools tools;
  tools.Add("journalctl", kFakeJournal);
  HostSource source("linux", std::make_shared<CommandRunner>());
  Cursor cursor;
  source.Poll(base::Context(), kLogNow, cursor);  // sets the start time
  // fresh has no start time yet, so with an empty cursor its first poll must ask with --since at
  // kLogNow, the one time the fake journalctl accepts.
  cursor = {};
  HostSource fresh("linux", std::make_shared<CommandRunner>());
  // Points the fallback at a file that does not exist, so the logs of the machine that runs the
  // test cannot add records.
  fresh.authPaths = {tools.dir().Path("none")};
  Sample first = fresh.Poll(base::Context(), kLogNow, cursor);
  // Three entries are printed but the one from sudo is no evidence, although its message equals
  // the first one's. The blank line and "-- No entries --" between them are passed over.
  ASSERT_EQ(first.Records.size(), 2u) << (first.Errors.empty() ? "" : first.Errors[0].message());
  EXPECT_EQ(first.Records[0], (Observation{.ID = "c1", .Kind = "failure", .Source = "203.0.113.9",
                                           .Sensor = "journald", .At = base::Time::Unix(1709629620).Local()}));
  // The byte array holds a 255 in the user name, which no valid UTF-8 text can contain, and the
  // address behind it must still be found.
  EXPECT_EQ(first.Records[1].Source, "203.0.113.10") << "a MESSAGE that is not UTF-8 comes as bytes";
  EXPECT_EQ(first.Records[1].At, base::Time::Unix(1709629620, 500000000).Local());
  EXPECT_EQ(cursor.Journal, "c3") << "the cursor follows every entry, evidence or not";
  // Other steps of the poll may fail here for want of their tools, so only errors that speak of
  // the journal are ruled out.
  for (const base::Error& e : first.Errors) EXPECT_THAT(e.message(), ::testing::Not(HasSubstr("journal")));

  Sample second = fresh.Poll(base::Context(), kLogNow.Add(std::chrono::seconds(2)), cursor);
  // The entry before the broken one is kept: a failure ends the reading but does not discard what
  // was read.
  ASSERT_EQ(second.Records.size(), 1u);
  EXPECT_EQ(second.Records[0].Kind, "port");
  EXPECT_EQ(second.Records[0].Port, 23);
  // At least two, since the TCP table may add an error of its own; the log errors come first
  // because the logs are read first.
  ASSERT_GE(second.Errors.size(), 2u);
  EXPECT_EQ(second.Errors[0].message(), "journal (sshd/nft): journal sin cursor/timestamp");
  EXPECT_EQ(second.Errors[1].message(), "auth.log/secure no legibles; sin fallback sshd");
  EXPECT_EQ(cursor.Journal, "") << "a failing journal clears the cursor";
}

TEST(JournalTest, MissingJournalFallsBackToAuthLog) {
  base::testing::TempDir dir;
  // Leaves only the temporary directory on the path, so journalctl cannot be found, and neither
  // can the commands of the later steps.
  base::testing::ScopedEnv path("PATH", dir.path().string());
  HostSource source("linux", std::make_shared<CommandRunner>());
  source.authPaths = {dir.Path("auth.log")};
  // The file must exist before the first poll. That poll notes its size, 0, and so the line
  // appended later counts as new.
  dir.Write("auth.log", "");
  Cursor cursor{.Journal = "old"};
  Sample sample = source.Poll(base::Context(), kLogNow, cursor);
  ASSERT_FALSE(sample.Errors.empty());
  EXPECT_THAT(sample.Errors[0].message(), ::testing::StartsWith("journal (sshd/nft): journalctl: "));
  EXPECT_TRUE(sample.Errors[0].Is(base::ExecNotFound()));
  // The old cursor is dropped even though the journal could not be run at all.
  EXPECT_EQ(cursor.Journal, "");

  std::ofstream(dir.Path("auth.log"), std::ios::app)
      << "Mar  5 09:07:02 web sshd[5]: Failed password for x from 203.0.113.9 port 1 ssh2\n";
  // journalctl is still missing, so this poll falls back again and now finds the appended line
  // behind the noted offset.
  sample = source.Poll(base::Context(), kLogNow.Add(std::chrono::seconds(2)), cursor);
  ASSERT_EQ(sample.Records.size(), 1u);
  EXPECT_EQ(sample.Records[0].Sensor, "auth.log");
}

// Authentication logs.

class AuthLogTest : public ::testing::Test {
 protected:
  // The first path does not exist, so each test that keeps these paths also checks that authLogs
  // goes on to the next one.
  AuthLogTest() : source_("linux", std::make_shared<ScriptedRunner>()) { source_.authPaths = {missing(), log()}; }
  std::string missing() const { return dir_.Path("missing.log"); }
  std::string log() const { return dir_.Path("auth.log"); }
  void append(const std::string& text) { std::ofstream(log(), std::ios::app) << text; }
  // For tests that expect success; those that expect an error call authLogs themselves. Each call
  // moves the file's tail on, so the order of append and read matters.
  std::vector<Observation> read() {
    HostSource::Evidence got = source_.authLogs(kLogNow);
    EXPECT_FALSE(got.Error.has_value()) << got.Error->message();
    return got.Records;
  }
  static std::string failed(const std::string& source) {
    return "2024-03-05T09:07:00Z web sshd[5]: Failed password for x from " + source + " port 1 ssh2\n";
  }

  base::testing::TempDir dir_;
  HostSource source_;
};

TEST_F(AuthLogTest, FirstSightThenNewLinesAndPartialLines) {
  append(failed("203.0.113.1"));
  EXPECT_TRUE(read().empty()) << "earlier history is not replayed";
  // Three pieces in one chunk: a full line of evidence, a line without a time, and the start of a
  // line whose end has not been written yet.
  append(failed("203.0.113.2") + "undated line\n" + "Mar  5 09:07:00 web sshd[5]: Accepted password for x from ");
  std::vector<Observation> got = read();
  // The undated line is skipped and the unfinished one held back, although its text already says
  // "Accepted password".
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Source, "203.0.113.2");
  EXPECT_EQ(got[0].Sensor, "auth.log");
  struct stat st {};
  ASSERT_EQ(::stat(log().c_str(), &st), 0);
  // Computed as authLogs does it, in nanoseconds. The file has not been written since that read,
  // so both see the same time.
  const int64_t mtime = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  EXPECT_EQ(got[0].ID, fmt::format("{}:{}:{}:0", log(), mtime, failed("203.0.113.1").size()));

  // Has no time of its own; it becomes evidence only when joined to the beginning kept from the
  // previous call.
  append("203.0.113.3 port 2 ssh2\n");
  got = read();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Kind, "success");
  EXPECT_EQ(got[0].Source, "203.0.113.3");
}

TEST_F(AuthLogTest, RotationAndTruncationStartOver) {
  // 1001 bytes, more than the line written after the rotation, so an offset carried over to the
  // new file would lie beyond its end.
  append(std::string(1000, 'x') + "\n");
  read();
  // The old file lives on under its new name, so the one created next cannot have the same inode
  // number.
  std::filesystem::rename(log(), dir_.Path("auth.log.1"));
  append(failed("203.0.113.4"));
  std::vector<Observation> got = read();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Source, "203.0.113.4");

  // Truncated and grown again, to less than was read before.
  std::filesystem::resize_file(log(), 0);
  // Same file, so only the size can tell. This line is 9 bytes shorter than the one read before,
  // as it lacks "web " and " ssh2", so the size falls below the offset.
  append("2024-03-05T09:07:00Z sshd[5]: Failed password for x from 203.0.113.5 port 1\n");
  got = read();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Source, "203.0.113.5");
}

TEST_F(AuthLogTest, ReadsOneMebibytePerPoll) {
  // Opening for append creates the file even though nothing is written; the read after it notes
  // size 0.
  append("");
  read();
  const std::string line = failed("203.0.113.6");
  std::string text;
  while (text.size() < (3u << 20) - line.size()) text += line;
  // The loop stops just below 3 MiB, so three reads of 1 MiB each are enough and the third still
  // finds something.
  append(text);
  const size_t lines = text.size() / line.size();
  size_t total = 0;
  for (int poll = 0; poll < 3; ++poll) {
    size_t got = read().size();
    EXPECT_GT(got, 0u);
    total += got;
  }
  // The 1 MiB limits need not fall on line ends. An exact total shows that a line cut there is
  // joined again, neither lost nor counted twice.
  EXPECT_EQ(total, lines);
  EXPECT_TRUE(read().empty());
}

TEST_F(AuthLogTest, OverlongLineIsDropped) {
  append("");
  read();
  // More than the 65536 bytes allowed for an unfinished line, and without a line feed.
  append(std::string(70000, 'a'));
  HostSource::Evidence got = source_.authLogs(kLogNow);
  ASSERT_TRUE(got.Error.has_value());
  EXPECT_EQ(got.Error->message(), "auth: línea demasiado larga");
  // The line feed ends what is left of the long line. As its text was dropped, an empty undated
  // line remains, and the evidence behind it is read as usual.
  append("\n" + failed("203.0.113.7"));
  std::vector<Observation> after = read();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].Source, "203.0.113.7");
}

TEST_F(AuthLogTest, NotARegularFileIsPassedOver) {
  // A FIFO with no writer would block an ordinary open for reading, so this test would hang if the
  // open were to wait.
  ASSERT_EQ(::mkfifo(missing().c_str(), 0600), 0);
  append("");
  read();
  append(failed("203.0.113.8"));
  std::vector<Observation> got = read();
  ASSERT_EQ(got.size(), 1u) << "the FIFO neither blocks nor hides the next log";
  // Now the FIFO is the only path: there is nothing to read, but the open succeeded, so no error
  // about unreadable logs is expected.
  source_.authPaths = {missing()};
  EXPECT_FALSE(source_.authLogs(kLogNow).Error.has_value()) << "an opened log counts as readable";
}

TEST_F(AuthLogTest, NoReadableLog) {
  source_.authPaths = {missing()};
  HostSource::Evidence got = source_.authLogs(kLogNow);
  ASSERT_TRUE(got.Error.has_value());
  EXPECT_EQ(got.Error->message(), "auth.log/secure no legibles; sin fallback sshd");
}

// The command runner.

TEST(CommandRunnerTest, EnvironmentInputAndErrors) {
  CommandRunner runner;
  // The shell must print C and not this value: the runner sets the locale of its children, which
  // keeps the output in the form the parsers know.
  base::testing::ScopedEnv lang("LC_ALL", "es_ES.UTF-8");
  StepOutput ok = runner.Output(base::Context(), {.Name = "sh", .Args = {"-c", "echo $LC_ALL; cat; echo err >&2"},
                                                  .Input = "ignored"});
  EXPECT_THAT(ok.status, base::testing::IsOk());
  // Neither the Input text, which cat would have printed, nor the line on standard error appears
  // in the output.
  EXPECT_EQ(ok.output, "C\n");

  // Writes 399 zeros and a 7 between blanks. After trimming, the first 300 characters are zeros
  // only, so the message must end before the 7.
  StepOutput failed = runner.Output(
      base::Context(), {.Name = "sh", .Args = {"-c", "echo out; printf '  %0400d  ' 7 >&2; exit 4"}});
  ASSERT_FALSE(failed.status);
  // The child did write "out" before it failed; the output of a failed command is not handed on.
  EXPECT_EQ(failed.output, "");
  EXPECT_THAT(failed.status.error().message(), ::testing::StartsWith("sh: "));
  EXPECT_THAT(failed.status.error().message(), ::testing::EndsWith(": " + std::string(300, '0')))
      << "standard error trimmed and cut to 300 bytes";
  EXPECT_NE(failed.status.error().As<base::ExitError>(), nullptr);
}

TEST(CommandRunnerTest, OutputOverEightMebibytesFails) {
  CommandRunner runner;
  // The limit must hold for both streams, so the same 9000000 bytes are sent first to standard
  // output and then to standard error.
  for (const char* stream : {"", ">&2"}) {
    const auto started = std::chrono::steady_clock::now();
    StepOutput big = runner.Output(
        base::Context(),
        {.Name = "sh", .Args = {"-c", fmt::format("head -c 9000000 /dev/zero {}; sleep 30", stream)}});
    ASSERT_FALSE(big.status) << stream;
    EXPECT_TRUE(big.status.error().Is(ErrOutputTooLarge())) << big.status.error().message();
    EXPECT_THAT(big.status.error().message(), ::testing::StartsWith("sh: IDS source exceeds 8 MiB: "));
    // The child would sleep for 30 seconds after writing, so returning within 20 means that the
    // runner did not wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << "the child was killed";
  }
  // Exactly 8 MiB, 8 times 1048576 bytes, is still accepted; only more than that fails.
  StepOutput exact = runner.Output(base::Context(), {.Name = "head", .Args = {"-c", "8388608", "/dev/zero"}});
  EXPECT_THAT(exact.status, base::testing::IsOk());
  EXPECT_EQ(exact.output.size(), 8388608u);
}

// Default routes through nexthop objects, in the forms ip prints when the
// kernel keeps the objects apart from the routes (nexthop_compat_mode=0):
// the route names only its object, "ip -j nexthop show" holds the gateways.
TEST(SafetyTest, NexthopObjects) {
  // Objects 1, 2 and 4 have gateways, 3 is a sound group, 5 is on-link and 6 a blackhole. The rest
  // are groups that must be refused: 7 mixes the families, 8 holds another group, and 9 names
  // object 10, which is not in the list.
  const std::string objects =
      R"([{"id":1,"gateway":"192.0.2.1","dev":"d0","scope":"link","flags":[]},)"
      R"({"id":2,"gateway":"192.0.2.9","dev":"d0","scope":"link","flags":[]},)"
      R"({"id":3,"group":[{"id":1},{"id":2,"weight":5}],"flags":[]},)"
      R"({"id":4,"gateway":"2001:db8::1","dev":"d0","scope":"link","flags":[]},)"
      R"({"id":5,"dev":"d0","scope":"host","flags":[]},{"id":6,"blackhole":null,"flags":[]},)"
      R"({"id":7,"group":[{"id":1},{"id":4}],"flags":[]},{"id":8,"group":[{"id":3}],"flags":[]},)"
      R"({"id":9,"group":[{"id":1},{"id":10}],"flags":[]}])";
  // Makes one default route for each character, so "56" gives two routes, through objects 5 and 6.
  // Ids used here must therefore have a single digit.
  auto through = [](std::string_view ids) {
    std::string routes;
    for (char id : ids) {
      routes += fmt::format(R"({}{{"dst":"default","nhid":{},"flags":[]}})", routes.empty() ? "" : ",", id);
    }
    return "[" + routes + "]";
  };
  const std::string gateway6 = R"([{"dst":"default","gateway":"2001:db8::1","dev":"d0","flags":[]}])";
  // As printed when the kernel copies the object into the route as well.
  const std::string copied =
      R"([{"dst":"default","nhid":3,"flags":[],"nexthops":[{"gateway":"192.0.2.1","dev":"d0","weight":1,"flags":[]},)"
      R"({"gateway":"192.0.2.9","dev":"d0","weight":5,"flags":[]}]}])";
  struct Case {
    const char* name;
    std::string v4, v6;
    std::optional<std::string> objects;  // none: "ip nexthop" fails
    std::vector<std::string> protect;    // empty: the inventory is incomplete
    const char* error = "";
  };
  // The protected lists follow the order of reading: all IPv4 gateways, then the IPv6 ones. The
  // copied case expects each gateway once, although it stands both in the route and in the object.
  // On-link and blackhole objects add nothing, so there only the IPv6 gateway is left.
  const Case cases[] = {
      {"a group and a single object", through("3"), through("4"), objects, {"192.0.2.1", "192.0.2.9", "2001:db8::1"}},
      {"a group beside a plain route", through("3"), gateway6, objects, {"192.0.2.1", "192.0.2.9", "2001:db8::1"}},
      {"the object copied into the route too", copied, gateway6, objects, {"192.0.2.1", "192.0.2.9", "2001:db8::1"}},
      {"on-link and blackhole objects", through("56"), gateway6, objects, {"2001:db8::1"}},
      {"an object that is not listed", through("0"), gateway6, objects, {}, "gateway no interpretable"},
      {"an IPv4 route through an IPv6 object", through("4"), gateway6, objects, {}, "gateway no interpretable"},
      {"a group with an IPv6 member", through("7"), gateway6, objects, {}, "gateway no interpretable"},
      {"a group of groups", through("8"), gateway6, objects, {}, "gateway no interpretable"},
      {"a group member that is not listed", through("9"), gateway6, objects, {}, "gateway no interpretable"},
      {"objects unreadable", through("3"), gateway6, std::nullopt, {}, "ip: no disponible"},
      {"objects not a list", through("3"), gateway6, "{}", {}, "nexthops de ip no son una lista JSON"},
  };
  const std::vector<std::string> listObjects = {"-j", "nexthop", "show"};
  for (const Case& c : cases) {
    // Keyed by the arguments, since all the commands here are the same program, ip. A list of
    // arguments without an answer fails like a command that cannot be run.
    std::map<std::vector<std::string>, std::string> answers = {{{"-j", "-4", "route", "show", "default"}, c.v4},
                                                               {{"-j", "-6", "route", "show", "default"}, c.v6}};
    if (c.objects) answers[listObjects] = *c.objects;
    auto runner = std::make_shared<ScriptedRunner>([answers](const Step& step) {
      auto found = answers.find(step.Args);
      if (found == answers.end()) return StepOutput{.status = base::Fail(step.Name + ": no disponible")};
      return StepOutput{.output = found->second};
    });
    expectInventory(gatewayInventory(runner), c.protect, c.error, c.name);
    // In the first case routes of both families name an object, so a second listing for IPv6 would
    // show up here. Cases that name none may have no listing at all.
    EXPECT_LE(std::ranges::count(runner->Steps, listObjects, &Step::Args), 1)
        << c.name << ": the objects are read once a poll";
  }
}

// Gateways over the real ip, run in the far side of a namespace pair whose
// default routes the case sets up.

TEST(SafetyTest, RealIpRoutes) {
  VANTOR_REQUIRE_ROOT();
  VANTOR_REQUIRE_TOOL("ip");
  VANTOR_REQUIRE_TOOL("sysctl");
  using Routes = std::vector<std::vector<std::string>>;  // "ip" arguments after "-n far"
  struct Case {
    const char* name;
    Routes routes;
    std::vector<std::string> protect;  // empty: the inventory is incomplete
    const char* error = "";
    bool objectsApart = false;  // routes name their nexthop objects only (nexthop_compat_mode=0)
  };
  // In the cases that fail, the IPv6 route is a plain one that could be read, so the error comes
  // from the IPv4 side. The two cases at the end repeat forms seen above, but with the objects
  // printed apart from the routes.
  const Case cases[] = {
      {"one gateway per family",
       {{"-4", "route", "add", "default", "via", "192.0.2.1"}, {"-6", "route", "add", "default", "via", "2001:db8::1"}},
       {"192.0.2.1", "2001:db8::1"}},
      {"no default route", {}, {}, "sin inventario completo de IP propias/gateways; bloqueo suspendido"},
      {"multipath beside a single gateway",
       {{"-4", "route", "add", "default", "nexthop", "via", "192.0.2.1", "nexthop", "via", "192.0.2.9"},
        {"-6", "route", "add", "default", "via", "2001:db8::1"}},
       {"192.0.2.1", "192.0.2.9", "2001:db8::1"}},
      {"multipath over a nexthop group",
       {{"nexthop", "add", "id", "1", "via", "192.0.2.1", "dev", "vfar"},
        {"nexthop", "add", "id", "2", "via", "192.0.2.9", "dev", "vfar"},
        {"nexthop", "add", "id", "3", "group", "1/2"},
        {"-4", "route", "add", "default", "nhid", "3"},
        {"-6", "route", "add", "default", "nexthop", "via", "2001:db8::1", "nexthop", "via", "2001:db8::9"}},
       {"192.0.2.1", "192.0.2.9", "2001:db8::1", "2001:db8::9"}},
      {"an IPv4 route through an IPv6 gateway",
       {{"-4", "route", "add", "default", "via", "inet6", "2001:db8::9", "dev", "vfar"},
        {"-6", "route", "add", "default", "via", "2001:db8::1"}},
       {},
       "gateway no interpretable"},
      {"one path through an IPv6 gateway",
       {{"-4", "route", "add", "default", "nexthop", "via", "192.0.2.1", "nexthop", "via", "inet6", "2001:db8::9",
         "dev", "vfar"},
        {"-6", "route", "add", "default", "via", "2001:db8::1"}},
       {},
       "gateway no interpretable"},
      {"a nexthop group printed apart beside a plain route",
       {{"nexthop", "add", "id", "1", "via", "192.0.2.1", "dev", "vfar"},
        {"nexthop", "add", "id", "2", "via", "192.0.2.9", "dev", "vfar"},
        {"nexthop", "add", "id", "3", "group", "1/2"},
        {"-4", "route", "add", "default", "nhid", "3"},
        {"-6", "route", "add", "default", "via", "2001:db8::1"}},
       {"192.0.2.1", "192.0.2.9", "2001:db8::1"},
       "",
       true},
      {"an IPv4 route through an IPv6 nexthop printed apart",
       {{"nexthop", "add", "id", "1", "via", "2001:db8::9", "dev", "vfar"},
        {"-4", "route", "add", "default", "nhid", "1"},
        {"-6", "route", "add", "default", "via", "2001:db8::1"}},
       {},
       "gateway no interpretable",
       true},
  };
  for (const Case& c : cases) {
    // Made anew for every case, so routes and nexthop objects of one case cannot reach the next.
    enforce::testing::NetnsPair net;
    ASSERT_TRUE(net.ok());
    if (c.objectsApart) {
      // A setting of the namespace: the machine's own stays as it is.
      base::RunOutput set = base::testing::RunTool(
          {"ip", "netns", "exec", net.far(), "sysctl", "-w", "net.ipv4.nexthop_compat_mode=0"});
      ASSERT_TRUE(set.status) << c.name << ": " << set.out << set.status.error().message();
    }
    // Takes a copy, because the command and the namespace are put in front of the arguments. The
    // order of the list matters: a nexthop must exist before a group or a route can name it.
    for (std::vector<std::string> route : c.routes) {
      route.insert(route.begin(), {"ip", "-n", net.far()});
      base::RunOutput added = base::testing::RunTool(route);
      ASSERT_TRUE(added.status) << c.name << ": " << added.out << added.status.error().message();
    }
    // Lives until the end of the case, so the replaced ip is in place while gatewayInventory runs
    // its commands.
    FakeTools tools;
    enforce::testing::RouteTool(tools, net.far(), "ip");
    expectInventory(gatewayInventory(std::make_shared<CommandRunner>()), c.protect, c.error, c.name);
  }
}

TEST(SafetyTest, ThisMachinesInterfaces) {
  auto listed = host::listInterfaces();
  ASSERT_TRUE(listed.has_value());
  for (const host::Interface& i : *listed) {
    for (const host::InterfaceAddress& a : i.Addresses) {
      // The length is given because the address contains zero bytes, at which a string made from
      // the literal alone would end.
      if (a.IP == std::string("\x7f\0\0\1", 4)) EXPECT_EQ(a.PrefixLength, 8) << "the prefix length of lo's address";
    }
  }

  // On this platform gateways runs no command and finds nothing, so the inventory is incomplete.
  // The own addresses are listed all the same, and they are what is checked here.
  HostSource source("plan9", scripted({}));
  HostSource::Inventory inventory = source.safety(base::Context());
  EXPECT_THAT(inventory.Protected, ::testing::Contains("127.0.0.1"));
  // The loopback address is protected but must not make its network a LAN.
  for (const Prefix& p : inventory.LAN) EXPECT_FALSE(p.Contains(*enforce::parseAddress("127.0.0.1")));
}

}  // namespace
}  // namespace ids

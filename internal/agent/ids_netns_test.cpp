// The IDS driver for real inside a network namespace of the test's own: the
// service loop polls the real ss, ps and ip there, SSH evidence comes from a
// stand-in journalctl that honours cursors, blocks go into nftables for real,
// and the events reach a test console listening on the namespace's loopback.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include "internal/agent/agent_testing.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/tools.h"
#include "internal/enforce/netns_testing.h"

namespace agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// journalctl for the SSH evidence in journal: everything without a cursor,
// and only what follows the entry of "--after-cursor X" with one.
std::string fakeJournalctl(const std::string& journal) {
  return "after=''\nprev=''\nfor a in \"$@\"; do [ \"$prev\" = --after-cursor ] && after=\"$a\"; prev=\"$a\"; done\n"
         "if [ -z \"$after\" ]; then cat '" + journal + "'; exit 0; fi\n"
         "awk -v c=\"\\\"__CURSOR\\\":\\\"$after\\\"\" 'found { print } index($0, c) { found = 1 }' '" + journal + "'\n";
}

// Ten failed SSH logins from each source, a second ago, cursors c1, c2, ...
std::string bruteForceJournal(const std::vector<std::string>& sources) {
  const int64_t micros = base::Time::Now().UnixNano() / 1000 - 1000000;
  std::string lines;
  int n = 0;
  for (const std::string& source : sources) {
    for (int i = 0; i < 10; ++i) {
      ++n;
      lines += "{\"__CURSOR\":\"c" + std::to_string(n) + "\",\"__REALTIME_TIMESTAMP\":\"" +
               std::to_string(micros + n) + "\",\"SYSLOG_IDENTIFIER\":\"sshd\",\"_PID\":\"42\",\"MESSAGE\":" +
               "\"Failed password for root from " + source + " port 4" + std::to_string(n) + " ssh2\"}\n";
    }
  }
  return lines;
}

std::string nftIn(const std::string& ns, std::vector<std::string> args) {
  std::vector<std::string> argv = {"ip", "netns", "exec", ns, "nft"};
  argv.insert(argv.end(), args.begin(), args.end());
  return base::testing::RunTool(argv).out;
}

// The position of text in the first check-in body that holds it; npos when none.
size_t inCheckins(const testconsole::Console& console, const std::string& text) {
  for (const auto& request : console.Requests("/v1/fleet/checkin")) {
    if (const size_t at = request.body.find(text); at != std::string::npos) return at;
  }
  return std::string::npos;
}

TEST(IDSNetnsTest, BruteForceBlockedForRealAndRemovedWhenOff) {
  VANTOR_REQUIRE_ROOT();
  for (const char* tool : {"nft", "ip", "ss", "ps", "awk"}) VANTOR_REQUIRE_TOOL(tool);
  enforce::testing::NetnsPair net;
  ASSERT_TRUE(net.ok());
  // The far side is the default gateway: its attacks are detected, never blocked.
  ASSERT_TRUE(
      base::testing::RunTool({"ip", "-n", net.near(), "route", "add", "default", "via", "192.0.2.2"}).status);

  base::testing::TempDir dir;
  enforce::testing::FakeTools tools;
  const std::string journal = dir.Write("journal.json", bruteForceJournal({"203.0.113.9", "192.0.2.2"}));
  tools.Add("journalctl", fakeJournalctl(journal));
  // nftables runs for real in the namespace; any other step is only recorded.
  auto runner = std::make_shared<enforce::testing::ScriptedRunner>([](const enforce::Step& step) {
    if (step.Name != "nft") return enforce::StepOutput{};
    return enforce::ExecRunner().Output(base::Context(), step);
  });

  enforce::testing::InNamespace(net.near(), [&] {
    testconsole::Console console(testconsole::PlainOptions());
    State state = testing::enrolledState(console);
    state.Policy = protocol::Policy{.Kind = "policy", .Version = 1};
    state.Policy->Document.IDS = {.Enabled = true, .Mode = "block"};
    auto made = Agent::New(std::move(state), dir.Path("agent/state.json"), runner);
    ASSERT_TRUE(made.has_value());
    Agent& agent = **made;
    agent.Platform = "linux";
    agent.HostsPath = dir.Write("hosts", "127.0.0.1 localhost\n");
    testing::fakeHost(agent);

    base::Context service;
    std::thread running([&] { (void)agent.Run(service); });
    for (int i = 0; i < 300 && inCheckins(console, "\"ids.blocked\"") == std::string::npos; ++i) ::usleep(100000);
    service.Cancel();
    running.join();

    const size_t detected = inCheckins(console, "\"kind\":\"ids.detected\"");
    const size_t blocked = inCheckins(console, "\"kind\":\"ids.blocked\"");
    ASSERT_NE(blocked, std::string::npos) << "no ids.blocked reached the console";
    EXPECT_LT(detected, blocked);
    EXPECT_NE(inCheckins(console, "Regla IDS temporal para 203.0.113.9"), std::string::npos);
    EXPECT_EQ(inCheckins(console, "Regla IDS temporal para 192.0.2.2"), std::string::npos);

    const std::string set = nftIn(net.near(), {"list", "set", "inet", "vantor_ids", "blocked4"});
    EXPECT_THAT(set, HasSubstr("203.0.113.9 timeout 5m"));
    EXPECT_THAT(set, Not(HasSubstr("192.0.2.2")));
    ASSERT_EQ(agent.State.IDSLeases.size(), 1u);
    EXPECT_EQ(agent.State.IDSLeases[0].IP, "203.0.113.9");
    EXPECT_EQ(agent.State.IDSCursor.Journal, "c20") << "the cursor follows the journal";

    // A restart drops the leases and the blocks.
    auto saved = Load(dir.Path("agent/state.json"));
    ASSERT_TRUE(saved.has_value());
    ASSERT_EQ(saved->IDSLeases.size(), 1u) << "the lease is on disk";
    EXPECT_EQ(saved->IDSLeases[0], agent.State.IDSLeases[0]);
    auto restarted = Agent::New(std::move(*saved), dir.Path("agent/state.json"), runner);
    ASSERT_TRUE(restarted.has_value());
    Agent& again = **restarted;
    again.Platform = "linux";
    testing::fakeHost(again);
    again.setLive(true);
    again.syncIDS(base::Context(), base::Time::Now());
    EXPECT_TRUE(again.State.IDSLeases.empty());
    EXPECT_THAT(nftIn(net.near(), {"list", "set", "inet", "vantor_ids", "blocked4"}), Not(HasSubstr("203.0.113.9")));

    // IDS off removes the table.
    again.State.Policy->Version = 2;
    again.State.Policy->Document.IDS.Enabled = false;
    again.syncIDS(base::Context(), base::Time::Now());
    EXPECT_EQ(again.modules().at("ids"), "apagado");
    EXPECT_THAT(nftIn(net.near(), {"list", "tables"}), Not(HasSubstr("vantor_ids")));
    EXPECT_FALSE(again.State.IDSOwned);
  });
}

}  // namespace
}  // namespace agent

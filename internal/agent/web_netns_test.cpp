// The DNS web filter for real on Linux: the agent works from the near side of
// a namespace pair, in a mount namespace of its own where a copy of
// resolv.conf is bound over /etc/resolv.conf; dnsmasq on the far side
// (192.0.2.2) is the original server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/agent/agent_testing.h"
#include "internal/agent/web_driver_testing.h"
#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/testing/eventually.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/tools.h"
#include "internal/enforce/hosts.h"
#include "internal/enforce/netns_testing.h"

namespace agent {
namespace {

using base::testing::ReadFile;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Compared as a whole after each restore, so the comment, search and options lines must come back
// too, and not just the server.
constexpr char kResolvConf[] = "# original\nsearch example.org\nnameserver 192.0.2.2\noptions edns0\n";
constexpr char kNetnsHosts[] = "127.0.0.1 localhost\n";

// Runs work on a task of its own inside the near namespace of net, with
// resolv.conf from work's folder bound over /etc/resolv.conf there.
void inNearSide(const enforce::testing::NetnsPair& net, const base::testing::TempDir& dir,
                const std::function<void()>& work) {
  // Runs on the near side of the pair; whatever work starts from there inherits both the network
  // and the mount namespace.
  enforce::testing::InNamespace(net.near(), [&] {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    // Makes every mount private before the bind. Where "/" is shared, as is common, the bind would
    // otherwise spread to the host's own mount namespace.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    // Reads and writes of /etc/resolv.conf now land in the copy in dir, which is why tests can
    // check that copy, even after the namespace is gone.
    ASSERT_EQ(::mount(dir.Path("resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
    work();
  });
}

// Runs the steps that write /etc/resolv.conf (bound to the test's copy) and
// only records every other one, so that nothing outside the namespaces changes.
class ResolvConfRunner final : public enforce::Runner {
 public:
  base::Status Run(const base::Context& context, const enforce::Step& step) override {
    // The match is exact: "tee" with this one path. Any other step, including "tee" with more
    // arguments, goes to the list below.
    if (step.Name == "tee" && step.Args == std::vector<std::string>{"/etc/resolv.conf"}) return exec_.Run(context, step);
    std::lock_guard lock(mu_);
    recorded_.push_back(step);
    // A recorded step reports success, so the agent carries on as if it had run.
    return {};
  }

 private:
  enforce::ExecRunner exec_;
  std::mutex mu_;
  std::vector<enforce::Step> recorded_;
};

// One answer of dig through the server at address, "" for none.
std::string dig(const std::string& server, const std::string& name) {
  return base::testing::RunTool({"dig", "@" + server, name, "A", "+short", "+time=2", "+tries=1"}).out;
}

// The first IPv4 address glibc's resolver gives for name, "" for none: it
// reads the /etc/resolv.conf of the calling task's mount namespace. The test
// names are in no hosts file, and mdns only answers ".local".
std::string getent(const std::string& name) {
  const std::string out = base::testing::RunTool({"getent", "ahostsv4", name}).out;
  // "getent" prints the address, then a socket type, on several lines; the cut keeps the first
  // address. With empty output nothing is found and substr gives "" back.
  return out.substr(0, out.find_first_of(" \t\n"));
}

// Whether a check-in carried an event of kind about domain.
bool reported(const testconsole::Console& console, std::string_view kind, std::string_view domain) {
  // Searches the raw bodies, so it relies on compact JSON with no space after the colon. Both
  // texts have to be in the same request, though not necessarily in the same event.
  for (const auto& request : console.Requests("/v1/fleet/checkin")) {
    if (request.body.find(fmt::format(R"("kind":"{}")", kind)) != std::string::npos &&
        request.body.find(fmt::format(R"("domain":"{}")", domain)) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Wraps a web section in a sealed policy, as the agent gets it from the console. Polling each
// second keeps the waits short, and each later policy in a test carries a higher version.
protocol::Envelope webPolicy(const testconsole::Console& console, int64_t version, protocol::WebPolicy web) {
  protocol::Policy policy{.Kind = "policy", .Version = version};
  policy.Document.PollSeconds = 1;
  policy.Document.Web = std::move(web);
  return console.Key().SealDocument(protocol::kFleetContext, policy);
}

// Shorthand for the common case: the given mode with blocked.test as the one blocked name.
protocol::Envelope webPolicy(const testconsole::Console& console, int64_t version, std::string mode) {
  return webPolicy(console, version, protocol::WebPolicy{.Mode = std::move(mode), .BlockedDomains = {"blocked.test"}});
}

// Holds the namespace pair and a folder with the copies of resolv.conf and hosts. Tests enter the
// near side with inNearSide and start the upstream there; they then either run the whole service
// through serve or make a single agent and call it directly.
class WebNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTOR_REQUIRE_ROOT();
    VANTOR_REQUIRE_TOOL("ip");
    VANTOR_REQUIRE_TOOL("dig");
    VANTOR_REQUIRE_TOOL("dnsmasq");
    // A bind over a link would land on its target, and the filter would
    // remove the link itself.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status("/etc/resolv.conf"))) {
      GTEST_SKIP() << "/etc/resolv.conf is not a plain file here";
    }
    dir_.Write("resolv.conf", kResolvConf);
    dir_.Write("hosts", kNetnsHosts);
  }

  // dnsmasq with fixed answers on the far side, ready once it answers.
  std::unique_ptr<base::Process> upstream() {
    // The empty configuration, "--no-resolv" and "--no-hosts" keep the host's own settings out, so
    // the fixed addresses are the answers. The process enters the far namespace through "ip netns
    // exec".
    auto started = base::Process::Start(
        {.argv = {"ip", "netns", "exec", net_.far(), "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                  "--no-resolv", "--no-hosts", "--user=root", "--pid-file=", "--listen-address=192.0.2.2",
                  "--bind-interfaces", "--port=53", "--address=/blocked.test/198.51.100.10",
                  "--address=/allowed.test/198.51.100.20",
                  "--address=/ads.test/198.51.100.30", "--address=/track.test/198.51.100.40"}});
    EXPECT_TRUE(started.has_value());
    if (!started) return nullptr;
    EXPECT_TRUE(base::testing::Eventually([] { return dig("192.0.2.2", "allowed.test") == "198.51.100.20\n"; }));
    return std::move(*started);
  }
  std::string resolvConf() const { return ReadFile(dir_.Path("resolv.conf")); }

  // An agent outside the service (inside inNearSide) that has just applied
  // mode "dns" blocking blocked.test; null when it could not be made.
  std::unique_ptr<Agent> startDNSOutsideService() {
    auto agent = testing::offlineAgent(dir_, std::make_shared<ResolvConfRunner>(), "linux");
    if (!agent) return nullptr;
    agent->State.Policy = protocol::Policy{.Kind = "policy", .Version = 1};
    agent->State.Policy->Document.Web = {.Mode = "dns", .BlockedDomains = {"blocked.test"}};
    // Marks the agent live although no service loop runs; without it the DNS modes are only
    // simulated.
    agent->setLive(true);
    // One pass is enough: the policy is already in the state, so no console is needed.
    agent->syncWeb(base::Context());
    return agent;
  }

  // Starts mode "dns" on an agent outside the service (inside inNearSide)
  // and expects the status want, with no snapshot and no filter left.
  void expectRefused(const std::string& want) {
    auto agent = startDNSOutsideService();
    ASSERT_TRUE(agent);
    EXPECT_EQ(testing::webModule(*agent), want);
    // A refusal must leave nothing to undo: no saved settings and no running filter.
    EXPECT_FALSE(agent->State.DNS.has_value());
    EXPECT_FALSE(agent->web.has_value());
  }

  // Runs the service of an agent of a test console on the near side, the
  // upstream answering, with the web policy first makes; check runs once
  // the system points at the filter. Then "off" must give resolv.conf back.
  void serve(const std::function<protocol::WebPolicy(testconsole::Console&)>& first,
             const std::function<void(testconsole::Console&)>& check) {
    inNearSide(net_, dir_, [&] {
      auto server = upstream();
      ASSERT_TRUE(server);
      testconsole::Console console(testconsole::PlainOptions());
      // The standing answer carries no policy. A queued check-in delivers one, and later polls go
      // back to this answer.
      console.Stand("/v1/fleet/checkin", {.body = R"({"commands":null,"policy":null,"update":null,"pollSeconds":1})"});
      // The policy is made before the agent starts, so feeds that first sets up on the console are
      // there when the agent asks for them.
      console.QueueCheckin({.Policy = webPolicy(console, 1, first(console)), .PollSeconds = 1});
      auto agent = testing::consoleAgent(console, dir_, std::make_shared<ResolvConfRunner>());
      ASSERT_TRUE(agent);
      const base::Context context;
      // The thread is created inside the near side on purpose: it inherits the network and mount
      // namespaces of the task that starts it.
      std::thread service([&] { (void)agent->Run(context); });
      if (base::testing::Eventually([&] { return resolvConf().find("nameserver 127.0.0.1\n") != std::string::npos; })) {
        check(console);
      } else {
        // Records the failure and goes on, because the steps below must still stop and join the
        // service; destroying a thread that was not joined would end the whole program.
        ADD_FAILURE() << "resolv.conf never pointed at the filter:\n" << resolvConf();
      }
      // Version 100 is above any that check sends, so this "off" comes last.
      console.QueueCheckin({.Policy = webPolicy(console, 100, "off"), .PollSeconds = 1});
      EXPECT_TRUE(base::testing::Eventually([&] { return resolvConf() == kResolvConf; })) << resolvConf();
      // Cancelling first is what lets Run return; the join would otherwise wait on it.
      context.Cancel();
      service.join();
    });
    // The saved settings must be gone from disk as well, once they have been restored.
    EXPECT_THAT(ReadFile(dir_.Path("state.json")), Not(HasSubstr("\"dns\": {")));
  }

  enforce::testing::NetnsPair net_;
  base::testing::TempDir dir_;
};

TEST_F(WebNetnsTest, DNSModeFiltersAndOffGivesResolvConfBack) {
  ASSERT_TRUE(net_.ok());
  inNearSide(net_, dir_, [&] {
    auto server = upstream();
    ASSERT_TRUE(server);
    testconsole::Console console(testconsole::PlainOptions());
    console.Stand("/v1/fleet/checkin", {.body = R"({"commands":null,"policy":null,"update":null,"pollSeconds":1})"});
    console.QueueCheckin({.Policy = webPolicy(console, 1, "dns"), .PollSeconds = 1});
    auto agent = testing::consoleAgent(console, dir_, std::make_shared<ResolvConfRunner>());
    ASSERT_TRUE(agent);
    const base::Context context;
    std::thread service([&] { (void)agent->Run(context); });

    EXPECT_TRUE(base::testing::Eventually([&] { return resolvConf().find("nameserver 127.0.0.1\n") != std::string::npos; }))
        << resolvConf();
    // The filter is placed ahead of the original server, and the search line is kept.
    EXPECT_THAT(resolvConf(), HasSubstr("\nnameserver 127.0.0.1\nnameserver 192.0.2.2\nsearch example.org\n"));
    // A blocked name gets the loopback address, while other names are passed on to the upstream.
    EXPECT_EQ(dig("127.0.0.1", "blocked.test"), "127.0.0.1\n");
    EXPECT_EQ(dig("127.0.0.1", "allowed.test"), "198.51.100.20\n");
    // Goes through /etc/resolv.conf instead of naming a server, which shows that ordinary programs
    // in this namespace do reach the filter.
    EXPECT_EQ(getent("blocked.test"), "127.0.0.1");
    EXPECT_EQ(getent("allowed.test"), "198.51.100.20");
    // The event travels with a later check-in, so it has to be waited for.
    EXPECT_TRUE(base::testing::Eventually([&] { return reported(console, "web.blocked", "blocked.test"); }));

    console.QueueCheckin({.Policy = webPolicy(console, 2, "off"), .PollSeconds = 1});
    EXPECT_TRUE(base::testing::Eventually([&] { return resolvConf() == kResolvConf; })) << resolvConf();
    context.Cancel();
    service.join();
    // Looks for the absence of the upstream's address, so whatever "dig" prints when nothing
    // answers is accepted.
    EXPECT_THAT(dig("127.0.0.1", "allowed.test"), Not(HasSubstr("198.51.100.20")));
  });
  EXPECT_THAT(ReadFile(dir_.Path("state.json")), Not(HasSubstr("\"dns\": {")));
}

TEST_F(WebNetnsTest, AdsAndTrackingBlocksAreNotReported) {
  ASSERT_TRUE(net_.ok());
  serve(
      [](testconsole::Console& console) {
        console.Stand("/feeds/ads.txt", {.body = "||ads.test^\n", .content_type = "text/plain"});
        console.Stand("/feeds/tracking.txt", {.body = "||track.test^\n", .content_type = "text/plain"});
        return protocol::WebPolicy{
            .Mode = "dns",
            .BlockedDomains = {"blocked.test"},
            .Feeds = {{.Name = "ads", .URL = console.URL() + "/feeds/ads.txt", .Category = "ads"},
                      {.Name = "tracking", .URL = console.URL() + "/feeds/tracking.txt", .Category = "tracking"}}};
      },
      [&](testconsole::Console& console) {
        for (const char* quiet : {"ads.test", "track.test"}) {
          // The filter starts before the feeds have been fetched and built, so these names may get
          // their real address at first.
          EXPECT_TRUE(base::testing::Eventually([&] { return dig("127.0.0.1", quiet) == "127.0.0.1\n"; })) << quiet;
          EXPECT_EQ(getent(quiet), "127.0.0.1") << quiet;
        }
        // Blocks are reported in order: once this one arrived, the quiet
        // ones before it would have too.
        EXPECT_EQ(dig("127.0.0.1", "blocked.test"), "127.0.0.1\n");
        EXPECT_TRUE(base::testing::Eventually([&] { return reported(console, "web.blocked", "blocked.test"); }));
        for (const char* quiet : {"ads.test", "track.test"}) {
          EXPECT_FALSE(reported(console, "web.blocked", quiet)) << quiet;
          EXPECT_FALSE(reported(console, "web.audited", quiet)) << quiet;
        }
      });
}

TEST_F(WebNetnsTest, AuditModeAnswersAndReports) {
  ASSERT_TRUE(net_.ok());
  serve([](testconsole::Console&) {
          return protocol::WebPolicy{.Mode = "dns-audit", .BlockedDomains = {"blocked.test"}};
        },
        [&](testconsole::Console& console) {
          EXPECT_EQ(dig("127.0.0.1", "blocked.test"), "198.51.100.10\n");
          EXPECT_EQ(getent("blocked.test"), "198.51.100.10");
          EXPECT_EQ(dig("127.0.0.1", "allowed.test"), "198.51.100.20\n");
          EXPECT_TRUE(base::testing::Eventually([&] { return reported(console, "web.audited", "blocked.test"); }));
          // The audited event has already arrived, so a wrong "web.blocked" for the same query
          // should show by now.
          EXPECT_FALSE(reported(console, "web.blocked", "blocked.test"));
        });
}

TEST_F(WebNetnsTest, HostsModeGivesResolvConfBackAndWritesTheBlock) {
  ASSERT_TRUE(net_.ok());
  serve([](testconsole::Console&) { return protocol::WebPolicy{.Mode = "dns", .BlockedDomains = {"blocked.test"}}; },
        [&](testconsole::Console& console) {
          const auto hosts = [&] { return ReadFile(dir_.Path("hosts")); };
          const protocol::WebPolicy hostsMode{.Mode = "hosts",
                                              .BlockedDomains = {"blocked.test", "*.wild.example", "bad.123"}};
          console.QueueCheckin({.Policy = webPolicy(console, 2, hostsMode), .PollSeconds = 1});
          EXPECT_TRUE(base::testing::Eventually([&] { return resolvConf() == kResolvConf; })) << resolvConf();
          // The expected file is rendered from the names that can be carried: the wildcard is
          // reduced to wild.example and bad.123 is left out. The checks after it look at the text
          // directly, so they do not depend on the renderer alone.
          const auto want = enforce::RenderHosts(kNetnsHosts, {"blocked.test", "wild.example"});
          ASSERT_TRUE(want.has_value());
          EXPECT_TRUE(base::testing::Eventually([&] { return hosts() == *want; })) << hosts();
          EXPECT_THAT(hosts(), HasSubstr("www.wild.example"));
          EXPECT_THAT(hosts(), Not(HasSubstr("bad.123")));
          EXPECT_TRUE(base::testing::Eventually([&] {
            for (const auto& request : console.Requests("/v1/fleet/checkin")) {
              // The status is a JSON string inside the body, so its quotes arrive escaped, and the
              // backslashes are part of the text searched for.
              if (request.body.find(R"(nombres omitidos en hosts: \"bad.123\")") != std::string::npos) return true;
            }
            return false;
          }));
          console.QueueCheckin({.Policy = webPolicy(console, 3, "off"), .PollSeconds = 1});
          EXPECT_TRUE(base::testing::Eventually([&] { return hosts() == kNetnsHosts; })) << hosts();
          // The settings are already restored, so the final "off" in serve finds resolv.conf as it
          // should be.
          EXPECT_EQ(resolvConf(), kResolvConf);
        });
}

TEST_F(WebNetnsTest, CleanupGivesResolvConfBack) {
  ASSERT_TRUE(net_.ok());
  inNearSide(net_, dir_, [&] {
    auto server = upstream();
    ASSERT_TRUE(server);
    auto agent = startDNSOutsideService();
    ASSERT_TRUE(agent);
    EXPECT_THAT(testing::webModule(*agent), StartsWith("activo: dns"));
    EXPECT_THAT(resolvConf(), HasSubstr("nameserver 127.0.0.1\n"));
    EXPECT_EQ(dig("127.0.0.1", "blocked.test"), "127.0.0.1\n");

    // Cleanup must undo everything on its own, with no policy "off" before it.
    EXPECT_TRUE(agent->Cleanup(base::Context()).has_value());
    EXPECT_EQ(resolvConf(), kResolvConf);
    EXPECT_FALSE(agent->State.DNS.has_value());
    EXPECT_FALSE(agent->web.has_value());
    EXPECT_EQ(ReadFile(dir_.Path("hosts")), kNetnsHosts);
    // The agent is still alive here, so it is Cleanup that stopped the resolver, and not the
    // agent's destruction.
    EXPECT_THAT(dig("127.0.0.1", "allowed.test"), Not(HasSubstr("198.51.100.20")));
  });
}

TEST_F(WebNetnsTest, AnotherServerOnPort53LeavesTheSystemAlone) {
  ASSERT_TRUE(net_.ok());
  inNearSide(net_, dir_, [&] {
    // Started without "ip netns exec", so it runs in the near namespace, on the very address and
    // port the filter wants.
    auto other = base::Process::Start(
        {.argv = {"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                  "--user=root", "--pid-file=", "--listen-address=127.0.0.1", "--bind-interfaces", "--port=53",
                  "--address=/other.test/192.0.2.99"}});
    ASSERT_TRUE(other.has_value());
    // Waits for an answer, so the port is certainly held before the agent tries it.
    ASSERT_TRUE(base::testing::Eventually([] { return dig("127.0.0.1", "other.test") == "192.0.2.99\n"; }));

    expectRefused(
        "no disponible: el puerto 53 ya lo usa otro servidor DNS de este equipo; el DNS del sistema no se toca");
  });
  // The whole copy is compared: the refusal has to come before the first write.
  EXPECT_EQ(ReadFile(dir_.Path("resolv.conf")), kResolvConf);
  EXPECT_THAT(ReadFile(dir_.Path("state.json")), Not(HasSubstr("\"dns\": {")));
}

TEST_F(WebNetnsTest, AWebServerOnPort80LeavesTheSystemAlone) {
  ASSERT_TRUE(net_.ok());
  inNearSide(net_, dir_, [&] {
    // Listens from this task's own namespace, so port 80 of the host is not involved. No upstream
    // is started, as the refusal does not need one.
    base::UniqueFd web(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{
        .sin_family = AF_INET, .sin_port = htons(80), .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    ASSERT_EQ(::bind(web.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(web.get(), 1), 0);
    expectRefused(
        "no disponible: el puerto 80 ya lo usa un servidor web de este equipo; el DNS del sistema no se toca");
    // The filter that failed let port 53 go.
    base::UniqueFd dns(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // The same address is used again with just the port changed. The bind succeeds only if no
    // other socket still holds UDP port 53 there.
    addr.sin_port = htons(53);
    EXPECT_EQ(::bind(dns.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "port 53 still taken";
  });
  EXPECT_EQ(ReadFile(dir_.Path("resolv.conf")), kResolvConf);
  EXPECT_THAT(ReadFile(dir_.Path("state.json")), Not(HasSubstr("\"dns\": {")));
}

}  // namespace
}  // namespace agent

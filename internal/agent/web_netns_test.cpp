// The DNS web filter for real on Linux: the agent works from the near side of
// a namespace pair, in a mount namespace of its own where a copy of
// resolv.conf is bound over /etc/resolv.conf; dnsmasq on the far side
// (192.0.2.2) is the original server.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/agent/agent_testing.h"
#include "internal/agent/web_driver_testing.h"
#include "internal/base/exec.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/tools.h"
#include "internal/enforce/netns_testing.h"

namespace agent {
namespace {

using base::testing::ReadFile;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr char kResolvConf[] = "# original\nsearch example.org\nnameserver 192.0.2.2\noptions edns0\n";

// Runs work on a task of its own inside the near namespace of net, with
// resolv.conf from work's folder bound over /etc/resolv.conf there.
void inNearSide(const enforce::testing::NetnsPair& net, const base::testing::TempDir& dir,
                const std::function<void()>& work) {
  enforce::testing::InNamespace(net.near(), [&] {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(::mount(dir.Path("resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
    work();
  });
}

// Runs the steps that write /etc/resolv.conf (bound to the test's copy) and
// only records every other one, so that nothing outside the namespaces changes.
class ResolvConfRunner final : public enforce::Runner {
 public:
  base::Status Run(const base::Context& context, const enforce::Step& step) override {
    if (step.Name == "tee" && step.Args == std::vector<std::string>{"/etc/resolv.conf"}) return exec_.Run(context, step);
    std::lock_guard lock(mu_);
    recorded_.push_back(step);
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

// Polls done every 100 ms for at most limit.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  for (auto waited = 0ms; waited < limit; waited += 100ms) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

protocol::Envelope webPolicy(const testconsole::Console& console, int64_t version, std::string mode) {
  protocol::Policy policy{.Kind = "policy", .Version = version};
  policy.Document.PollSeconds = 1;
  policy.Document.Web = {.Mode = std::move(mode), .BlockedDomains = {"blocked.test"}};
  return console.Key().SealDocument(protocol::kFleetContext, policy);
}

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
    dir_.Write("hosts", "127.0.0.1 localhost\n");
  }

  // dnsmasq with fixed answers on the far side, ready once it answers.
  std::unique_ptr<base::Process> upstream() {
    auto started = base::Process::Start(
        {.argv = {"ip", "netns", "exec", net_.far(), "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                  "--no-resolv", "--no-hosts", "--user=root", "--pid-file=", "--listen-address=192.0.2.2",
                  "--bind-interfaces", "--port=53", "--address=/blocked.test/198.51.100.10",
                  "--address=/allowed.test/198.51.100.20"}});
    EXPECT_TRUE(started.has_value());
    if (!started) return nullptr;
    EXPECT_TRUE(eventually([] { return dig("192.0.2.2", "allowed.test") == "198.51.100.20\n"; }));
    return std::move(*started);
  }
  std::string resolvConf() const { return ReadFile(dir_.Path("resolv.conf")); }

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

    EXPECT_TRUE(eventually([&] { return resolvConf().find("nameserver 127.0.0.1\n") != std::string::npos; }))
        << resolvConf();
    EXPECT_THAT(resolvConf(), HasSubstr("\nnameserver 127.0.0.1\nnameserver 192.0.2.2\nsearch example.org\n"));
    EXPECT_EQ(dig("127.0.0.1", "blocked.test"), "127.0.0.1\n");
    EXPECT_EQ(dig("127.0.0.1", "allowed.test"), "198.51.100.20\n");
    const auto reported = [&] {
      for (const auto& request : console.Requests("/v1/fleet/checkin")) {
        if (request.body.find(R"("kind":"web.blocked")") != std::string::npos &&
            request.body.find(R"("domain":"blocked.test")") != std::string::npos) {
          return true;
        }
      }
      return false;
    };
    EXPECT_TRUE(eventually(reported));

    console.QueueCheckin({.Policy = webPolicy(console, 2, "off"), .PollSeconds = 1});
    EXPECT_TRUE(eventually([&] { return resolvConf() == kResolvConf; })) << resolvConf();
    context.Cancel();
    service.join();
    EXPECT_THAT(dig("127.0.0.1", "allowed.test"), Not(HasSubstr("198.51.100.20")));
  });
  EXPECT_THAT(ReadFile(dir_.Path("state.json")), Not(HasSubstr("\"dns\": {")));
}

TEST_F(WebNetnsTest, AnotherServerOnPort53LeavesTheSystemAlone) {
  ASSERT_TRUE(net_.ok());
  inNearSide(net_, dir_, [&] {
    auto other = base::Process::Start(
        {.argv = {"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                  "--user=root", "--pid-file=", "--listen-address=127.0.0.1", "--bind-interfaces", "--port=53",
                  "--address=/other.test/192.0.2.99"}});
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE(eventually([] { return dig("127.0.0.1", "other.test") == "192.0.2.99\n"; }));

    auto agent = testing::offlineAgent(dir_, std::make_shared<ResolvConfRunner>(), "linux");
    ASSERT_TRUE(agent);
    agent->State.Policy = protocol::Policy{.Kind = "policy", .Version = 1};
    agent->State.Policy->Document.Web = {.Mode = "dns", .BlockedDomains = {"blocked.test"}};
    agent->setLive(true);
    agent->syncWeb(base::Context());
    EXPECT_EQ(testing::webModule(*agent),
              "no disponible: el puerto 53 ya lo usa otro servidor DNS de este equipo; el DNS del sistema no se toca");
    EXPECT_FALSE(agent->State.DNS.has_value());
    EXPECT_FALSE(agent->web.has_value());
  });
  EXPECT_EQ(ReadFile(dir_.Path("resolv.conf")), kResolvConf);
  EXPECT_THAT(ReadFile(dir_.Path("state.json")), Not(HasSubstr("\"dns\": {")));
}

}  // namespace
}  // namespace agent

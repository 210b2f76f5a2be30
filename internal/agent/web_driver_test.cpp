/*
 * Runs an offline agent through the web policy's modes and checks what it leaves behind: the
 * status text, the hosts file, the recorded commands and the queued events. A fixture scripts the
 * clock, the VPN check and the DNS queries, so a test sets a policy, calls syncWeb, then moves the
 * clock or the VPN text before calling recheckVPN. Rule builds come back over a channel and take
 * effect once finishWebRules gets them. Plain tests cover picking feeds, deciding when they are
 * due, building rules and recognising a taken port. The DNS tests bind real ports, inside a
 * private network namespace.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "internal/agent/agent_testing.h"
#include "internal/agent/web_driver.h"
#include "internal/agent/web_driver_testing.h"
#include "internal/base/errno_error.h"
#include "internal/base/files.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"
#include "internal/enforce/enforce_testing.h"
#include "internal/testconsole/console.h"

namespace agent {
namespace {

using base::testing::ReadFile;
using enforce::testing::ScriptedRunner;
using testing::eventsOf;
using testing::webModule;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The tests compare the whole file with this text, so the user's comment line and the final
// newline must survive both writing and removing the block.
constexpr char kHosts[] = "127.0.0.1 localhost\n# the user's own line\n";
// Expected for both DNS modes whether the runner is dry or the agent is not live; one missing
// condition is enough.
constexpr char kNotLive[] = "simulado: el filtro DNS solo corre con el servicio";
// The scripted answer to "-listnetworkserviceorder". The service name "Wi-Fi" in it is the one
// that turns up in kInstall and kRestore.
constexpr char kWiFi[] = "(1) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n";

// Keeps the feeds' order, so an ElementsAre over the result checks the order as well as the
// choice.
std::vector<std::string> names(const std::vector<protocol::WebFeed>& feeds) {
  std::vector<std::string> out;
  for (const auto& feed : feeds) out.push_back(feed.Name);
  return out;
}

// The "networksetup" steps a runner saw, as "arg arg ..." lines.
std::vector<std::string> dnsSteps(const ScriptedRunner& runner) {
  std::vector<std::string> out;
  for (const auto& step : runner.Steps) {
    // Other commands are skipped, so an exact match on the result speaks for the DNS settings
    // alone.
    if (step.Name != "networksetup") continue;
    std::string line;
    for (const auto& arg : step.Args) line += (line.empty() ? "" : " ") + arg;
    out.push_back(line);
  }
  return out;
}

// A socket of type bound to 127.0.0.1:port (listening when a stream).
base::UniqueFd bound(int type, uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, type, 0));
  sockaddr_in sa{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}};
  // EXPECT and not ASSERT, because an ASSERT returns without a value and this function has to
  // return one. A failed bind is recorded and the descriptor is still handed back.
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  // A datagram socket holds its port by the bind alone; the stream socket also listens, as a web
  // server would.
  if (type == SOCK_STREAM) {
    EXPECT_EQ(::listen(fd.get(), 4), 0);
  }
  // The port stays taken for as long as the caller keeps this object, which is how a test chooses
  // when to free it.
  return fd;
}

// Shared ground for the driver tests. The agents from make hold lambdas that point back at this
// fixture, so an agent must not outlive it; the tests keep theirs in local variables.
class WebDriverTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_.Write("hosts", kHosts); }

  // A linux agent over runner whose policy's web section is web, its VPN
  // check and DNS settings scripted, its clock at now_.
  std::unique_ptr<Agent> make(std::shared_ptr<enforce::Runner> runner, protocol::WebPolicy web,
                              std::string platform = "darwin") {
    // The default platform "darwin" is what makes the DNS changes "networksetup" steps, which
    // dnsSteps then picks out.
    auto agent = testing::offlineAgent(dir_, std::move(runner), std::move(platform));
    // The policy is optional and has to exist before its web section can be filled in here or
    // changed later by setMode.
    agent->State.Policy = protocol::Policy{.Kind = "policy", .Version = 1};
    agent->State.Policy->Document.Web = std::move(web);
    // Reads now_ at each call, so a test moves the agent's time by assigning now_, with no
    // sleeping.
    agent->env.now = [this] { return now_; };
    agent->Log = log_.Func();
    // An empty text means that no VPN was found. Each call is counted, so tests can prove when a
    // check was skipped.
    agent->findVPN = [this](const base::Context&) -> base::Result<std::string> {
      ++vpnChecks_;
      return vpn_;
    };
    agent->dnsCommand = [this](const base::Context&, std::string_view name,
                               const std::vector<std::string>& args) -> base::Result<std::string> {
      // Only the listing of services counts as a read, so one pass over the settings adds one to
      // reads_ however many services are then queried.
      if (name == "networksetup" && args == std::vector<std::string>{"-listnetworkserviceorder"}) {
        ++reads_;
        return std::string(kWiFi);
      }
      // Any other query gets the original DNS server, the address that later shows up as the
      // filter's upstream and as the restore target.
      if (name == "networksetup") return std::string("192.0.2.53\n");
      // Commands other than "networksetup" succeed with no output.
      return std::string();
    };
    return agent;
  }
  // Changes the stored policy and nothing else; the agent acts on it at the next syncWeb. The
  // policy must already be set, as make does.
  void setMode(Agent& agent, std::string mode) { agent.State.Policy->Document.Web.Mode = std::move(mode); }
  std::string hosts() const { return ReadFile(dir_.Path("hosts")); }

  base::testing::TempDir dir_;
  testing::LogLines log_;
  // Stands still unless a test moves it, so limits such as 59 s against 60 s can be tested
  // exactly.
  base::Time now_ = base::Time::Now();
  // What the scripted VPN check returns; empty for no VPN.
  std::string vpn_;
  int vpnChecks_ = 0;
  int reads_ = 0;
  const base::Context ctx_;
};

TEST_F(WebDriverTest, DryRunsAndAnAgentOutsideTheServiceChangeNothing) {
  // The block already in the file names old.example while the policy asks for new.example, so both
  // a removal ("off") and a rewrite ("hosts") would change the text and be caught.
  const std::string withBlock =
      std::string(kHosts) + "# BEGIN Sentrovane managed block\n0.0.0.0 old.example\n# END Sentrovane managed block\n";
  struct Case {
    std::string mode;
    bool dry;
    std::string status;
  };
  // The empty mode gives the same status as "hosts". The two DNS modes appear twice, once for each
  // condition that stops them.
  const Case cases[] = {
      {"off", true, "apagado"},     {"hosts", true, "simulado"}, {"", true, "simulado"},
      {"dns", true, kNotLive},      {"dns-audit", true, kNotLive},
      {"dns", false, kNotLive},     {"dns-audit", false, kNotLive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + (c.dry ? " dry" : " not live"));
    dir_.Write("hosts", withBlock);
    // Kept under its own name so its steps can be checked after the run. In the dry cases a
    // DryRunner takes its place and this one sees no step.
    auto scripted = std::make_shared<ScriptedRunner>();
    std::shared_ptr<enforce::Runner> runner = scripted;
    if (c.dry) runner = std::make_shared<enforce::DryRunner>();
    auto agent = make(runner, {.Mode = c.mode, .BlockedDomains = {"new.example"}});
    // Each case lacks exactly one condition: a dry run is marked live, and a case with a recording
    // runner is marked not live. A change made in either would therefore point to the one check
    // that failed.
    agent->setLive(c.dry);
    agent->syncWeb(ctx_);
    agent->recheckVPN(ctx_);
    EXPECT_EQ(webModule(*agent), c.status);
    EXPECT_EQ(hosts(), withBlock);
    EXPECT_TRUE(scripted->Steps.empty());
    EXPECT_FALSE(agent->State.DNS.has_value());
    EXPECT_FALSE(agent->web.has_value());
    // The counters belong to the fixture and are not reset between cases, so zero here also covers
    // the cases before this one.
    EXPECT_EQ(vpnChecks_ + reads_, 0);
    EXPECT_TRUE(agent->State.Pending.empty());
  }
}

// A mode the agent does not know must not fall back to another mode: it yields an error status
// that quotes the mode, one event, and no change to the system.
TEST_F(WebDriverTest, UnknownModeIsReportedAndChangesNothing) {
  auto runner = std::make_shared<ScriptedRunner>();
  auto agent = make(runner, {.Mode = "proxy", .BlockedDomains = {"a.example"}});
  agent->setLive(true);
  agent->syncWeb(ctx_);
  EXPECT_EQ(webModule(*agent), "error: modo de control web desconocido: \"proxy\"");
  ASSERT_EQ(eventsOf(*agent, "module.error").size(), 1u);
  EXPECT_EQ(hosts(), kHosts);
  EXPECT_TRUE(runner->Steps.empty());
}

// Names the local policy accepts but the hosts block cannot carry are left
// out and reported, and the rest of the block is written.
TEST_F(WebDriverTest, HostsModeWritesWhatItCanAndNamesTheRest) {
  auto agent = make(std::make_shared<ScriptedRunner>(),
                    {.Mode = "hosts",
                     .BlockedDomains = {"*.wild.example", "wild.example", "bad.123", "ok.example", "*.bad.123"},
                     .AllowedDomains = {"ignored.example"}});
  agent->syncWeb(ctx_);
  EXPECT_EQ(hosts(), std::string(kHosts) +
                         "# BEGIN Sentrovane managed block\n"
                         "0.0.0.0 wild.example\n:: wild.example\n0.0.0.0 www.wild.example\n:: www.wild.example\n"
                         "0.0.0.0 ok.example\n:: ok.example\n0.0.0.0 www.ok.example\n:: www.ok.example\n"
                         "# END Sentrovane managed block\n");
  // The omitted names are quoted as the policy wrote them and in its order, so the wildcard form
  // is listed separately. Together they raise one event.
  EXPECT_EQ(webModule(*agent), "error: nombres omitidos en hosts: \"bad.123\", \"*.bad.123\"");
  ASSERT_EQ(eventsOf(*agent, "module.error").size(), 1u);

  // An empty mode behaves as "hosts". With a list that can be written in full, the earlier error
  // gives way to "activo".
  setMode(*agent, "");
  agent->State.Policy->Document.Web.BlockedDomains = {"ok.example"};
  agent->syncWeb(ctx_);
  EXPECT_EQ(webModule(*agent), "activo");

  setMode(*agent, "off");
  agent->syncWeb(ctx_);
  // Removing the block gives back the seed text byte for byte.
  EXPECT_EQ(hosts(), kHosts);
  EXPECT_EQ(webModule(*agent), "apagado");
}

TEST_F(WebDriverTest, MissingHostsFileFailsOnlyWhenABlockIsWanted) {
  std::filesystem::remove(dir_.Path("hosts"));
  auto agent = make(std::make_shared<ScriptedRunner>(), {.Mode = "hosts", .BlockedDomains = {"a.example"}});
  agent->syncWeb(ctx_);
  EXPECT_THAT(webModule(*agent), StartsWith("error: examinar " + dir_.Path("hosts")));
  // Neither pass has a name to block: "hosts" comes with an empty list and "off" wants no block. A
  // missing file is then no error, and it must not be created either.
  for (const char* mode : {"hosts", "off"}) {
    agent->State.Policy->Document.Web = {.Mode = mode};
    agent->syncWeb(ctx_);
    EXPECT_THAT(webModule(*agent), ::testing::Not(StartsWith("error"))) << mode;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("hosts")));
}

TEST(PortTakenTest, SystemErrorOrItsText) {
  // The system error that the next cases wrap and join, so that the search has to go through
  // causes and joined errors.
  const base::Error inUse = base::ErrnoError("listen udp 127.0.0.1:53: bind", EADDRINUSE);
  struct Case {
    base::Error error;
    bool taken;
  };
  // The joined case puts another error first, so looking at the first one alone would miss it. The
  // two plain texts carry no errno and are recognised by wording, one of them with a capital "A".
  // A refused permission, or a message that merely speaks of a busy port, does not count.
  const Case cases[] = {
      {inUse, true},
      {base::Error::Wrap("escucha DNS en 127.0.0.1:53", inUse), true},
      {base::Error::Join({base::ErrnoError("bind", EADDRNOTAVAIL), inUse}), true},
      {base::Error("listen tcp 127.0.0.1:80: bind: Address already in use"), true},
      {base::Error("Only one usage of each socket address (protocol/network address/port) is normally permitted"),
       true},
      {base::ErrnoError("listen udp 127.0.0.1:53: bind", EACCES), false},
      {base::Error("puerto 53 ocupado"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(portTaken(c.error), c.taken) << c.error.message();
  // The two sentinels must be found through a cause and must stay distinct, because ports 53 and
  // 80 lead to different status texts.
  EXPECT_TRUE(base::Error::WithCause("x", errPort53Taken()).Is(errPort53Taken()));
  EXPECT_FALSE(errPort80Taken().Is(errPort53Taken()));
}

TEST(WebFeedsTest, CategoriesPickBuiltinFeedsInTableOrder) {
  // The categories are asked for as malware, then phishing, yet the phishing feeds come first: the
  // built-in table sets the order. An unknown category such as "nothing" adds no feed.
  EXPECT_THAT(names(feedsFor({"malware", "phishing"})),
              ElementsAre("phishing-database", "blocklistproject-phishing", "blocklistproject-malware"));
  EXPECT_THAT(names(feedsFor({"adult", "nothing"})), ElementsAre("blocklistproject-porn"));
  for (const auto& feed : builtinFeeds()) {
    EXPECT_THAT(feed.URL, StartsWith("https://")) << feed.Name;
    // A feed's name becomes its file name, as in "good.txt", so the built-in names have to pass
    // the same check as those from a policy.
    EXPECT_TRUE(validFeedName(feed.Name)) << feed.Name;
  }
  // Feeds listed in the policy replace the built-in ones, even when categories are set too.
  const protocol::WebPolicy own{.Categories = {"phishing"}, .Feeds = {{.Name = "own", .URL = "https://x.test/l"}}};
  EXPECT_THAT(names(policyFeeds(own)), ElementsAre("own"));
}

TEST(WebFeedsTest, FeedsDueAfterFeedHoursOrAnotherList) {
  const base::Time t0 = base::Time::Now();
  const webState web{.feedsAt = t0, .fetched = "[a]"};
  struct Case {
    size_t feeds;
    std::string list;
    int64_t feedHours;
    std::chrono::minutes later;
    bool due;
  };
  // Zero or negative hours mean 12, and the limit itself counts as due: with 2 hours, 119 minutes
  // is too early and 120 is not. Another list is due at once, while an empty one is not due even
  // if it differs. 2^62 hours does not fit in 64 bits once turned into seconds, so the last case
  // checks that it does not wrap into a short interval.
  const Case cases[] = {
      {1, "[a]", 0, 11h + 59min, false}, {1, "[a]", 0, 12h, true},     {1, "[a]", -3, 12h, true},
      {1, "[a]", 2, 119min, false},      {1, "[a]", 2, 2h, true},       {1, "[b]", 2, 0min, true},
      {0, "[]", 2, 100h, false},         {1, "[a]", int64_t{1} << 62, 800000h, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(feedsDue(web, c.feeds, c.list, c.feedHours, t0.Add(c.later)), c.due)
        << c.list << " " << c.feedHours << " " << c.later.count();
  }
  EXPECT_TRUE(feedsDue(webState{}, 1, "", 12, t0));  // never fetched
}

TEST(WebRulesTest, BuildsFromThePolicyAndTheStoredFeeds) {
  base::testing::TempDir dir;
  // Three lines but two names: the last line is dropped, which is why the count expected for
  // "good" is 2.
  dir.Write("good.txt", "a.example\nb.example\nnot a name\n");
  dir.Write("ads.txt", "||ads.example^\n");
  // "*.bad*" and "-" are entries no rule can be made from; they are passed over without an error.
  // The feed "Bad" has an invalid name, and "missing" has a valid name but no file.
  const protocol::WebPolicy policy{
      .BlockedDomains = {"p.example", "*.bad*"},
      .AllowedDomains = {"ok.a.example", "-"},
      .Feeds = {{.Name = "good", .Category = "malware"},
                {.Name = "Bad", .Category = "malware"},
                {.Name = "missing"},
                {.Name = "ads", .Category = "ads"}},
  };
  webRules built = buildWebRules(dir.path().string(), true, policy);
  ASSERT_TRUE(built.rules);
  ASSERT_TRUE(built.err.has_value());
  // Only the invalid name is reported. A feed with no stored file is neither an error nor an entry
  // in the counts.
  EXPECT_EQ(built.err->message(), "nombre de lista no válido \"Bad\"");
  EXPECT_EQ(built.lists, (std::map<std::string, int64_t>{{"política", 1}, {"good", 2}, {"ads", 1}}));
  // A rule for p.example also covers the names below it.
  EXPECT_TRUE(built.rules->Match("x.p.example").Blocked);
  EXPECT_EQ(built.rules->Match("b.example").Category, "malware");
  EXPECT_EQ(built.rules->Match("ads.example").Category, "ads");
  // a.example is blocked by the "good" list, but the allowed name below it wins.
  EXPECT_TRUE(built.rules->Match("ok.a.example").Allowed);

  // Without feeds only the policy's own names are used, so "Bad" is not looked at, there is no
  // error, and p.example is the one rule. An empty policy still gives a rule set, with nothing in
  // it.
  webRules policyOnly = buildWebRules(dir.path().string(), false, policy);
  EXPECT_FALSE(policyOnly.err.has_value());
  EXPECT_EQ(policyOnly.rules->Len(), 1u);
  EXPECT_EQ(buildWebRules(dir.path().string(), true, {}).rules->Len(), 0u);
}

// Rule builds fetch feeds from a loopback server: again only after feedHours
// or when the list changes; a bad name is reported while the others load,
// and an unchanged list (304) is no error.
TEST_F(WebDriverTest, RuleBuildsFetchFeedsWhenDue) {
  testconsole::Console server(testconsole::PlainOptions());
  server.Stand("/feeds/good.txt", {.body = "a.example\nb.example\n", .content_type = "text/plain"});
  server.Stand("/feeds/other.txt", {.body = "c.example\n", .content_type = "text/plain"});
  const protocol::WebFeed good{.Name = "good", .URL = server.URL() + "/feeds/good.txt", .Category = "malware"};
  const protocol::WebFeed bad{.Name = "Bad", .URL = server.URL() + "/feeds/bad.txt"};
  const protocol::WebFeed other{.Name = "other", .URL = server.URL() + "/feeds/other.txt", .Category = "scam"};
  protocol::WebPolicy policy{.Mode = "dns", .BlockedDomains = {"p.example"}, .Feeds = {good, bad, other}, .FeedHours = 2};
  auto agent = make(std::make_shared<ScriptedRunner>(), policy);
  // A resolver that never starts listening stands in for the running one.
  auto filter = webfilter::Filter::New({.Upstreams = {"192.0.2.53:53"}});
  ASSERT_TRUE(filter.has_value());
  // A state that has not fetched yet, so the first refresh is due whatever the clock says.
  agent->web = webState{.filter = std::move(*filter)};
  const auto requests = [&](const std::string& name) { return server.Requests("/feeds/" + name + ".txt").size(); };

  agent->refreshWebRules(policy);
  ASSERT_TRUE(agent->web->building);
  // Ignored, because building is set. The request counts of 1 further down would be 2 if a second
  // build had started.
  agent->refreshWebRules(policy);  // one build at a time
  // Waits for the build to arrive on the agent's channel. It is null after the timeout, hence the
  // ASSERT before it is used.
  auto first = testing::takeBuild(*agent);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->fetched);
  ASSERT_TRUE(first->err.has_value());
  EXPECT_EQ(first->err->message(), "nombre de lista no válido \"Bad\"");
  // No service loop runs here, so the test hands the result over itself. This call installs the
  // rules, clears building and queues the events.
  agent->finishWebRules(*first);
  EXPECT_FALSE(agent->web->building);
  EXPECT_EQ(requests("good"), 1u);
  EXPECT_EQ(requests("other"), 1u);
  // The name is rejected before any request is made.
  EXPECT_EQ(requests("bad"), 0u);
  EXPECT_EQ(ReadFile(agent->webDir() + "/good.txt"), "a.example\nb.example\n");
  struct stat info {};
  ASSERT_EQ(::stat(agent->webDir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Four names: a.example and b.example from "good", c.example from "other" and p.example from the
  // policy.
  EXPECT_THAT(webModule(*agent), StartsWith("activo: dns, 4 nombres, 0 consultas, 0 bloqueadas"));
  auto updated = eventsOf(*agent, "web.rules_updated");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].Summary, "Filtro web: 4 nombres bloqueados");
  EXPECT_EQ(base::json::Marshal(updated[0].Details.at("lists")), R"({"good":2,"other":1,"política":1})");
  auto errors = eventsOf(*agent, "module.error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Summary, "Algunas listas del filtro web no se pudieron cargar");

  // Nothing changed and feedHours not reached: no build.
  now_ = now_.Add(119min);
  // With no argument the refresh works from the policy stored in the agent's state, which make
  // filled with the same one.
  agent->refreshWebRules();
  EXPECT_FALSE(agent->web->building);

  // feedHours reached: fetched again, the unchanged list is no error.
  now_ = now_.Add(1min);
  server.Queue("/feeds/good.txt", {.status = 304});
  server.Queue("/feeds/other.txt", {.status = 304});
  agent->refreshWebRules();
  auto second = testing::takeBuild(*agent);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->err->message(), "nombre de lista no válido \"Bad\"");
  // After a 304 the stored file is read again, so the count stays at 2.
  EXPECT_EQ(second->lists.at("good"), 2);
  agent->finishWebRules(*second);
  EXPECT_EQ(requests("good"), 2u);

  // Another feed list: fetched at once.
  agent->State.Policy->Document.Web.Feeds = {good, other};
  agent->refreshWebRules();
  auto third = testing::takeBuild(*agent);
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->err.has_value());
  agent->finishWebRules(*third);
  EXPECT_EQ(requests("other"), 3u);
  // The first two builds each reported the bad name; the third had nothing to report. Each of the
  // three sent an update.
  EXPECT_EQ(eventsOf(*agent, "module.error").size(), 2u);
  EXPECT_EQ(eventsOf(*agent, "web.rules_updated").size(), 3u);

  // A result that arrives with no filter running is dropped.
  agent->web.reset();
  agent->finishWebRules(*third);
  EXPECT_EQ(eventsOf(*agent, "web.rules_updated").size(), 3u);
}

TEST_F(WebDriverTest, BlockReportsBecomeEvents) {
  auto agent = make(std::make_shared<ScriptedRunner>(), {});
  const webfilter::Block block{.Domain = "bad.example",
                               .Rule = "bad.example",
                               .Category = "phishing",
                               .Sources = {"política"},
                               .Score = 100,
                               .QType = "A",
                               .Client = "127.0.0.1",
                               .Technique = "T1566",
                               .Action = "blocked",
                               .Count = 3,
                               .At = now_.Add(-1min)};
  agent->handleWebBlock(block);
  webfilter::Block audited = block;
  audited.Action = "audited";
  audited.Technique.clear();
  agent->handleWebBlock(audited);
  // Blocks in these two categories leave no event and no detection: four calls in all, two entries
  // in each list below.
  for (const char* quiet : {"ads", "tracking"}) {
    webfilter::Block ads = block;
    ads.Category = quiet;
    agent->handleWebBlock(ads);
  }
  ASSERT_EQ(agent->State.Pending.size(), 2u);
  const protocol::Event& blocked = agent->State.Pending[0];
  EXPECT_EQ(blocked.Kind, "web.blocked");
  EXPECT_EQ(blocked.Severity, "medium");
  EXPECT_EQ(blocked.Technique, "T1566");
  EXPECT_EQ(blocked.Summary, block.Summary());
  // The event carries the time of the block, one minute before the agent's clock, and not the time
  // it was handled.
  EXPECT_EQ(blocked.OccurredAt, block.At);
  EXPECT_EQ(base::json::Marshal(blocked.Details),
            R"({"category":"phishing","client":"127.0.0.1","count":3,"domain":"bad.example","queryType":"A",)"
            R"("rule":"bad.example","score":100,"sources":["política"]})");
  EXPECT_EQ(agent->State.Pending[1].Kind, "web.audited");
  // An audited name was let through, so it ranks "low" where a blocked one is "medium"; both still
  // count as detections.
  EXPECT_EQ(agent->State.Pending[1].Severity, "low");
  ASSERT_EQ(agent->State.Detections.size(), 2u);
  EXPECT_EQ(agent->State.Detections[0].Name, "bad.example");
}

// The DNS modes for real in a network namespace of the test's own: the
// resolver on 127.0.0.1:53 there, the system changes only recorded.
class WebDNSTest : public WebDriverTest {
 protected:
  // Hides the base class's SetUp, so it has to call it, or the hosts file would be missing.
  void SetUp() override {
    VANTOR_REQUIRE_ROOT();
    VANTOR_REQUIRE_TOOL("ip");
    WebDriverTest::SetUp();
  }
  // The agent counts as live, so the resolver really binds its ports, while the scripted runner
  // keeps the system's DNS settings untouched. Call it inside inPrivateNetwork.
  std::unique_ptr<Agent> live(std::shared_ptr<ScriptedRunner> runner, std::string mode) {
    auto agent = make(std::move(runner), {.Mode = std::move(mode), .BlockedDomains = {"p.example"}});
    agent->setLive(true);
    return agent;
  }
};

// The filter's address goes first and the original server stays behind it.
constexpr char kInstall[] = "-setdnsservers Wi-Fi 127.0.0.1 192.0.2.53";
constexpr char kRestore[] = "-setdnsservers Wi-Fi 192.0.2.53";

TEST_F(WebDNSTest, SwitchingAuditRestartsOverTheSavedSettings) {
  testing::inPrivateNetwork([&] {
    auto runner = std::make_shared<ScriptedRunner>();
    auto agent = live(runner, "dns");
    agent->syncWeb(ctx_);
    ASSERT_TRUE(agent->web.has_value()) << webModule(*agent);
    EXPECT_THAT(webModule(*agent), StartsWith("activo: dns, 1 nombres, "));
    EXPECT_THAT(dnsSteps(*runner), ElementsAre(kInstall));
    EXPECT_EQ(reads_, 1);
    // The original settings are on disk, so they do not depend on this process's memory.
    EXPECT_THAT(ReadFile(dir_.Path("state.json")), HasSubstr("\"dns\": {"));
    auto started = eventsOf(*agent, "web.filter_started");
    ASSERT_EQ(started.size(), 1u);
    // The upstream is the server read from the system, with port 53 added.
    EXPECT_EQ(base::json::Marshal(started[0].Details.at("upstreams")), R"(["192.0.2.53:53"])");
    EXPECT_TRUE(agent->web->building);

    setMode(*agent, "dns-audit");
    agent->syncWeb(ctx_);
    ASSERT_TRUE(agent->web.has_value());
    EXPECT_TRUE(agent->web->audit);
    started = eventsOf(*agent, "web.filter_started");
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(base::json::Marshal(started[1].Details.at("audit")), "true");
    EXPECT_THAT(webModule(*agent), StartsWith("activo: dns, solo auditoría, 1 nombres, "));
    EXPECT_EQ(reads_, 1);
    // Two installs with no restore between them: the switch goes straight from one filter to the
    // next.
    EXPECT_THAT(dnsSteps(*runner), ElementsAre(kInstall, kInstall));

    // The same mode again keeps the resolver and checks for a VPN once.
    const webfilter::Filter* second = agent->web->filter.get();
    const int checks = vpnChecks_;
    agent->syncWeb(ctx_);
    EXPECT_EQ(agent->web->filter.get(), second);
    EXPECT_EQ(eventsOf(*agent, "web.filter_started").size(), 2u);
    EXPECT_EQ(vpnChecks_, checks + 1);

    setMode(*agent, "off");
    agent->syncWeb(ctx_);
    EXPECT_FALSE(agent->web.has_value());
    EXPECT_FALSE(agent->State.DNS.has_value());
    EXPECT_EQ(webModule(*agent), "apagado");
    EXPECT_EQ(dnsSteps(*runner).back(), kRestore);
    // One stop in the whole test, from "off"; the switch to audit sent none.
    EXPECT_EQ(eventsOf(*agent, "web.filter_stopped").size(), 1u);
  });
}

TEST_F(WebDNSTest, VPNFallsBackToHostsAndBackAfterAMinute) {
  testing::inPrivateNetwork([&] {
    auto runner = std::make_shared<ScriptedRunner>();
    auto agent = live(runner, "dns");
    agent->syncWeb(ctx_);
    ASSERT_TRUE(agent->web.has_value()) << webModule(*agent);

    vpn_ = "VPN con DNS propio (utun3)";
    now_ = now_.Add(59s);
    agent->recheckVPN(ctx_);
    // The one check is the one syncWeb made. At 59 s the next is not due, so the new VPN goes
    // unnoticed.
    EXPECT_EQ(vpnChecks_, 1);
    EXPECT_TRUE(agent->web.has_value());

    // Now exactly 60 s have passed, which is enough.
    now_ = now_.Add(1s);
    agent->recheckVPN(ctx_);
    EXPECT_FALSE(agent->web.has_value());
    EXPECT_FALSE(agent->State.DNS.has_value());
    EXPECT_EQ(webModule(*agent), "no disponible: VPN con DNS propio (utun3); el DNS del sistema no se toca");
    EXPECT_EQ(agent->vpn, vpn_);
    EXPECT_EQ(dnsSteps(*runner).back(), kRestore);
    // With the DNS left to the VPN, the same names are blocked through the hosts file.
    EXPECT_THAT(hosts(), HasSubstr("0.0.0.0 p.example\n"));
    EXPECT_TRUE(log_.Contains("VPN o DNS corporativo: \"\" → \"VPN con DNS propio (utun3)\"; se reajusta el filtro web"));

    // The same VPN a minute later: nothing to do.
    now_ = now_.Add(60s);
    const size_t steps = runner->Steps.size();
    agent->recheckVPN(ctx_);
    // The check is due again but finds the same text, so no command runs.
    EXPECT_EQ(runner->Steps.size(), steps);

    vpn_.clear();
    now_ = now_.Add(60s);
    agent->recheckVPN(ctx_);
    ASSERT_TRUE(agent->web.has_value()) << webModule(*agent);
    // Back in DNS mode the fallback block is removed, leaving the seed text.
    EXPECT_EQ(hosts(), kHosts);
    EXPECT_THAT(webModule(*agent), StartsWith("activo: dns, "));
    EXPECT_EQ(dnsSteps(*runner).back(), kInstall);
  });
}

TEST_F(WebDNSTest, TakenPortsLeaveTheSystemAlone) {
  testing::inPrivateNetwork([&] {
    auto runner = std::make_shared<ScriptedRunner>();
    auto agent = live(runner, "dns");
    {
      // Holds UDP port 53 until the end of this block, so the next attempt gets past it and meets
      // the busy port 80 instead.
      base::UniqueFd dns = bound(SOCK_DGRAM, 53);
      agent->syncWeb(ctx_);
    }
    EXPECT_EQ(webModule(*agent),
              "no disponible: el puerto 53 ya lo usa otro servidor DNS de este equipo; el DNS del sistema no se toca");
    EXPECT_FALSE(agent->State.DNS.has_value());
    EXPECT_THAT(ReadFile(dir_.Path("state.json")), ::testing::Not(HasSubstr("\"dns\": {")));

    {
      base::UniqueFd page = bound(SOCK_STREAM, 80);
      agent->syncWeb(ctx_);
    }
    EXPECT_EQ(webModule(*agent),
              "no disponible: el puerto 80 ya lo usa un servidor web de este equipo; el DNS del sistema no se toca");
    EXPECT_FALSE(agent->State.DNS.has_value());
    EXPECT_FALSE(agent->web.has_value());
    // Covers both attempts: the ports are tried before any setting is changed.
    EXPECT_TRUE(dnsSteps(*runner).empty());
    // A taken port shows in the status but is not raised as an error event.
    EXPECT_TRUE(eventsOf(*agent, "module.error").empty());

    // A failing install is undone; the snapshot goes only with a good restore.
    runner = std::make_shared<ScriptedRunner>([](const enforce::Step& step) {
      if (step.Args.size() > 2 && step.Args[2] == "127.0.0.1") return enforce::StepOutput{.status = base::Fail("falla")};
      return enforce::StepOutput{};
    });
    agent->Runner = runner;
    agent->syncWeb(ctx_);
    EXPECT_EQ(webModule(*agent), "error: no se pudo apuntar el sistema al filtro: falla");
    EXPECT_THAT(dnsSteps(*runner), ElementsAre(kInstall, kRestore));
    EXPECT_FALSE(agent->State.DNS.has_value());
    EXPECT_FALSE(agent->web.has_value());
  });
}

}  // namespace
}  // namespace agent

// The driver pre-filter under "windows" with a fake port: the connection
// task, the decider's answers and the refusals the main task reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "internal/agent/agent_testing.h"
#include "internal/agent/prefilter_driver.h"
#include "internal/base/testing/eventually.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/enforce/enforce_testing.h"
#include "internal/prefilter/port.h"

namespace agent {
namespace {

using base::json::Value;
using namespace std::chrono_literals;

// A port that asks the given questions, keeps the answers and then ends.
class fakePort : public prefilterPort {
 public:
  // answers and mu are borrowed from the test and used on the connection task, so both must
  // outlive that task.
  fakePort(std::vector<prefilter::Asked> questions, std::vector<prefilter::Decision>* answers, std::mutex* mu)
      : questions_(std::move(questions)), answers_(answers), mu_(mu) {}
  base::Status Serve(const base::Context&,
                     const std::function<prefilter::Decision(const prefilter::Asked&)>& answer) override {
    // The lock covers only the push, not the call to answer, so a test polling the answers never
    // waits for a decision to be made.
    for (const auto& asked : questions_) {
      prefilter::Decision decision = answer(asked);
      std::lock_guard lock(*mu_);
      answers_->push_back(std::move(decision));
    }
    // Ending with an error after the last question sends serve() down its lost-connection branch,
    // and it connects again after reconnect.
    return base::Fail("conexión perdida");
  }

 private:
  std::vector<prefilter::Asked> questions_;
  std::vector<prefilter::Decision>* answers_;
  std::mutex* mu_;
};

// Gives each test an offline agent running as "windows", with a scripted analysis in place of the
// real one and short waits. Tests drive it through syncPrefilter and handlePrefilter directly,
// playing the main task themselves.
class PrefilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = testing::offlineAgent(dir_, std::make_shared<enforce::testing::ScriptedRunner>(), "windows");
    ASSERT_NE(agent_, nullptr);
    agent_->State.Policy = protocol::Policy{.Kind = "policy", .Version = 1};
    // The verdict depends on the path's ending alone: "bad.exe" is malicious with a hash of 64
    // b's, everything else clean with 64 c's. File contents play no part.
    agent_->launch.inspect = [](const std::string& path) {
      engine::Result result;
      result.Verdict = path.ends_with("bad.exe") ? "malicious" : "clean";
      result.SHA256 = std::string(64, path.ends_with("bad.exe") ? 'b' : 'c');
      result.Partial = false;
      return result;
    };
    // Replaces the defaults of 30 s and 1 s, so that several connection rounds fit in one test.
    agent_->prefilter.retry = 20ms;
    agent_->prefilter.reconnect = 20ms;
    agent_->sandboxNotice = [this](const std::string&) { ++notices_; };
  }
  // Runs after the test body's locals are gone. A test whose tasks capture locals by reference
  // therefore has to call stopLaunchTasks itself before it returns. The null check covers a SetUp
  // that failed to make the agent.
  void TearDown() override {
    if (agent_) agent_->stopLaunchTasks();
  }
  // Returns a copy of the pending events, so a reference into a temporary result lasts only for
  // its own statement.
  std::vector<protocol::Event> Events() const { return {agent_->State.Pending.begin(), agent_->State.Pending.end()}; }
  // Writes the name as the content, so files with different names also differ in content.
  std::string File(const std::string& name) {
    const std::string path = dir_.Path(name);
    std::ofstream(path) << name;
    return path;
  }

  base::testing::TempDir dir_;
  std::unique_ptr<Agent> agent_;
  std::atomic<int> notices_{0};
};

// A null context still stores the policy and the analysis, but syncPrefilter returns before it
// builds the decider. With no connection task nothing publishes a status, so the module entry
// stays absent.
TEST_F(PrefilterTest, WithoutAContextNothingStarts) {
  int connects = 0;
  agent_->prefilter.connect = [&]() -> base::Result<std::unique_ptr<prefilterPort>> {
    ++connects;
    return base::Fail(prefilter::ErrNoDriver());
  };
  agent_->syncPrefilter(nullptr, prefilter::Policy{.Mode = "enforce"});
  EXPECT_EQ(agent_->prefilter.policy.load()->Mode, "enforce");
  EXPECT_NE(agent_->prefilter.analyze.load(), nullptr);
  EXPECT_FALSE(agent_->prefilter.started);
  EXPECT_EQ(agent_->prefilter.decider, nullptr);
  EXPECT_EQ(connects, 0);
  EXPECT_FALSE(agent_->modules().contains("prefilter"));
}

TEST_F(PrefilterTest, AFailedConnectionIsRetriedThenServed) {
  const std::string bad = File("bad.exe"), good = File("good.exe");
  std::mutex mu;
  std::vector<prefilter::Decision> answers;
  std::atomic<int> connects{0};
  agent_->prefilter.connect = [&]() -> base::Result<std::unique_ptr<prefilterPort>> {
    // The counter picks the round: the first call sees 0 and fails, the second raises it to 2 and
    // gets the fake port, and from the third on every call fails with the text checked at the end.
    if (connects++ == 0) return base::Fail(prefilter::ErrNoDriver());
    if (connects > 2) return base::Fail("sin más pruebas");
    return std::make_unique<fakePort>(
        std::vector<prefilter::Asked>{{.Path = bad, .ProcessID = 7, .Operation = "exec"},
                                      {.Path = good, .ProcessID = 8, .Operation = "exec"}},
        &answers, &mu);
  };
  base::Context context;
  agent_->syncPrefilter(&context, prefilter::Policy{.Mode = "enforce"});
  ASSERT_TRUE(agent_->prefilter.started);
  // Decisions are made on the connection task, so the test polls under the same mutex the fake
  // port takes for its push.
  ASSERT_TRUE(base::testing::Eventually([&] {
    std::lock_guard lock(mu);
    return answers.size() == 2;
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(answers[0].Allow);
    EXPECT_EQ(answers[0].Reason, "engine");
    EXPECT_TRUE(answers[1].Allow);
  }
  std::optional<prefilterHit> hit;
  // The 5 s timer bounds the wait: if no refusal arrives, hit stays empty and the assertion below
  // reports it instead of the test hanging.
  base::Select().OnRecv(agent_->prefilter.hits, [&](std::optional<prefilterHit> got) { hit = got; }).OnTimer(5s, [] {}).Wait();
  ASSERT_TRUE(hit.has_value()) << "the refusal reaches the main task";
  // Only the refused question is sent to hits, so the process is 7 (bad.exe) and not 8, whose file
  // was allowed.
  EXPECT_EQ(hit->asked.ProcessID, 7u);

  ASSERT_TRUE(base::testing::Eventually([&] { return connects.load() >= 3; }));
  // The tasks already run, so this call only refreshes the shared values and copies the latest
  // published text into the modules.
  agent_->syncPrefilter(&context, prefilter::Policy{.Mode = "enforce"});
  EXPECT_EQ(agent_->modules().at("prefilter"), "sin driver VantorFlt: sin más pruebas");
  // Stops the task while mu, answers and connects, which its connect function refers to, still
  // exist.
  agent_->stopLaunchTasks();
  context.Cancel();
}

TEST_F(PrefilterTest, TheFirstFailureIsShownAtTheNextStep) {
  // With an hour between attempts the first failure's text cannot be replaced by a later round
  // during the test.
  agent_->prefilter.retry = 1h;
  agent_->prefilter.connect = connectDriver;
  base::Context context;
  agent_->syncPrefilter(&context, prefilter::Policy{.Mode = "enforce"});
  ASSERT_TRUE(base::testing::Eventually([&] { return agent_->prefilter.status.load() != nullptr; }));
  // The first call copied the status before the connection task had started, so it takes a second
  // call to bring the text into the modules.
  agent_->syncPrefilter(&context, prefilter::Policy{.Mode = "enforce"});
  EXPECT_EQ(agent_->modules().at("prefilter"), "sin driver VantorFlt: VantorFlt solo existe en Windows");
  agent_->stopLaunchTasks();  // a 1-hour wait ends with the context
}

TEST_F(PrefilterTest, ANewEngineKeyEmptiesTheDecidersCache) {
  auto rules = engine::NewDefault();  // with the script model, whose mode is part of the key
  ASSERT_TRUE(rules.has_value());
  // Set before the first syncPrefilter, because the engine key is recorded only when a detector
  // exists.
  agent_->detector = std::make_shared<const engine::Engine>(rules->WithScriptModel("report"));
  std::atomic<int> analysed{0};
  // Counts real analyses: a Decide answered from the cache leaves the counter alone.
  agent_->launch.inspect = [&](const std::string&) {
    ++analysed;
    return engine::Result{};
  };
  agent_->prefilter.retry = 1h;
  agent_->prefilter.connect = connectDriver;
  base::Context context;
  const prefilter::Policy policy{.Mode = "enforce"};
  agent_->syncPrefilter(&context, policy);
  ASSERT_NE(agent_->prefilter.decider, nullptr);
  const std::string file = File("a.exe");
  agent_->prefilter.decider->Decide(&policy, file);
  // The key is unchanged, so the cache survives and the second Decide adds no analysis: the count
  // stays at 1.
  agent_->syncPrefilter(&context, policy);
  agent_->prefilter.decider->Decide(&policy, file);
  EXPECT_EQ(analysed.load(), 1) << "same key, cached";
  // Going from "report" to "enforce" changes the engine key. The next sync resets the decider, and
  // the same unchanged file is analysed again, taking the count from 1 to 2.
  agent_->detector = std::make_shared<const engine::Engine>(rules->WithScriptModel("enforce"));
  agent_->syncPrefilter(&context, policy);
  agent_->prefilter.decider->Decide(&policy, file);
  EXPECT_EQ(analysed.load(), 2);
  agent_->stopLaunchTasks();
}

// Builds a refusal as the connection task would queue it, with a suspicious result of score 30 and
// one detection, rule-1. The hash is the same for every call, so different paths are what keep the
// report keys apart.
prefilterHit refusal(const std::string& path, const std::string& reason, const std::string& operation = "exec",
                     const std::string& signature = "") {
  prefilterHit hit{.asked = {.Path = path, .ProcessID = 42, .Operation = operation},
                   .decision = {.Allow = false, .Signature = signature, .Reason = reason}};
  hit.decision.Result.Verdict = "suspicious";
  hit.decision.Result.Score = 30;
  hit.decision.Result.SHA256 = std::string(64, 'e');
  hit.decision.Result.Partial = false;
  hit.decision.Result.Detections = {{.ID = "rule-1"}};
  return hit;
}

TEST_F(PrefilterTest, Refusals) {
  struct Case {
    std::string name;
    prefilterHit hit;
    std::string kind, severity, summary, verdict;
    std::vector<std::string> rules;
  };
  const std::vector<Case> cases = {
      {"clamav", refusal("C:/x/a.exe", "clamav", "exec", "Win.Test.EICAR"), "engine.detection", "high",
       "Ejecución impedida antes de arrancar: a.exe", "malicious", {"rule-1", "clamav:Win.Test.EICAR"}},
      {"open", refusal("C:/x/b.doc", "engine", "open"), "engine.detection", "medium",
       "Acceso impedido a un archivo malicioso: b.doc", "suspicious", {"rule-1"}},
      {"indicator", refusal("C:/x/c.exe", "indicator"), "ioc.match", "high",
       "Ejecución impedida antes de arrancar: c.exe", "suspicious", {"rule-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The agent is shared by all cases and its events pile up, so each case checks for growth by
    // exactly one after two identical refusals.
    const size_t before = Events().size();
    agent_->handlePrefilter(base::Context(), c.hit);
    agent_->handlePrefilter(base::Context(), c.hit);
    ASSERT_EQ(Events().size(), before + 1) << "the same file within 60 s is reported once";
    const protocol::Event event = Events().back();
    EXPECT_EQ(event.Kind, c.kind);
    EXPECT_EQ(event.Severity, c.severity);
    EXPECT_EQ(event.Summary, c.summary);
    EXPECT_EQ(event.Details.at("verdict"), Value::String(c.verdict));
    Value::Array rules;
    for (const auto& rule : c.rules) rules.push_back(Value::String(rule));
    EXPECT_EQ(event.Details.at("rules"), Value::MakeArray(rules));
    EXPECT_EQ(event.Details.at("blocked"), Value::Bool(true));
    EXPECT_EQ(event.Details.at("trigger"), Value::String("prefilter"));
    // The handler stores the process ID with Value::Uint, so this check relies on signed and
    // unsigned 42 comparing equal.
    EXPECT_EQ(event.Details.at("pid"), Value::Int(42));
  }
  // The clamav case runs first, so its event is at the front.
  EXPECT_EQ(Events().front().Details.at("signature"), Value::String("Win.Test.EICAR"));
  EXPECT_EQ(Events().front().Details.at("source"), Value::String("clamav"));
}

TEST_F(PrefilterTest, HoldRefusals) {
  // This reason has the sandbox prefix but is neither of the two final ones, so it yields the
  // analysis summary and a notice. The next refusal is final and yields the blocked summary alone.
  agent_->handlePrefilter(base::Context(), refusal("C:/x/new.exe", "sandbox:En análisis"));
  agent_->handlePrefilter(base::Context(), refusal("C:/x/bad.exe", "sandbox:malicious"));
  ASSERT_EQ(Events().size(), 2u);
  EXPECT_EQ(Events()[0].Kind, "sandbox.hold");
  EXPECT_EQ(Events()[0].Summary, "En análisis: new.exe");
  EXPECT_EQ(Events()[0].Details.at("reason"), Value::String("sandbox:En análisis"));
  EXPECT_EQ(Events()[0].Details.at("beforeExecution"), Value::Bool(true));
  EXPECT_EQ(Events()[1].Summary, "Archivo bloqueado por sandbox: bad.exe");
  EXPECT_TRUE(base::testing::Eventually([&] { return notices_.load() == 1; }));
  // The polling above would pass as soon as the first notice arrived; the pause gives an unwanted
  // second one time to show.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(notices_.load(), 1) << "only the file still in analysis gets the notice";
}

// A service run on linux never starts the hold, the watcher or the pre-filter.
TEST(LaunchService, LinuxNeverSetsTheirModules) {
  base::testing::TempDir dir;
  auto agent = testing::platformAgent(State{}, dir, std::make_shared<enforce::DryRunner>(), "linux");
  ASSERT_NE(agent, nullptr);
  // Short intervals let many steps fit into the 300 ms the agent runs, so a module that did start
  // would have had the chance to show.
  agent->intervals.tick = 10ms;
  agent->intervals.localPoll = 50ms;
  agent->State.Policy = protocol::Policy{.Kind = "policy", .Version = 0};
  auto& engine = agent->State.Policy->Document.Engine;
  // Both settings ask for enforcement and blocking, so the policy itself gives no reason for the
  // modules to stay off; the platform has to be the cause.
  engine.Mode = "enforce";
  engine.SandboxHold = "block";
  std::atomic<int> listings{0}, connects{0};
  agent->launch.list = [&]() -> base::Result<std::vector<host::Launch>> {
    ++listings;
    return std::vector<host::Launch>{};
  };
  agent->prefilter.connect = [&]() -> base::Result<std::unique_ptr<prefilterPort>> {
    ++connects;
    return base::Fail(prefilter::ErrNoDriver());
  };
  base::Context context;
  std::jthread run([&] { (void)agent->Run(context); });
  std::this_thread::sleep_for(300ms);
  context.Cancel();
  // Run works on the agent from its own thread, so it must have ended before the fields below are
  // read without a lock.
  run.join();
  ASSERT_NE(agent->sandbox, nullptr) << "the hold manager is made";
  EXPECT_FALSE(agent->sandboxStarted);
  for (const char* module : {"launch", "prefilter", "sandboxHold"}) EXPECT_FALSE(agent->modules().contains(module)) << module;
  EXPECT_EQ(listings.load(), 0);
  EXPECT_EQ(connects.load(), 0);
}

}  // namespace
}  // namespace agent

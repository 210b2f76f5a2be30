// The launch watcher under "windows" with fake listing, termination and
// analysis hooks; under any other platform word it does nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>

#include "internal/agent/agent_testing.h"
#include "internal/agent/launch_driver.h"
#include "internal/base/testing/eventually.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/enforce/enforce_testing.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using ::testing::HasSubstr;
using namespace std::chrono_literals;


// Only the word "malicious" scores 90; any other word, "clean" included, scores 40. The two
// detections are there whatever the verdict, so a test of the event's "rules" detail can expect
// rule-1 and rule-2 in that order. An empty sha256 gives a result without a hash, as the default
// answer of the inspect hook does.
engine::Result verdict(const std::string& word, const std::string& sha256, bool partial = false) {
  engine::Result result;
  result.Verdict = word;
  result.Score = word == "malicious" ? 90 : 40;
  result.SHA256 = sha256;
  result.Partial = partial;
  result.Detections = {{.ID = "rule-1"}, {.ID = "rule-2"}};
  return result;
}

// The test's own thread plays the agent's main task: it runs a step through Run and passes
// findings to handleLaunch by hand. The analyzer runs on another task and calls the inspect hook
// from there, so what the fake hooks record or read is guarded by mu_, and tests read it through
// the locking accessors once the analyzer may be running.
class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override { Make("windows"); }
  // A second call replaces the agent made by SetUp but leaves the recorded values alone:
  // listings_, results_ and the rest carry over. The policy starts in "enforce" mode with a
  // rules-only detector, so a test changes just the setting it is about before its first step.
  void Make(const std::string& platform) {
    agent_ = testing::offlineAgent(dir_, std::make_shared<enforce::testing::ScriptedRunner>(), platform);
    ASSERT_NE(agent_, nullptr);
    agent_->State.Policy = protocol::Policy{.Kind = "policy", .Version = 1};
    agent_->State.Policy->Document.Engine.Mode = "enforce";
    auto rules = engine::NewRulesOnly();
    ASSERT_TRUE(rules.has_value());
    agent_->detector = std::make_shared<const engine::Engine>(std::move(*rules));
    agent_->setLive(true);
    agent_->launch.list = [this]() -> base::Result<std::vector<host::Launch>> {
      std::lock_guard lock(mu_);
      ++listings_;
      if (listError_) return base::Fail(*listError_);
      return running_;
    };
    agent_->launch.terminate = [this](int pid, int64_t created) -> base::Status {
      std::lock_guard lock(mu_);
      // Recorded before the answer is chosen, so Terminations() counts attempts, refused ones
      // included.
      terminated_.emplace_back(pid, created);
      if (terminateError_) return base::Fail(*terminateError_);
      return {};
    };
    agent_->launch.inspect = [this](const std::string& path) {
      std::lock_guard lock(mu_);
      inspected_.push_back(path);
      auto found = results_.find(path);
      // A path without an entry in results_ is clean and has no hash, so it gives no finding.
      return found == results_.end() ? verdict("clean", "") : found->second;
    };
    // Counted with an atomic instead of mu_, and read by polling, so the test does not depend on
    // which task sends the notice.
    agent_->sandboxNotice = [this](const std::string&) { ++notices_; };
  }
  std::string File(const std::string& name) {
    const std::string path = dir_.Path(name);
    // The content is the file's own name, so files of different names differ in content as well as
    // in path.
    std::ofstream(path) << name;
    return path;
  }
  void Run(std::vector<host::Launch> running) {
    {
      // The lock ends with this block, before checkLaunches. The list hook locks the same mutex on
      // this thread, and std::mutex is not recursive, so holding it across the call would hang the
      // step.
      std::lock_guard lock(mu_);
      running_ = std::move(running);
    }
    agent_->checkLaunches();
  }
  // The analyzer's next finding, within 5 s.
  std::optional<launchFound> Next() {
    std::optional<launchFound> found;
    // Waits for whichever comes first. When the timer wins, found stays empty, and the caller's
    // ASSERT_TRUE fails the test instead of letting it hang.
    base::Select()
        .OnRecv(agent_->launch.found, [&](std::optional<launchFound> got) { found = std::move(got); })
        .OnTimer(5s, [] {})
        .Wait();
    return found;
  }
  // No lock is taken: the tests add events by calling handleLaunch on this same thread.
  std::vector<protocol::Event> Events() const { return {agent_->State.Pending.begin(), agent_->State.Pending.end()}; }
  std::vector<std::string> Inspected() {
    std::lock_guard lock(mu_);
    return inspected_;
  }
  size_t Terminations() {
    std::lock_guard lock(mu_);
    return terminated_.size();
  }

  base::testing::TempDir dir_;
  std::unique_ptr<Agent> agent_;
  std::mutex mu_;
  std::vector<host::Launch> running_;
  std::optional<std::string> listError_;
  std::optional<base::Error> terminateError_;
  std::map<std::string, engine::Result> results_;
  std::vector<std::string> inspected_;
  std::vector<std::pair<int, int64_t>> terminated_;
  int listings_ = 0;
  std::atomic<int> notices_{0};
};

TEST_F(LaunchTest, OtherPlatformsDoNothing) {
  // Replaces the "windows" agent of SetUp. A program is on offer in the list, so zero listings
  // shows that the step gave up before asking for it, not that there was nothing to see.
  Make("linux");
  Run({{.PID = 50, .Path = File("a.exe")}});
  EXPECT_EQ(listings_, 0);
  EXPECT_FALSE(agent_->modules().contains("launch"));
  EXPECT_FALSE(agent_->modules().contains("prefilter"));
  EXPECT_EQ(agent_->prefilter.policy.load(), nullptr);
}

TEST_F(LaunchTest, WantsADetectorAndAnEngineOrHold) {
  agent_->detector.reset();
  Run({});
  EXPECT_EQ(agent_->modules().at("launch"), "apagado: necesita el motor activo");
  // Without a detector the step still gives the pre-filter a policy, with the mode "off", whereas
  // under another platform that pointer stays null.
  ASSERT_NE(agent_->prefilter.policy.load(), nullptr);
  EXPECT_EQ(agent_->prefilter.policy.load()->Mode, "off");
  EXPECT_EQ(listings_, 0);

  // A fresh agent brings the detector back. With the engine off, the hold in "report" is enough to
  // make the step list programs; listings_ was still 0, so the 1 below comes from this agent
  // alone.
  Make("windows");
  agent_->State.Policy->Document.Engine.Mode = "off";
  agent_->State.Policy->Document.Engine.SandboxHold = "report";
  Run({});
  EXPECT_EQ(listings_, 1);
  EXPECT_EQ(agent_->modules().at("launch"),
            "activo: off, análisis al iniciar cada programa (después de arrancar, no antes); 0 sin analizar por cola llena");
  EXPECT_TRUE(agent_->prefilter.policy.load()->Hold) << "the hold answers the pre-filter";

  // The hook gives its error from now on, and the step passes the message on as the module's text
  // in place of the "activo" line.
  listError_ = "sin permiso";
  Run({});
  EXPECT_EQ(agent_->modules().at("launch"), "error: sin permiso");
}

// Fills the jobs queue exactly and then overflows it by one. This works only while the analyzer is
// stuck in its first analysis; otherwise it would drain the queue and the number of drops would
// depend on timing.
TEST_F(LaunchTest, QueuesOnlyNewProgramsAndCountsDrops) {
  std::latch entered(1), release(1);
  const std::string first = File("first.exe");
  agent_->launch.inspect = [&](const std::string& path) {
    // The wait happens before mu_ is taken. If the analyzer slept with the lock held, the list
    // hook of the next Run would block on it and release would never be counted down.
    if (path == first) {
      entered.count_down();
      release.wait();
    }
    std::lock_guard lock(mu_);
    inspected_.push_back(path);
    return verdict("clean", "");
  };
  // Of these three only the last is queued: the first is this test's own process and the second
  // has no path. The analyzer therefore takes first.exe as its first job.
  std::vector<host::Launch> running = {{.PID = ::getpid(), .Path = File("self.exe")},
                                       {.PID = 51, .Path = ""},
                                       {.PID = 52, .Path = first}};
  Run(running);
  entered.wait();  // the analyzer is busy with the first program
  const std::string other = File("other.exe");
  // 257 new programs, identifiers 100 to 356, meet an empty queue of 256 because the first job has
  // already been taken out. 256 fit and one is dropped.
  for (int pid = 100; pid < 100 + 257; ++pid) running.push_back({.PID = pid, .Path = other, .Created = pid});
  Run(running);
  EXPECT_EQ(agent_->launch.dropped, 1);
  EXPECT_THAT(agent_->modules().at("launch"), HasSubstr("; 1 sin analizar por cola llena"));
  Run(running);
  EXPECT_EQ(agent_->launch.dropped, 1) << "a dropped program is known and not offered again";
  // The same identifier with another creation time is another program.
  running.back().Created = 9999;
  // The last program was known as (356, 356) and now appears as (356, 9999), a new pair. The queue
  // is still full, so it is dropped too and the count goes from 1 to 2.
  Run(running);
  EXPECT_EQ(agent_->launch.dropped, 2);
  release.count_down();
  // Queued sightings of one unchanged file are analysed once; the agent's
  // own process and the program without a path never.
  ASSERT_TRUE(base::testing::Eventually([&] { return Inspected().size() == 2; }));
  EXPECT_EQ(Inspected(), (std::vector<std::string>{first, other}));
}

TEST_F(LaunchTest, ReportModeReportsOnceAndNeverStops) {
  agent_->State.Policy->Document.Engine.Mode = "report";
  const std::string bad = File("bad.exe");
  results_[bad] = verdict("malicious", std::string(64, 'a'));
  // Two processes of one unchanged file. The cache spares the second analysis, not the second
  // finding: Next returns one for each process, and it is handleLaunch that keeps the second out
  // of the events.
  Run({{.PID = 60, .Path = bad}});
  auto found = Next();
  ASSERT_TRUE(found.has_value());
  agent_->handleLaunch(base::Context(), *found);
  Run({{.PID = 61, .Path = bad}});
  found = Next();
  ASSERT_TRUE(found.has_value());
  agent_->handleLaunch(base::Context(), *found);
  EXPECT_EQ(Inspected().size(), 1u) << "the analyzer caches by stamp and engine key";
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].Kind, "engine.detection");
  EXPECT_EQ(Events()[0].Details.at("trigger"), Value::String("launch"));
  // The one event carries the first process, 60; the sighting of 61 added nothing.
  EXPECT_EQ(Events()[0].Details.at("pid"), Value::Int(60));
  EXPECT_EQ(Terminations(), 0u);
}

TEST_F(LaunchTest, EnforceStopsAndReportsAStopOncePerMinute) {
  const std::string bad = File("bad.exe");
  // The finding is built by hand, so this test needs neither the list nor the analyzer. It covers
  // only what handleLaunch does with a malicious file under "enforce".
  const launchFound found{.process = {.PID = 70, .Parent = 1, .Name = "bad.exe", .Path = bad, .Created = 5},
                          .result = verdict("malicious", std::string(64, 'b'))};
  agent_->handleLaunch(base::Context(), found);
  agent_->handleLaunch(base::Context(), found);
  EXPECT_EQ(Terminations(), 2u) << "every sighting is stopped";
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].Summary, "Proceso detenido al iniciar: bad.exe");
  EXPECT_EQ(Events()[0].Details.at("stopped"), Value::Bool(true));
  EXPECT_EQ(Events()[0].Details.at("rules"),
            Value::MakeArray({Value::String("rule-1"), Value::String("rule-2")}));

  // The two ways a stop can fail. A program that had already ended is reported with the ordinary
  // detection summary, any other error as a failed stop; both carry "stopped" false and a
  // stopError text.
  struct Case {
    base::Error error;
    std::string summary, stopError;
  };
  const std::vector<Case> cases = {
      {ErrProcessGone(), "Archivo malicioso por análisis: bad.exe", "el proceso ya había terminado"},
      {base::Error("acceso denegado"), "No se pudo detener el proceso: bad.exe", "acceso denegado"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stopError);
    terminateError_ = c.error;
    const size_t before = Events().size();
    agent_->handleLaunch(base::Context(), found);
    agent_->handleLaunch(base::Context(), found);
    // Both calls come within a minute of the successful stop reported above, with the same file
    // and hash, and each still adds an event. The once-a-minute limit therefore holds for
    // successful stops but not for failed ones.
    ASSERT_EQ(Events().size(), before + 2) << "a failed stop is reported again";
    EXPECT_EQ(Events().back().Summary, c.summary);
    EXPECT_EQ(Events().back().Details.at("stopped"), Value::Bool(false));
    EXPECT_EQ(Events().back().Details.at("stopError"), Value::String(c.stopError));
  }
}

TEST_F(LaunchTest, IndicatorOnASystemFileIsReportedNotStopped) {
  // The policy is in "enforce", so it is not the mode that spares this program. The verdict is
  // clean as well: the indicator alone raises the event. The process has no Name, and the "passwd"
  // of the summary comes from its path.
  const launchFound found{.process = {.PID = 80, .Path = "/etc/passwd"},
                          .result = verdict("clean", std::string(64, 'c')),
                          .indicator = true};
  agent_->handleLaunch(base::Context(), found);
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].Kind, "ioc.match");
  EXPECT_EQ(Events()[0].Severity, "high");
  EXPECT_EQ(Events()[0].Summary, "Programa con indicador conocido: passwd");
  EXPECT_EQ(Terminations(), 0u);
}

TEST_F(LaunchTest, HoldFindings) {
  const std::string held = File("held.exe");
  // The findings differ only in reason and process identifier; path and hash stay the same. That
  // lets the steps below show that neither the reason nor the process makes a new report within
  // the minute.
  const auto hold = [&](const std::string& reason, int pid) {
    return launchFound{.process = {.PID = pid, .Path = held},
                       .result = verdict("unknown", std::string(64, 'd')),
                       .sandboxReason = reason};
  };
  agent_->handleLaunch(base::Context(), hold("report", 90));
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].Kind, "sandbox.hold");
  EXPECT_EQ(Events()[0].Severity, "info");
  EXPECT_EQ(Events()[0].Summary, "En análisis: held.exe");
  EXPECT_EQ(Events()[0].Details.at("beforeExecution"), Value::Bool(false));
  // With the reason "report" nothing is stopped, so the detail "stopped" is left out altogether
  // instead of being false.
  EXPECT_FALSE(Events()[0].Details.contains("stopped"));
  EXPECT_EQ(Terminations(), 0u);

  agent_->handleLaunch(base::Context(), hold("En análisis", 91));
  EXPECT_EQ(Terminations(), 1u) << "a refusal stops the program even within the minute";
  EXPECT_EQ(Events().size(), 1u) << "the same key within 60 s";

  // Moves the agent's clock instead of waiting. Two minutes on, the 60 s since the first report
  // are over, so the same key may be reported again.
  agent_->env.now = [] { return base::Time::Now().Add(2min); };
  agent_->handleLaunch(base::Context(), hold("En análisis", 92));
  ASSERT_EQ(Events().size(), 2u);
  EXPECT_EQ(Events()[1].Summary, "En análisis: held.exe");
  EXPECT_EQ(Events()[1].Details.at("stopped"), Value::Bool(true));
  EXPECT_TRUE(base::testing::Eventually([&] { return notices_.load() == 1; }));

  // Counted from the real present, like the jump before it, so this is about two minutes after the
  // previous event and again past the 60 s.
  agent_->env.now = [] { return base::Time::Now().Add(4min); };
  agent_->handleLaunch(base::Context(), hold("malicious", 93));
  ASSERT_EQ(Events().size(), 3u);
  EXPECT_EQ(Events()[2].Summary, "Archivo bloqueado por sandbox: held.exe");
  // Gives a stray notice time to arrive before the count is read. It must stay at 1: a file the
  // sandbox condemned sends no notice, unlike one still being analysed.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(notices_.load(), 1);
}

// What the analyzer hands back for one job.
class JudgeLaunchTest : public ::testing::Test {
 protected:
  // Sets analysed_ back to zero, so a count runs from the latest Job, but leaves cache_ as it is:
  // a new job for an unchanged file with the same engine key is still answered by the earlier
  // verdict. Exclusions and sandbox stay null unless the test sets them.
  launchJob Job(const std::string& path, engine::Result result) {
    analysed_ = 0;
    return launchJob{.process = {.PID = 10, .Path = path},
                     .analyze = [this, result](const std::string&) {
                       ++analysed_;
                       return result;
                     },
                     .engineMode = "report|0",
                     .allowed = std::make_shared<const std::set<std::string>>(std::set<std::string>{allowed_}),
                     .indicators = std::make_shared<const std::set<std::string>>(std::set<std::string>{indicator_})};
  }
  std::vector<launchFound> Judge(const launchJob& job) { return judgeLaunch(job, cache_, trusted_, publisher_); }

  base::testing::TempDir dir_;
  launchCache cache_;
  int analysed_ = 0;
  const std::string allowed_ = std::string(64, '1'), indicator_ = std::string(64, '2'), other_ = std::string(64, '3');
  std::function<bool(const std::string&)> trusted_ = [](const std::string& path) {
    return path.ends_with("signed.exe");
  };
  // Answers for every path, so an empty publisher in a finding means that judgeLaunch left it out,
  // as it does for the malicious file in Verdicts.
  publisherFunc publisher_ = [](const std::string&) { return std::string("Ejemplo S.A."); };
};

TEST_F(JudgeLaunchTest, Verdicts) {
  struct Case {
    std::string name, file;
    engine::Result result;
    size_t found;
    bool indicator = false;
    std::string publisher;
  };
  // The rows show what outranks what: an allowed hash beats a malicious verdict, an indicator
  // turns even a clean file into a finding, and a trusted signature silences a suspicious one. A
  // malicious verdict without a hash gives no finding when there is no hold to ask.
  const std::vector<Case> cases = {
      {"allowed hash", "a.exe", verdict("malicious", allowed_), 0},
      {"clean", "b.exe", verdict("clean", other_), 0},
      {"indicator", "c.exe", verdict("clean", indicator_), 1, true},
      {"malicious", "d.exe", verdict("malicious", other_), 1},
      {"suspicious, signed by the platform", "signed.exe", verdict("suspicious", other_), 0},
      {"suspicious with a publisher", "e.exe", verdict("suspicious", other_), 1, false, "Ejemplo S.A."},
      {"no hash, no hold", "f.exe", verdict("malicious", ""), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row has its own file and so its own stamp. With a shared file the cache would answer
    // each later row with the verdict of the first.
    const std::string path = dir_.Path(c.file);
    std::ofstream(path) << c.name;
    auto found = Judge(Job(path, c.result));
    ASSERT_EQ(found.size(), c.found);
    if (found.empty()) continue;
    EXPECT_EQ(found[0].indicator, c.indicator);
    EXPECT_EQ(found[0].publisher, c.publisher);
    EXPECT_EQ(found[0].sandboxReason, "");
  }
}

TEST_F(JudgeLaunchTest, SkipsExclusionsAndUnstampableFilesAndCaches) {
  const std::string path = dir_.Path("x.exe");
  std::ofstream(path) << "x";
  launchJob job = Job(path, verdict("malicious", other_));
  // The pattern matches the file's full path. The zero count after it shows that an excluded file
  // is skipped before analysis, not merely left out of the findings.
  job.exclusions = std::make_shared<const match::Set>(match::Compile({dir_.Path("*.exe")}));
  EXPECT_TRUE(Judge(job).empty());
  EXPECT_EQ(analysed_, 0);
  // A file that does not exist has no stamp, and without a stamp there is no cache key, so the job
  // ends with no finding and no analysis.
  EXPECT_TRUE(Judge(Job(dir_.Path("missing.exe"), verdict("malicious", other_))).empty());
  EXPECT_EQ(analysed_, 0);

  job = Job(path, verdict("malicious", other_));
  EXPECT_EQ(Judge(job).size(), 1u);
  EXPECT_EQ(Judge(job).size(), 1u);
  EXPECT_EQ(analysed_, 1);
  // The engine key is half of the cache key, so the same file under "enforce|0" is a different
  // entry from the one under "report|0".
  job.engineMode = "enforce|0";
  Judge(job);
  EXPECT_EQ(analysed_, 2) << "a new engine key analyses again";
  // Lets the clock move on so that the rewritten file gets a later modification time. Its size
  // changes too, from 1 byte to 15.
  std::this_thread::sleep_for(10ms);
  std::ofstream(path) << "changed content";
  Judge(job);
  EXPECT_EQ(analysed_, 3) << "a changed file is analysed again";
}

TEST_F(JudgeLaunchTest, AsksTheHold) {
  const std::string path = dir_.Path("download.exe");
  fs::copy_file(testing::kHelloProgram, path);
  std::shared_ptr<sandboxhold::Manager> hold = sandboxhold::Manager::New("", nullptr);
  // Declares every file eligible, so the results depend only on the hold's mode and on the
  // verdict.
  hold->Eligible = [](const std::string&, const struct stat&, const std::vector<std::string>&, bool) { return true; };

  hold->Configure({.Mode = "report"});
  launchJob job = Job(path, verdict("suspicious", other_));
  // The job shares the manager with the test, so the Configure call further down changes how this
  // same job is judged without building it again.
  job.sandbox = hold;
  auto found = Judge(job);
  ASSERT_EQ(found.size(), 2u) << "the report, then the analysis finding";
  EXPECT_EQ(found[0].sandboxReason, "report");
  EXPECT_EQ(found[1].sandboxReason, "");
  EXPECT_EQ(found[1].result.Verdict, "suspicious");

  hold->Configure({.Mode = "block"});
  found = Judge(job);
  // In "block" the refusal replaces the suspicious finding instead of coming before it: one
  // finding, where "report" gave two.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].sandboxReason, "En análisis");

  // Each case its own file: the cache would answer with the first verdict.
  const std::string unhashed = dir_.Path("unhashed.exe"), condemned = dir_.Path("condemned.exe");
  fs::copy_file(testing::kHelloProgram, unhashed);
  fs::copy_file(testing::kHelloProgram, condemned);
  // Without a hold an empty hash ends the job with nothing, as the last row of Verdicts shows;
  // with one, the file is still asked about.
  job = Job(unhashed, verdict("unknown", ""));
  job.sandbox = hold;
  found = Judge(job);
  ASSERT_EQ(found.size(), 1u) << "unhashed files are asked about by path";
  EXPECT_FALSE(found[0].sandboxReason.empty());

  job = Job(condemned, verdict("malicious", other_));
  job.sandbox = hold;
  found = Judge(job);
  // The hold is still in "block" here. The finding has no sandbox reason, so handleLaunch treats
  // it as a plain malicious file.
  ASSERT_EQ(found.size(), 1u) << "a malicious verdict is not held, it is acted on";
  EXPECT_EQ(found[0].sandboxReason, "");
}

// Every local operation rebuilds the agent: an old agent's analyzer must end.
TEST(LaunchAnalyzer, EndsWhenTheAgentIsDropped) {
  base::testing::TempDir dir;
  auto agent = testing::offlineAgent(dir, std::make_shared<enforce::DryRunner>(), "windows");
  ASSERT_NE(agent, nullptr);
  // A token that lives exactly as long as some copy of the trusted hook does. Once the test drops
  // its own reference, alive expires only when both the agent and the analyzer have let go of the
  // hook.
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> alive = token;
  agent->launch.trusted = [token](const std::string&) { return false; };
  token.reset();
  agent->launch.startAnalyzer();
  // Makes sure the hook really holds the token; otherwise the last check would pass without
  // proving anything.
  EXPECT_FALSE(alive.expired());
  agent.reset();
  // Polled, because the analyzer ends on its own task some time after the agent's queues are
  // closed.
  EXPECT_TRUE(base::testing::Eventually([&] { return alive.expired(); })) << "the analyzer still holds its hooks";
}

}  // namespace
}  // namespace agent

/*
 * Tests how the Decider orders its rules, caches verdicts and shares one analysis between callers,
 * how the Warmer picks and queues files, and how the port reports a missing driver. Fake analysis
 * and ClamAV hooks replace the real engines. The analysis hooks count their calls, so a test tells
 * a cached answer from a fresh one by whether the counter moved. Where timing matters, hooks stop
 * at a gate that holds a worker or caller in place until the test opens it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/prefilter/decider.h"
#include "internal/prefilter/port.h"
#include "internal/prefilter/warmer.h"

namespace prefilter {
namespace {

using base::testing::IsOk;
using base::testing::TempDir;
using namespace std::chrono_literals;

// Stands for a SHA-256 in hex, 64 digits long. The same value goes into results and into the
// Indicators and Allowed lists, so the lists match by hash.
const std::string kHash = std::string(64, 'e');

// An empty sha models a file for which the engine could give no hash.
engine::Result result(const std::string& verdict, bool partial, const std::string& sha = kHash) {
  engine::Result r;
  r.Verdict = verdict;
  r.Partial = partial;
  r.SHA256 = sha;
  return r;
}

// A gate that blocked hooks wait at until the test opens it.
class gate {
 public:
  // Counts itself before it waits, so AwaitEntered can return while this caller is still held.
  // Both kinds of waiter share one condition variable, hence notify_all.
  void Enter() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void AwaitEntered(int count) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_ >= count; });
  }
  // The gate stays open for good: analyses that start after this pass straight through Enter.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

// Waits until a thread sleeps in the kernel (a lock or future wait), read
// from /proc, so that a test knows another caller is blocked.
void awaitSleeping(pid_t tid) {
  // Up to 5000 tries 1 ms apart, so at least five seconds before giving up. The failure is
  // non-fatal and the calling test goes on.
  for (int i = 0; i < 5000; ++i) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The thread name stands in parentheses and may itself hold spaces or ')', so the state letter
    // is found from the last ')'. In "12 (a) b) S 1" it is two places further on, 'S' for an
    // interruptible sleep.
    auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S') return;
    std::this_thread::sleep_for(1ms);
  }
  ADD_FAILURE() << "thread " << tid << " never blocked";
}

// The hooks read analysis_ and clam_ at call time, so a test changes the outcome by assigning to
// them. decider_ is declared last because its hooks use the other members: it is built after them
// and destroyed before them.
class Decide : public ::testing::Test {
 protected:
  Decide()
      : decider_([this](const std::string&) {
                   ++analyses_;
                   return analysis_;
                 },
                 [this](const std::string&) { return clam_; }) {}

  TempDir dir_;
  std::string file_ = dir_.Write("tool.exe", "MZ program");
  std::atomic<int> analyses_ = 0;
  engine::Result analysis_ = result("malicious", false);
  std::optional<std::string> clam_ = "Win.Test.EICAR";
  Decider decider_;
};

TEST_F(Decide, FollowsTheRulesInOrder) {
  // Makes a sandbox hook with a fixed answer whose text tells whether it was given a hash; the
  // text comes back behind "sandbox:" in the expected reason.
  auto hold = [](bool allow) {
    return [allow](const std::string&, const std::string& sha) {
      return sandboxhold::Answer{allow, sha.empty() ? "unreadable" : "En análisis"};
    };
  };
  struct Case {
    std::string name;
    Policy policy;
    engine::Result analysis;
    Decision want;
  };
  // clam_ reports a signature in every row, yet the rows in detect mode expect no ClamAV denial,
  // since a signature denies in enforce mode alone. Each row sets up rules that compete: in
  // "allowed beats indicator" the same hash is in both lists.
  const std::vector<Case> cases = {
      {"detect mode", {.Mode = "detect"}, result("malicious", false), {true, "", "clean"}},
      {"enforce: clamav first", {.Mode = "enforce"}, result("malicious", false), {false, "Win.Test.EICAR", "clamav"}},
      {"allowed beats indicator", {.Mode = "enforce", .Indicators = {kHash}, .Allowed = {kHash}}, result("malicious", false), {true, "", "allowed"}},
      {"indicator", {.Mode = "detect", .Indicators = {kHash}}, result("clean", false), {false, "", "indicator"}},
      {"no hash, no hold", {.Mode = "enforce"}, result("unknown", true, ""), {true, "", "unreadable"}},
      {"no hash, hold", {.Mode = "off", .Hold = hold(false)}, result("unknown", true, ""), {false, "", "sandbox:unreadable"}},
      {"hold denies", {.Mode = "detect", .Hold = hold(false)}, result("clean", false), {false, "", "sandbox:En análisis"}},
      {"hold allows", {.Mode = "detect", .Hold = hold(true)}, result("clean", false), {true, "", "clean"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows ask about the same unchanged file, so without the reset the second row would get
    // the first row's cached verdict.
    decider_.Reset();
    analysis_ = c.analysis;
    Decision d = decider_.Decide(&c.policy, file_);
    EXPECT_EQ(d.Allow, c.want.Allow);
    EXPECT_EQ(d.Reason, c.want.Reason);
    EXPECT_EQ(d.Signature, c.want.Signature);
    // The engine's verdict is handed back even where another rule decided.
    EXPECT_EQ(d.Result.Verdict, c.analysis.Verdict);
  }
}

TEST_F(Decide, EngineDeniesOnlyCompleteMaliciousVerdicts) {
  // ClamAV is silenced because its signature would otherwise decide before the engine verdict is
  // looked at.
  clam_ = std::nullopt;
  Policy enforce{.Mode = "enforce"};
  EXPECT_EQ(decider_.Decide(&enforce, file_).Reason, "engine");
  decider_.Reset();
  // Same verdict, but partial: an incomplete analysis must not block a program.
  analysis_ = result("malicious", true);
  Decision d = decider_.Decide(&enforce, file_);
  EXPECT_TRUE(d.Allow);
  EXPECT_EQ(d.Reason, "clean");
}

TEST_F(Decide, AnswersWithoutAnalysisFirst) {
  Policy off{.Mode = "off"};
  // The hash is a listed indicator, but the exclusion goes by path and answers before any hash is
  // computed.
  Policy indicators{.Mode = "enforce", .Indicators = {kHash}, .Exclusions = match::Compile({"*.exe"})};
  Policy bare{.Mode = "enforce"};
  EXPECT_EQ(decider_.Decide(nullptr, file_).Reason, "off");
  // A missing file still gives "off", not "unreadable": the mode is checked before the file.
  EXPECT_EQ(decider_.Decide(&off, dir_.Path("missing")).Reason, "off");
  EXPECT_EQ(decider_.Decide(&indicators, file_).Reason, "excluded");
  EXPECT_EQ(decider_.Decide(&bare, "/etc/passwd").Reason, "system");
  EXPECT_EQ(decider_.Decide(&bare, dir_.Path("missing")).Reason, "unreadable");
  EXPECT_EQ(decider_.Decide(&bare, dir_.path().string()).Reason, "unreadable");
  EXPECT_EQ(analyses_, 0);
}

TEST_F(Decide, CachesByStamp) {
  Policy detect{.Mode = "detect"};
  decider_.Decide(&detect, file_);
  decider_.Decide(&detect, file_);
  EXPECT_EQ(analyses_, 1);
  // Same path, but the file grows from 10 to 18 bytes; the path alone must not be enough to reuse
  // a verdict.
  dir_.Write("tool.exe", "MZ changed program");
  decider_.Decide(&detect, file_);
  EXPECT_EQ(analyses_, 2);
}

TEST(DeciderConcurrency, ConcurrentQuestionsShareOneAnalysisAcrossAReset) {
  TempDir dir;
  const std::string file = dir.Write("tool.exe", "MZ program");
  gate analysisGate, clamGate;
  std::atomic<int> analyses = 0;
  Decider decider(
      [&](const std::string&) {
        ++analyses;
        analysisGate.Enter();
        return result("malicious", false);
      },
      [&](const std::string&) -> std::optional<std::string> {
        clamGate.Enter();  // runs beside the analysis
        return "Sig";
      });
  Policy enforce{.Mode = "enforce"};
  Decision first, second;
  std::jthread a([&] { first = decider.Decide(&enforce, file); });
  // Neither gate is open yet, so getting past both waits proves that the two hooks run side by
  // side. Run one after the other, the second would never be entered.
  analysisGate.AwaitEntered(1);
  clamGate.AwaitEntered(1);
  std::atomic<pid_t> tid = 0;
  std::jthread b([&] {
    tid = ::gettid();
    second = decider.Decide(&enforce, file);
  });
  while (tid == 0) std::this_thread::yield();
  // The reset has to fall while the second caller is already waiting, so the test first makes sure
  // that it sleeps.
  awaitSleeping(tid);
  decider.Reset();
  analysisGate.Open();
  clamGate.Open();
  // Joining comes before the checks because first and second are plain variables written by the
  // threads.
  a.join();
  b.join();
  EXPECT_EQ(analyses, 1);
  EXPECT_EQ(first.Reason, "clamav");
  EXPECT_EQ(second.Reason, "clamav");
  EXPECT_EQ(second.Signature, "Sig");
  decider.Decide(&enforce, file);  // the reset dropped the verdict
  EXPECT_EQ(analyses, 2);
}

TEST(DeciderCache, IsEmptiedPast8192Verdicts) {
  TempDir dir;
  std::atomic<int> analyses = 0;
  Decider decider(
      [&](const std::string&) {
        ++analyses;
        return result("clean", false);
      },
      nullptr);
  Policy detect{.Mode = "detect"};
  std::vector<std::string> files;
  // Indices 0 to 8193, so 8,194 files: one more than the next loop asks about.
  for (size_t i = 0; i <= kMaxCachedVerdicts + 1; ++i) files.push_back(dir.Write(std::to_string(i), "x"));
  for (size_t i = 0; i <= kMaxCachedVerdicts; ++i) decider.Decide(&detect, files[i]);  // 8,193 verdicts
  // Still a hit: 8,193 verdicts may be held, and the cache is emptied when a further one arrives.
  decider.Decide(&detect, files[0]);
  EXPECT_EQ(analyses, 8193);
  decider.Decide(&detect, files.back());  // empties the cache, then stores
  decider.Decide(&detect, files.back());
  EXPECT_EQ(analyses, 8194);
  // Analysed again, because the verdict stored for files.back() had emptied the cache of this one.
  decider.Decide(&detect, files[0]);
  EXPECT_EQ(analyses, 8195);
}

TEST(Worth, ChoosesFilesToWarm) {
  TempDir dir;
  struct Case {
    std::string name, content;
    bool want;
  };
  // The last extension decides, so "setup.exe.crdownload" counts as a download in progress.
  // Unlisted extensions fall back to the first two bytes, which a one-byte file cannot supply.
  const std::vector<Case> cases = {
      {"setup.exe", "anything", true},
      {"REPORT.PDF", "%PDF", true},
      {"setup.exe.crdownload", "MZ", false},
      {"empty.exe", "", false},
      {"program.bin", "MZ", true},
      {"data.bin", "ZM..", false},
      {"one.bin", "M", false},
      {"notes.txt", "text", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Worth(dir.Write(c.name, c.content)), c.want);
  }
  EXPECT_FALSE(Worth(dir.Path("REPORT.PDF") + ":stream"));
  EXPECT_FALSE(Worth(dir.Path("missing.exe")));
  // A program extension does not help a directory.
  EXPECT_FALSE(Worth(dir.Mkdir("folder.exe")));
  // A drive letter's colon passes the colon rule (and then fails the status).
  EXPECT_FALSE(Worth("C:\\Users\\x.exe"));
}

TEST(Warmer, QueuesWithoutBlockingAndWarmsTheCache) {
  TempDir dir;
  gate analysisGate;
  std::atomic<int> analyses = 0;
  auto decider = std::make_shared<Decider>(
      [&](const std::string&) {
        ++analyses;
        analysisGate.Enter();
        return result("clean", false, kHash);
      },
      nullptr);
  const std::string first = dir.Write("first.exe", "MZ");
  const std::string second = dir.Write("second.exe", "MZ");
  Policy detect{.Mode = "detect"};
  // Declared after the gate and the counter, so it is destroyed first and its worker is joined
  // while they still exist.
  Warmer warmer(base::Context(), decider, 1, [&] { return detect; });
  EXPECT_TRUE(warmer.Add(first));
  // Also makes sure that the first path has left the queue, so all 512 places are free for the
  // counting below.
  analysisGate.AwaitEntered(1);  // the one worker is busy now
  EXPECT_TRUE(warmer.Add(second));
  EXPECT_FALSE(warmer.Add(second));  // already queued
  // The second file holds one place and these 511 paths fill the rest, so the next Add is refused.
  for (size_t i = 1; i < kWarmQueue; ++i) EXPECT_TRUE(warmer.Add(dir.Path("q" + std::to_string(i))));
  EXPECT_FALSE(warmer.Add(dir.Path("one too many")));
  analysisGate.Open();
  // The missing paths are not worth warming; the second file is.
  while (analyses < 2) std::this_thread::yield();
  // The single worker began the second analysis after finishing the first, so this verdict is
  // already cached and the counter stays at 2.
  EXPECT_TRUE(decider->Decide(&detect, first).Allow);
  EXPECT_EQ(analyses, 2);
}

TEST(Port, TheDriverExistsOnlyOnWindows) {
  auto port = Connect();
  ASSERT_FALSE(port.has_value());
  EXPECT_TRUE(port.error().Is(ErrNoDriver()));
  EXPECT_EQ(port.error().message(), "VantorFlt solo existe en Windows");
  EXPECT_THAT(Port().Close(), IsOk());
}

}  // namespace
}  // namespace prefilter

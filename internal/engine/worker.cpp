#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "internal/engine/pipeline.h"

namespace engine {
namespace {

constexpr auto kGraceAfterCancel = std::chrono::milliseconds(250);
// Keeps now() + timeout far from overflow.
constexpr auto kLongestWait = std::chrono::hours(24 * 365);

// The one-slot queue between a worker and its caller: the worker never
// waits on it, the caller waits with a time limit.
class resultSlot {
 public:
  void put(Result r) {
    std::lock_guard lock(mu_);
    value_ = std::move(r);
  }
  // Wakes the caller once the result is put and the analysis has let go of
  // everything it held.
  void finish() {
    std::lock_guard lock(mu_);
    finished_ = true;
    ready_.notify_all();
  }
  std::optional<Result> waitFor(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    if (!ready_.wait_for(lock, timeout, [&] { return value_.has_value(); })) return std::nullopt;
    return std::move(value_);
  }
  void waitFinished() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return finished_; });
  }
  bool finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::optional<Result> value_;
  bool finished_ = false;
};

// Threads that run one analysis each and are reused afterwards: starting a
// thread per analysis costs a fresh stack each time. An analysis never waits
// for another: with no idle thread, a new one starts. A thread that finished
// stays idle for the next analysis unless enough already are, or no work came
// for a while. Each thread owns its worker and is detached: the job owns
// everything it touches, and at exit lateAnalyses waits for the jobs whose
// callers gave up. Thread-safe.
class analysisThreads {
 public:
  // Runs job on an idle thread or a new one, then runs then on the same
  // thread once that thread counts as idle again, so that an analysis started
  // in reply to then finds it. Throws std::system_error when no thread can be
  // started.
  void run(std::move_only_function<void()> job, std::move_only_function<void()> then) {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      worker* w = idle_.back();
      idle_.pop_back();
      w->job = std::move(job);
      w->then = std::move(then);
      w->wake.notify_one();
      return;
    }
    auto w = std::make_unique<worker>();
    w->job = std::move(job);
    w->then = std::move(then);
    std::thread([this, w = std::move(w)] { loop(w.get()); }).detach();
  }

 private:
  static constexpr auto kIdleLife = std::chrono::seconds(30);

  struct worker {
    std::condition_variable wake;
    std::move_only_function<void()> job;  // set while a job is handed over
    std::move_only_function<void()> then;
  };

  // Runs the jobs handed to w until no job comes; w is off the idle list when
  // it returns.
  void loop(worker* w) {
    std::unique_lock lock(mu_);
    while (w->job) {
      std::move_only_function<void()> job = std::exchange(w->job, nullptr);
      std::move_only_function<void()> then = std::exchange(w->then, nullptr);
      lock.unlock();
      job();
      job = nullptr;  // its captures are released outside the lock
      lock.lock();
      const bool stay = idle_.size() < maxIdle_;
      if (stay) idle_.push_back(w);
      lock.unlock();
      then();
      then = nullptr;
      lock.lock();
      if (!stay) break;
      w->wake.wait_for(lock, kIdleLife, [&] { return static_cast<bool>(w->job); });
      // run() takes a thread off the idle list when it hands it a job.
      if (!w->job) std::erase(idle_, w);
    }
  }

  const size_t maxIdle_ = std::max(4u, std::thread::hardware_concurrency());
  std::mutex mu_;
  std::vector<worker*> idle_;
};

// Never destroyed: its threads use it until the process ends. Idle threads
// simply wait through the exit; late analyses are waited for by lateAnalyses.
analysisThreads& threads() {
  static auto* pool = new analysisThreads;
  return *pool;
}

// The analyses whose callers stopped waiting. At process exit they are waited
// for: this keeper is made at the first late analysis, after the statics
// that analyses had made by then, so it is destroyed, and waits, before them.
class lateAnalyses {
 public:
  ~lateAnalyses() {
    std::vector<std::shared_ptr<resultSlot>> waiting;
    {
      std::lock_guard lock(mu_);
      waiting.swap(slots_);
    }
    for (const std::shared_ptr<resultSlot>& slot : waiting) slot->waitFinished();
  }
  void keep(std::shared_ptr<resultSlot> slot) {
    std::lock_guard lock(mu_);
    std::erase_if(slots_, [](const std::shared_ptr<resultSlot>& s) { return s->finished(); });
    slots_.push_back(std::move(slot));
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<resultSlot>> slots_;
};

lateAnalyses& late() {
  static lateAnalyses keeper;
  return keeper;
}

}  // namespace

Result analyzeBounded(const Engine& engine, std::shared_ptr<const ByteSource> source, int64_t size,
                      std::string name, recheckFn recheck, Limits limits) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto slot = std::make_shared<resultSlot>();
  const std::chrono::nanoseconds timeout = std::min<std::chrono::nanoseconds>(limits.Timeout, kLongestWait);
  // Everything the worker reads is its own copy or shared with it.
  threads().run(
      [engine, source = std::move(source), size, name = std::move(name), recheck = std::move(recheck), limits, cancel,
       slot] {
        Result r;
        try {
          r = analyze(engine, cancel, *source, size, name, recheck, limits);
        } catch (...) {
          r = failureResult(std::string(notes::kWorkerFault));
        }
        slot->put(std::move(r));
      },
      [slot] { slot->finish(); });

  if (std::optional<Result> r = slot->waitFor(timeout)) return std::move(*r);
  cancel->store(true);
  if (std::optional<Result> r = slot->waitFor(kGraceAfterCancel)) return std::move(*r);
  late().keep(slot);
  return failureResult(std::string(notes::kTimedOut));
}

}  // namespace engine
